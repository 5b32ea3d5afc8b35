// The shell's state shared by its GTK callbacks (desktop_shell.cc, desktop_shell_bridge.cc).
#pragma once

#include <webkit2/webkit2.h>

#include <map>
#include <memory>

#include "platform/desktop_shell.h"

namespace qm::app {

struct DesktopShell::Impl {
  Impl(AssetBundle a, AppState& s, ShellOptions o)
      : assets(a), state(s), options(std::move(o)), stores(options.data_folder) {}

  // Handles one bridge request text; answers through `reply`.
  void handle_request(std::string_view text, std::unique_ptr<Reply> reply);
  void handle_page_facility(const std::string& cmd, const nlohmann::json& args, Reply& reply);
  void connect_bridge();
  void flush_events();
  bool page_is_ours() const;

  DesktopShell* owner = nullptr;
  AssetBundle assets;
  AppState& state;
  ShellOptions options;
  KvStores stores;
  std::unique_ptr<EventQueue> events;
  std::map<std::string, guint> save_timers;  // by store path

  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content_manager = nullptr;
  WebKitWebView* view = nullptr;  // owned by the window
  GtkWidget* window = nullptr;
  WindowState win_state;
  int exit_code = 0;
  bool quitting = false;
  gboolean initial_prefer_dark = FALSE;
  bool theme_read = false;
};

}  // namespace qm::app
