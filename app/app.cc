#include "app.h"

#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "base/lossy_utf8.h"
#include "lib/assets.h"
#include "lib/blocking_pool.h"
#include "lib/commands.h"
#include "lib/config.h"
#include "lib/exit_sequence.h"
#include "lib/folders.h"
#include "lib/startup.h"
#include "platform/desktop_services.h"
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

// What the application's signal handlers share; lives for the process.
struct AppContext {
  explicit AppContext(AssetBundle a) : assets(a) {}
  AssetBundle assets;
  bool automation = false;
  bool fake_engines = false;  // with --automation only
  GtkApplication* app = nullptr;
  BlockingPool pool;
  AppState state{pool};
  std::unique_ptr<DesktopServices> services;
  DesktopShell* shell = nullptr;
  bool first_request = true;  // the primary's own command line comes as its first request
};

// Files from GIO's open: local paths as text, others dropped.
std::vector<std::string> local_paths(GFile** files, gint n, bool command_line) {
  std::vector<std::string> out;
  for (gint i = 0; i < n; ++i) {
    gchar* p = g_file_get_path(files[i]);
    if (!p) continue;
    std::string path = p;
    g_free(p);
    // The primary's own arguments (resolved by GIO): existing paths in valid UTF-8 only.
    if (!command_line) out.push_back(lossy_utf8(path));
    else if (is_command_line_path(path)) out.push_back(std::move(path));
  }
  return out;
}

void on_startup(GApplication*, gpointer data) {
  auto* ctx = static_cast<AppContext*>(data);
  AppFolders folders = choose_folders(process_env(), [] { return home_folder(process_env()); });
  // The folders are checked before the web view writes anything under them.
  if (auto ok = prepare_app_folders(folders); !ok.ok()) {
    const std::string code(error_code_name(ok.error().code));
    std::fprintf(stderr, "Quillmark could not start: %s: %s\n", code.c_str(),
                 ok.error().message.c_str());
    std::exit(1);
  }
  ShellOptions options;
  options.automation = ctx->automation;
  options.window_state_file = window_state_file(folders);
  options.data_folder = folders.data;
  options.cache_folder = folders.cache;
  ctx->shell = new DesktopShell(ctx->assets, ctx->state, std::move(options), ctx->app);
  ctx->services->attach(ctx->shell);
  ctx->shell->create_main_window();
  auto done = setup(*ctx->shell, ctx->state, folders, ctx->automation && ctx->fake_engines);
  if (!done.ok()) {
    const std::string code(error_code_name(done.error().code));
    std::fprintf(stderr, "Quillmark could not start: %s: %s\n", code.c_str(),
                 done.error().message.c_str());
    std::exit(1);
  }
}

void on_activate(GApplication*, gpointer data) {
  auto* ctx = static_cast<AppContext*>(data);
  if (std::exchange(ctx->first_request, false)) return;
  // Started again without files: bring the window forward.
  ctx->services->raise_main_window();
}

void on_open(GApplication*, GFile** files, gint n, gchar*, gpointer data) {
  auto* ctx = static_cast<AppContext*>(data);
  const bool command_line = std::exchange(ctx->first_request, false);
  handle_open_request(ctx->state.open_queue(), *ctx->services,
                      local_paths(files, n, command_line));
}

void on_shutdown(GApplication*, gpointer data) {
  auto* ctx = static_cast<AppContext*>(data);
  run_exit_sequence(ctx->state);
  if (ctx->shell) ctx->shell->save_state();
}

}  // namespace

int run(int argc, char** argv) {
  static AppContext ctx(load_assets_on_big_stack());  // lives until the process ends
  // "--automation" and "--fake-engines" are ours; everything else is GIO's (files,
  // --gapplication-replace).
  ctx.automation = has_flag(argc, argv, "--automation");
  ctx.fake_engines = has_flag(argc, argv, "--fake-engines");
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && (std::strcmp(argv[i], "--automation") == 0 ||
                  std::strcmp(argv[i], "--fake-engines") == 0))
      continue;
    args.push_back(argv[i]);
  }
  args.push_back(nullptr);

  std::string id(kAppId);
  ctx.app = gtk_application_new(id.c_str(),
                                GApplicationFlags(G_APPLICATION_HANDLES_OPEN |
                                                  G_APPLICATION_ALLOW_REPLACEMENT));
  ctx.services = std::make_unique<DesktopServices>(ctx.app);
  ctx.state.set_system(std::make_shared<System>(
      std::shared_ptr<SystemServices>(ctx.services.get(), [](SystemServices*) {})));
  ctx.state.set_platform(ctx.services.get(), ctx.services.get());
  g_signal_connect(ctx.app, "startup", G_CALLBACK(on_startup), &ctx);
  g_signal_connect(ctx.app, "activate", G_CALLBACK(on_activate), &ctx);
  g_signal_connect(ctx.app, "open", G_CALLBACK(on_open), &ctx);
  g_signal_connect(ctx.app, "shutdown", G_CALLBACK(on_shutdown), &ctx);
  // Without a session bus the application runs alone; a second start hands its files over
  // to the running one and ends with 0.
  int status = g_application_run(G_APPLICATION(ctx.app), static_cast<int>(args.size()) - 1,
                                 args.data());
  if (ctx.shell) status = ctx.shell->exit_code();
  std::fflush(nullptr);
  // Detached workers may still hold the core; the process ends here without unwinding them.
  std::_Exit(status);
}

}  // namespace qm::app
