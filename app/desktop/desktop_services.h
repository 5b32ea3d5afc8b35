// The desktop behind the System state, the shell's commands and the open queue: GTK's and
// logind's inhibitors, the launcher entry, libnotify, the file manager and window "main".
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "commands/shell_platform.h"
#include "desktop/notifier.h"
#include "open/open_queue.h"
#include "system/system_services.h"

typedef struct _GtkApplication GtkApplication;

namespace qm::app {

class DesktopShell;

class DesktopServices final : public SystemServices, public ShellPlatform, public OpenTarget {
 public:
  explicit DesktopServices(GtkApplication* app) : app_(app) {}
  // Main thread, once the shell exists; until then the window counts as missing.
  void attach(DesktopShell* shell) { shell_ = shell; }

  // SystemServices
  std::optional<std::uint64_t> take_power_assertion() override;
  void release_power_assertion(std::uint64_t id) override;
  void set_window_progress(bool on, unsigned percent) override;
  bool main_window_focused() override;
  bool running_from_app_bundle() override;
  void post_notification(const std::string& title, const std::string& body) override;

  // ShellPlatform
  void request_exit(int code) override;
  void reveal(const std::string& path, std::function<void(Status)> done) override;
  std::optional<std::string> resource_folder() override;
  bool notifications_available() override;

  // OpenTarget
  bool main_window_exists() override;
  void emit_open_paths(const nlohmann::json& paths) override;
  void raise_main_window() override;

 private:
  struct Inhibitor {
    int fd = -1;           // logind's lock; closing it releases it
    unsigned cookie = 0;   // GTK's, set on the main thread
    bool released = false;
  };

  GtkApplication* app_;
  DesktopShell* shell_ = nullptr;
  Notifier notifier_;
  std::mutex mu_;
  std::map<std::uint64_t, Inhibitor> inhibitors_;
  std::uint64_t next_id_ = 0;
};

}  // namespace qm::app
