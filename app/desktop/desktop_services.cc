/*
 * Passes requests for the desktop on to the bus calls, the notifier and the shell, and keeps the
 * record of power locks. Taking a lock asks logind on the calling thread and GTK in a task posted
 * to the main thread; releasing closes the descriptor at once and posts a second task for GTK's
 * part. The two meet in one map entry per lock, guarded by `mu_`. Without an attached shell,
 * questions about the window answer false and requests to it do nothing.
 */
#include "desktop/desktop_services.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>

#include "desktop/desktop_bus.h"
#include "desktop/desktop_shell.h"
#include "desktop/main_thread.h"
#include "desktop/opener.h"
#include "lib/config.h"
#include "lib/install_folder.h"

namespace qm::app {

namespace {

constexpr const char* kInhibitReason = "Quillmark is compressing files";

std::string launcher_uri() { return "application://" + std::string(kAppId) + ".desktop"; }

}  // namespace

std::optional<std::uint64_t> DesktopServices::take_power_assertion() {
  // logind answers on any thread; GTK's inhibitor is asked for on the main thread.
  std::string who(kProductName);
  const auto fd = logind_inhibit_idle(who, kInhibitReason);
  std::uint64_t id;
  {
    std::lock_guard lk(mu_);
    // The counter is raised before use, so ids start at 1 and 0 is not handed out.
    id = ++next_id_;
    inhibitors_[id].fd = fd.value_or(-1);
  }
  post_to_main([this, id] {
    GtkWindow* window = shell_ ? shell_->main_window() : nullptr;
    const unsigned cookie =
        app_ ? gtk_application_inhibit(app_, window, GTK_APPLICATION_INHIBIT_SUSPEND,
                                       kInhibitReason)
             : 0;
    std::lock_guard lk(mu_);
    // The lock may have been released before this task ran. The entry is then marked or already
    // gone, nobody else knows the new cookie, and it is given back here.
    auto it = inhibitors_.find(id);
    if (it != inhibitors_.end() && !it->second.released) {
      it->second.cookie = cookie;
    } else if (cookie != 0) {
      gtk_application_uninhibit(app_, cookie);
    }
  });
  // GTK's answer comes later; with an application to ask, the run counts as guarded.
  if (!fd && !app_) {
    // Neither side can guard the run. The posted task will find no entry and, without an
    // application, has a cookie of 0 to drop.
    std::lock_guard lk(mu_);
    inhibitors_.erase(id);
    return std::nullopt;
  }
  return id;
}

void DesktopServices::release_power_assertion(std::uint64_t id) {
  {
    std::lock_guard lk(mu_);
    auto it = inhibitors_.find(id);
    if (it == inhibitors_.end()) return;
    if (it->second.fd >= 0) ::close(it->second.fd);
    // Cleared so that a second release of the same id, before the task below has erased the entry,
    // cannot close a reused descriptor number.
    it->second.fd = -1;
    it->second.released = true;
  }
  post_to_main([this, id] {
    unsigned cookie = 0;
    {
      std::lock_guard lk(mu_);
      auto it = inhibitors_.find(id);
      if (it == inhibitors_.end()) return;
      cookie = it->second.cookie;
      inhibitors_.erase(it);
    }
    if (cookie != 0 && app_) gtk_application_uninhibit(app_, cookie);
  });
}

void DesktopServices::set_window_progress(bool on, unsigned percent) {
  if (!main_window_exists()) return;
  // The percentage is capped and scaled to the signal's range: 40 becomes 0.4 and 250 becomes 1.0.
  launcher_entry_update(launcher_uri(), on, on ? std::min(percent, 100u) / 100.0 : 0.0);
}

bool DesktopServices::main_window_focused() { return shell_ && shell_->main_window_active(); }

bool DesktopServices::running_from_app_bundle() { return running_install_folder().has_value(); }

void DesktopServices::post_notification(const std::string& title, const std::string& body) {
  notifier_.show(title, body);
}

void DesktopServices::request_exit(int code) {
  if (shell_) shell_->request_exit(code);
}

void DesktopServices::reveal(const std::string& path, std::function<void(Status)> done) {
  reveal_in_file_manager(path, std::move(done));
}

std::optional<std::string> DesktopServices::resource_folder() {
  return resource_folder_of(running_executable());
}

bool DesktopServices::notifications_available() {
  // The folder check comes first, so the server is not asked when the program runs from elsewhere.
  return running_from_app_bundle() && notification_server_answers();
}

bool DesktopServices::main_window_exists() { return shell_ && shell_->main_window_exists(); }

void DesktopServices::emit_open_paths(const nlohmann::json& paths) {
  if (shell_) shell_->emit("open-paths", paths);
}

void DesktopServices::raise_main_window() {
  GtkWindow* w = shell_ ? shell_->main_window() : nullptr;
  if (!w) return;
  gtk_window_deiconify(w);
  gtk_window_present(w);
}

}  // namespace qm::app
