// The desktop's D-Bus services, reached without GTK: logind's idle inhibitor, the launcher
// entry's progress, the file manager and GNOME's title-bar preference. Each degrades quietly
// (answers false or none) when its bus or service is missing.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace qm::app {

// logind's Inhibit("idle", who, why, "block") on the system bus (DBUS_SYSTEM_BUS_ADDRESS is
// honoured). Answers the inhibitor's descriptor, close-on-exec; closing it releases the lock.
std::optional<int> logind_inhibit_idle(const std::string& who, const std::string& why);

// The desktop entry's launcher progress: the com.canonical.Unity.LauncherEntry "Update"
// signal on the session bus, with "progress" (0 to 1) and "progress-visible".
void launcher_entry_update(const std::string& app_uri, bool visible, double progress);

// How a ShowItems call ended: shown; no file manager owns (or could be started under) the name,
// or there is no session bus; the owner did not answer within the bound; the owner refused.
enum class ShowItemsAnswer { shown, no_file_manager, no_answer, refused };

// A slow file manager may take seconds; the call never blocks, so it may wait this long.
inline constexpr int kShowItemsTimeoutMs = 25'000;

// org.freedesktop.FileManager1.ShowItems with one URI on the session bus, without waiting:
// `done` is called once, from the calling thread's default main context (at once without a bus).
void file_manager_show_items(const std::string& uri, int timeout_ms,
                             std::function<void(ShowItemsAnswer)> done);

}  // namespace qm::app
