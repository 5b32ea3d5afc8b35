#include "app.h"

#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "lib/assets.h"
#include "lib/blocking_pool.h"
#include "lib/commands.h"
#include "lib/folders.h"
#include "lib/startup.h"
#include "platform/desktop_shell.h"
#include "setup.h"

namespace qm::app {

namespace {

// The asset bundle is located on a thread with an 8 MiB stack, as the context is built there.
AssetBundle load_assets_on_big_stack() {
  struct Box {
    std::optional<AssetBundle> bundle;
  } box;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t t;
  int rc = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        static_cast<Box*>(p)->bundle = embedded_assets();
        return nullptr;
      },
      &box);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  pthread_join(t, nullptr);
  if (!box.bundle || !box.bundle->lookup("/index.html")) {
    std::fprintf(stderr, "the embedded front end has no /index.html\n");
    std::exit(101);
  }
  return *box.bundle;
}

}  // namespace

int run(int argc, char** argv) {
  AssetBundle assets = load_assets_on_big_stack();
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "error while building Quillmark: cannot open the display\n");
    return 1;
  }
  AppFolders folders = choose_folders(process_env(), [] { return home_folder(process_env()); });

  static BlockingPool pool;  // lives until the process ends, like the core it serves
  static AppState state(pool);
  ShellOptions options;
  options.automation = has_flag(argc, argv, "--automation");
  options.window_state_file = window_state_file(folders);
  options.data_folder = folders.data;
  options.cache_folder = folders.cache;
  auto* shell = new DesktopShell(assets, state, std::move(options));  // lives for the process

  shell->create_main_window();
  auto done = setup(*shell, state, folders, argc, argv);
  if (!done.ok()) {
    std::fprintf(stderr, "Quillmark could not start: %s: %s\n", std::string(error_code_name(done.error().code)).c_str(),
                 done.error().message.c_str());
    std::exit(1);
  }
  int code = shell->run_loop();
  if (auto core = state.core(); core && core->exit_work) core->exit_work();
  std::fflush(nullptr);
  // Detached workers may still hold the core; the process ends here without unwinding them.
  std::_Exit(code);
}

}  // namespace qm::app
