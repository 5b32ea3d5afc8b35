// The web-view shell over WebKitGTK: window "main", the app and picture schemes, navigation
// policy, the script-message bridge and event delivery. Main thread only, except emit().
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "lib/assets.h"
#include "lib/event_queue.h"
#include "lib/kv_store.h"
#include "lib/window_state.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace qm::app {

struct ShellOptions {
  bool automation = false;        // let WebKitWebDriver drive the window
  std::string window_state_file;  // window-state plug-in's file
  std::string data_folder;        // the key-value store's folder
  std::string cache_folder;       // the web view keeps its caches under it
};

class DesktopShell {
 public:
  DesktopShell(AssetBundle assets, AppState& state, ShellOptions options, GtkApplication* app);
  ~DesktopShell();
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  // Creates window "main" with its saved state and loads the page.
  void create_main_window();

  // Any thread: queues the event for the page, delivered in emit order.
  void emit(std::string_view name, const nlohmann::json& payload);

  // Any thread: ends the application; its shutdown runs the exit sequence.
  void request_exit(int code);
  int exit_code() const;

  // On the way out: saves the window state and writes every store.
  void save_state();

  // Window "main", or null before it exists and after it is gone.
  GtkWindow* main_window() const;
  // Any thread: window "main" exists; it is the active window (kept by its focus signal).
  bool main_window_exists() const;
  bool main_window_active() const;

  // Signal plumbing (public for the C callbacks).
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::app
