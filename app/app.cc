#include "app.h"

#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "commands/commands.h"
#include "commands/exit_sequence.h"
#include "desktop/desktop_services.h"
#include "desktop/desktop_shell.h"
#include "desktop/main_thread.h"
#include "desktop/opener.h"
#include "lib/assets.h"
#include "lib/blocking_pool.h"
#include "lib/config.h"
#include "lib/folders.h"
#include "lib/install_folder.h"
#include "lib/startup.h"
#include "quillmark/memory.h"
#include "quillmark/text.h"
#include "setup.h"
#include "support/support_state.h"
#include "updater/release_manifest.h"
#include "updater/updater_config.h"
#include "updater/updater_state.h"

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
  std::shared_ptr<SupportState> support;  // handed to the setup hook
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

// A start-up failure: the line on standard error, and a dialog for a user who started the
// application from a menu; ends the process with 1 once the dialog is closed.
[[noreturn]] void fail_startup(const CoreError& error) {
  const std::string code(error_code_name(error.code));
  std::fprintf(stderr, "Quillmark could not start: %s: %s\n", code.c_str(), error.message.c_str());
  std::fflush(stderr);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "Quillmark could not start");
  gtk_window_set_title(GTK_WINDOW(dialog), "Quillmark could not start");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s: %s", code.c_str(),
                                           error.message.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  std::exit(1);
}

void on_startup(GApplication*, gpointer data) {
  auto* ctx = static_cast<AppContext*>(data);
  AppFolders folders = choose_folders(process_env(), [] { return home_folder(process_env()); });
  // The folders are checked before the web view writes anything under them.
  if (auto ok = prepare_app_folders(folders); !ok.ok()) fail_startup(ok.error());
  ShellOptions options;
  options.automation = ctx->automation;
  options.window_state_file = window_state_file(folders);
  options.data_folder = folders.data;
  options.cache_folder = folders.cache;
  ctx->shell = new DesktopShell(ctx->assets, ctx->state, std::move(options), ctx->app);
  ctx->services->attach(ctx->shell);
  ctx->shell->create_main_window();
  ctx->state.set_on_session_bus(g_application_get_dbus_connection(G_APPLICATION(ctx->app)) !=
                                nullptr);
  // The core and the engines are made while the page loads: the main loop must be free to
  // start the web process and navigate. Core commands that come first wait for the core.
  ctx->state.expect_core();
  try {
    std::thread([ctx, folders] {
      auto done = setup(*ctx->shell, ctx->state, folders, ctx->automation && ctx->fake_engines,
                        ctx->support);
      if (done.ok()) return;
      ctx->state.core_failed();
      post_to_main([error = done.error()] { fail_startup(error); });
    }).detach();
  } catch (const std::system_error&) {
    fail_startup(core_error(ErrorCode::internal, "no thread to start the core on"));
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

// A successor started with --gapplication-replace took the name. A relaunch waiting for this
// requests the exit itself; otherwise the application ends as it would for a quit.
gboolean on_name_lost(GApplication*, gpointer data) {
  auto* ctx = static_cast<AppContext*>(data);
  if (!ctx->state.name_loss().notify() && ctx->shell) ctx->shell->request_exit(0);
  return TRUE;
}

void on_shutdown(GApplication*, gpointer data) {
  auto* ctx = static_cast<AppContext*>(data);
  run_exit_sequence(ctx->state);
  if (ctx->shell) ctx->shell->save_state();
}

}  // namespace

int run(int argc, char** argv) {
  paint_with_processor_without_gpu("/dev/dri");  // before any thread starts
  set_allocator_policy();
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

  // The install folder is recorded now: after an update the executable's own path names a
  // removed file.
  ctx.state.set_install_folder(running_install_folder());
  const nlohmann::json plugins = built_in_plugins();
  UpdaterSettings updater;
  updater.running_version = std::string(kVersion);
  updater.platform = std::string(platform_key());
  updater.install_folder = ctx.state.install_folder();
  auto updater_state = make_updater_state(plugins, std::move(updater));
  updater_state->emit_progress = [](const nlohmann::json& payload) {
    if (ctx.shell) ctx.shell->emit("update-progress", payload);
  };
  ctx.state.set_updater(updater_state);
  ctx.support = std::make_shared<SupportState>();
  ctx.support->family = accept_family_config(plugins, process_env());
  ctx.support->open_link = [](std::string_view address) { return open_web_link(address); };
  g_signal_connect(ctx.app, "startup", G_CALLBACK(on_startup), &ctx);
  g_signal_connect(ctx.app, "activate", G_CALLBACK(on_activate), &ctx);
  g_signal_connect(ctx.app, "open", G_CALLBACK(on_open), &ctx);
  g_signal_connect(ctx.app, "shutdown", G_CALLBACK(on_shutdown), &ctx);
  g_signal_connect(ctx.app, "name-lost", G_CALLBACK(on_name_lost), &ctx);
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
