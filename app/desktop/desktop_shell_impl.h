// The shell's state shared by its GTK callbacks (desktop_shell.cc, desktop_shell_bridge.cc).
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "desktop/desktop_shell.h"
#include "desktop/menu_bar.h"
#include "lib/page_outbox.h"

namespace qm::app {

struct DesktopShell::Impl {
  Impl(AssetBundle a, AppState& s, ShellOptions o, GtkApplication* g)
      : assets(a), state(s), options(std::move(o)), stores(options.data_folder), app(g) {}

  // Handles one bridge request text; answers through `reply`.
  void handle_request(std::string_view text, std::unique_ptr<Reply> reply);
  void handle_page_facility(const std::string& cmd, const nlohmann::json& args, Reply& reply);
  void connect_bridge();
  // Drags of files from outside, sent to the page as "window.drag-drop" (desktop_shell_dnd.cc).
  void connect_drops();
  // The "dialog.open" facility: the native open dialog, answered with the chosen paths.
  void open_dialog(const nlohmann::json& args, std::unique_ptr<Reply> reply);
  void flush_events();
  // The menu bar's system items and About dialog (desktop_shell.cc).
  void run_menu_role(const std::string& role);
  void show_about(const MenuItemSpec& about);
  bool page_is_ours() const;

  DesktopShell* owner = nullptr;
  AssetBundle assets;
  AppState& state;
  ShellOptions options;
  KvStores stores;
  std::shared_ptr<EventQueue> events;
  // Events and replies on their way to the page, in order (main thread).
  std::shared_ptr<PageOutbox> outbox;
  std::map<std::string, guint> save_timers;  // by store path

  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content_manager = nullptr;
  WebKitWebView* view = nullptr;  // owned by the window
  GtkApplication* app;
  GtkWidget* window = nullptr;
  WindowState win_state;
  struct Drag {
    GdkDragContext* context = nullptr;  // the outside drag in progress, compared only
    std::vector<std::string> paths;
    bool requested = false;
    bool entered = false;
    bool dropping = false;
    bool leave_pending = false;
  } drag;
  std::atomic<int> exit_code{0};
  std::atomic<bool> active{false};
  std::atomic<bool> window_alive{false};
  bool quitting = false;
  std::unique_ptr<MenuBar> menu_bar;
  int bar_height = 0;  // the menu bar's last allocated height, added to the page's for the window
  // The page listens for close requests; cleared when a page starts loading or its process ends.
  bool close_guard = false;
  bool web_process_gone = false;
  gboolean initial_prefer_dark = FALSE;
  bool theme_read = false;
};

}  // namespace qm::app
