// The desktop's D-Bus services, reached without GTK: logind's idle inhibitor, the launcher
// entry's progress, the file manager and GNOME's title-bar preference. Each degrades quietly
// (answers false or none) when its bus or service is missing.
#pragma once

#include <optional>
#include <string>

namespace qm::app {

// logind's Inhibit("idle", who, why, "block") on the system bus (DBUS_SYSTEM_BUS_ADDRESS is
// honoured). Answers the inhibitor's descriptor, close-on-exec; closing it releases the lock.
std::optional<int> logind_inhibit_idle(const std::string& who, const std::string& why);

// The desktop entry's launcher progress: the com.canonical.Unity.LauncherEntry "Update"
// signal on the session bus, with "progress" (0 to 1) and "progress-visible".
void launcher_entry_update(const std::string& app_uri, bool visible, double progress);

// org.freedesktop.FileManager1.ShowItems with one URI on the session bus; false when no file
// manager answered.
bool file_manager_show_items(const std::string& uri);

// GNOME's "action-double-click-titlebar" when its schema is installed.
std::optional<std::string> gnome_titlebar_action();

}  // namespace qm::app
