// The web-view shell over WebKitGTK: window "main", the app and picture schemes, navigation
// policy, the script-message bridge and event delivery. Main thread only, except emit().
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/assets.h"
#include "lib/commands.h"
#include "lib/event_queue.h"
#include "lib/kv_store.h"
#include "lib/window_state.h"

typedef struct _GtkWidget GtkWidget;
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
  DesktopShell(AssetBundle assets, AppState& state, ShellOptions options);
  ~DesktopShell();
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  // Creates window "main" with its saved state and loads the page.
  void create_main_window();

  // Any thread: queues the event for the page, delivered in emit order.
  void emit(std::string_view name, const nlohmann::json& payload);

  // Any thread: leaves the event loop; run_loop() then answers the exit code.
  void request_exit(int code);

  // Runs the main loop until an exit is requested; saves the window state and the stores.
  int run_loop();

  // Signal plumbing (public for the C callbacks).
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::app
