/*
 * Builds the application's window, a menu bar above a WebKit view, and answers that view's
 * requests from inside the process. The constructor prepares what a view depends on: the event
 * queue, the outbox and a web context with two URI schemes. Then create_main_window makes the
 * view, restores the saved geometry and loads the index page. GTK and WebKit signals arrive with
 * the `Impl` as their data and keep its geometry, focus and close flags current; save_state later
 * writes the geometry out. Exits go through request_exit, which does its work on the main thread.
 */
#include "desktop/desktop_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <map>

#include "commands/picture_scheme.h"
#include "desktop/desktop_shell_impl.h"
#include "desktop/main_thread.h"
#include "desktop/opener.h"
#include "lib/bridge_protocol.h"
#include "lib/config.h"
#include "lib/startup.h"
#include "pictures/picture_request.h"

namespace qm::app {

namespace {

// Turns on one of the engine's features by its identifier; an unknown one is left alone.
void enable_feature(WebKitSettings* settings, const char* identifier) {
  // The list is ours to release, but the features in it are borrowed, so it is unreffed only after
  // the loop.
  WebKitFeatureList* all = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(all, i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), identifier) == 0)
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
  }
  webkit_feature_list_unref(all);
}

// Turns a string into a stream without copying its bytes. The string moves to the heap, the GBytes
// points into it, and the free function deletes it once the last reference to the bytes goes. The
// caller owns the stream and gets the length through `size`.
GInputStream* stream_of(std::string bytes, gint64* size) {
  auto* owned = new std::string(std::move(bytes));
  *size = static_cast<gint64>(owned->size());
  GBytes* b = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                         [](gpointer p) { delete static_cast<std::string*>(p); },
                                         owned);
  GInputStream* s = g_memory_input_stream_new_from_bytes(b);
  g_bytes_unref(b);
  return s;
}

// Answers a request with a complete body; `page` adds the content security policy. The request
// keeps its own references to the response and stream, so both of ours are dropped at the end.
void finish(WebKitURISchemeRequest* request, int status, std::string_view content_type,
            std::string body, bool page) {
  gint64 size = 0;
  GInputStream* stream = stream_of(std::move(body), &size);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  std::string type(content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  if (page) {
    std::string csp(kContentSecurityPolicy);
    soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  }
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// A picture answer: its bytes shared with the caches, the caching header only on success.
void finish_picture(WebKitURISchemeRequest* request, const PictureResponse& r) {
  // The heap-held shared_ptr owns a share of the picture until WebKit has finished reading, so a
  // cache may drop its own share meanwhile without the bytes going away.
  auto* keep = new std::shared_ptr<const std::string>(r.body);
  const std::string* body = keep->get();
  // A response without a body becomes an empty stream of size 0; the free function still runs and
  // deletes `keep`.
  GBytes* b = g_bytes_new_with_free_func(
      body ? body->data() : "", body ? body->size() : 0,
      [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); }, keep);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(b);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(b)));
  g_bytes_unref(b);
  webkit_uri_scheme_response_set_status(response, r.status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", r.content_type.c_str());
  if (r.cacheable) {
    std::string cc(kPictureCacheControl);
    soup_message_headers_append(headers, "Cache-Control", cc.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<DesktopShell::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // The null tests guard the string use on both sides: `uri` is checked before is_app_uri reads
  // it, and `path` before the lookup below.
  if (!uri || !is_app_uri(uri) || !path) {
    finish(request, 404, "text/plain; charset=utf-8", "not found", false);
    return;
  }
  // The answer is given before this handler returns, so, unlike the picture handler, it needs no
  // extra reference on the request.
  auto asset = impl->assets.lookup(path);
  if (!asset) {
    finish(request, 404, "text/plain; charset=utf-8", "not found", false);
    return;
  }
  // Every response carries the policy: it governs documents and workers alike.
  finish(request, 200, asset->content_type, std::move(asset->bytes), true);
}

// Each picture request runs on the blocking pool and is finished on the main thread.
void on_picture_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<DesktopShell::Impl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<std::string> query;
  if (uri) {
    std::string_view u(uri);
    // The query is the text between the first `?` and a following `#`: a URI ending in
    // `?w=200#top` gives `w=200`. A bare `?` gives an empty query, and without a `?` the query
    // stays unset.
    if (auto q = u.find('?'); q != std::string_view::npos) {
      std::string_view rest = u.substr(q + 1);
      rest = rest.substr(0, rest.find('#'));
      query = std::string(rest);
    }
  }
  // The request must outlive this handler, since its answer comes later. The matching unref
  // follows finish_picture, so the callback has to run exactly once: with no call the request
  // leaks, and a second would drop a reference that is not ours.
  g_object_ref(request);
  picture_scheme_handler(impl->state, path ? path : "", std::move(query),
                         [request](PictureResponse response) {
    post_to_main([request, response = std::move(response)]() mutable {
      finish_picture(request, response);
      g_object_unref(request);
    });
  });
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // Only these two kinds carry a navigation decision, which the cast below depends on.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;  // responses keep the default
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri ? uri : "";
  // An application address may load in this window but not open another: as a new-window action it
  // fails this test and ends in the ignore below.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(target)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Everything else stays out of the window; a link the user clicked goes to the system.
  guint mods = webkit_navigation_action_get_modifiers(action);
  // A click counts with the main button and without Alt, Meta or Super; Ctrl and Shift do not rule
  // it out. Navigation started by a script, or with the middle button, is ignored and opens
  // nothing outside.
  bool clicked = webkit_navigation_action_get_navigation_type(action) ==
                     WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                 webkit_navigation_action_get_mouse_button(action) == 1 &&
                 !(mods & (GDK_MOD1_MASK | GDK_META_MASK | GDK_SUPER_MASK));
  if (clicked && is_external_link(target)) open_with_system(target);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Returning null tells WebKit that no new view was made, so a page's attempt to open a window
// comes to nothing.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  // The driver is given the window's existing view, which create_main_window marked as controlled
  // by automation; WebKit expects that mark on a view returned here.
  return static_cast<DesktopShell::Impl*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  std::string name(kProductName);
  webkit_application_info_set_name(info, name.c_str());
  webkit_application_info_set_version(info, 0, 6, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The same `Impl` is handed on as the data, because on_automation_create_view finds the view
  // through it.
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto* impl = static_cast<DesktopShell::Impl*>(data);
  GtkWindow* w = GTK_WINDOW(widget);
  // Only the normal geometry is recorded, so a window closed while maximized still has its earlier
  // size to return to. With a 30-pixel bar, a window 830 high is kept as 800.
  if (!impl->win_state.maximized && !impl->win_state.fullscreen) {
    // The kept size is the page's: the window less the menu bar above it.
    gtk_window_get_size(w, &impl->win_state.width, &impl->win_state.height);
    impl->win_state.height -= impl->bar_height;
    // The last position is copied before gtk_window_get_position overwrites it, so prev_x and
    // prev_y trail by one recorded event.
    impl->win_state.prev_x = impl->win_state.x;
    impl->win_state.prev_y = impl->win_state.y;
    gtk_window_get_position(w, &impl->win_state.x, &impl->win_state.y);
  }
  return FALSE;
}

// The menu bar sits above the page and takes its height from the window: the window grows (or
// shrinks) by each change of the bar's height, so the page keeps its size.
void on_bar_allocated(GtkWidget*, GdkRectangle* area, gpointer data) {
  auto* impl = static_cast<DesktopShell::Impl*>(data);
  const int delta = area->height - impl->bar_height;
  if (delta == 0) return;
  // Stored even when the window is maximized or fullscreen, so that on_configure subtracts the
  // right height once the window is normal again. For a kept height of 800 and a bar growing from
  // 0 to 30, the window is resized to 830, and the configure event that follows takes the 30 off
  // again.
  impl->bar_height = area->height;
  if (impl->win_state.maximized || impl->win_state.fullscreen) return;
  // Resized after this allocation round, not inside it.
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* shell = static_cast<DesktopShell::Impl*>(p);
        // The window may have been destroyed or maximized between the allocation and this idle
        // call, so the conditions are tested again.
        if (shell->window && !shell->win_state.maximized && !shell->win_state.fullscreen)
          gtk_window_resize(GTK_WINDOW(shell->window), shell->win_state.width,
                            shell->win_state.height + shell->bar_height);
        return G_SOURCE_REMOVE;
      },
      impl);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
  auto* impl = static_cast<DesktopShell::Impl*>(data);
  // While either flag is set, on_configure and on_bar_allocated leave the normal size alone. The
  // fullscreen flag also tells the menu role which way to toggle.
  impl->win_state.maximized = e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
  impl->win_state.fullscreen = e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
  return FALSE;
}

// A page that listens for close requests decides, while its process is alive and answers;
// otherwise the window closes at once.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<DesktopShell::Impl*>(data);
  if (impl->close_guard && !impl->web_process_gone && impl->view &&
      webkit_web_view_get_is_web_process_responsive(impl->view)) {
    impl->owner->emit("close-requested", nullptr);
    // TRUE stops GTK from destroying the window, so after this event closing is up to the page.
    return TRUE;
  }
  impl->owner->request_exit(0);
  return TRUE;  // the window goes with the process
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // The guard belongs to the page that was listening. A new load replaces that page, and a guard
  // left standing would send the close request to one that may not listen.
  if (event == WEBKIT_LOAD_STARTED) static_cast<DesktopShell::Impl*>(data)->close_guard = false;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  auto* impl = static_cast<DesktopShell::Impl*>(data);
  // Either change alone makes on_delete skip the page, so a window whose web process has died can
  // still be closed.
  impl->web_process_gone = true;
  impl->close_guard = false;
}

// The page (or the automation driver) closing the view closes the window.
void on_view_close(WebKitWebView*, gpointer data) {
  static_cast<DesktopShell::Impl*>(data)->owner->request_exit(0);
}

void on_active_changed(GObject* window, GParamSpec*, gpointer data) {
  // Kept as a flag so that main_window_active can answer without asking GTK.
  static_cast<DesktopShell::Impl*>(data)->active =
      gtk_window_is_active(GTK_WINDOW(window)) != FALSE;
}

void on_window_destroyed(GtkWidget*, gpointer data) {
  auto* impl = static_cast<DesktopShell::Impl*>(data);
  // The widgets are going away, so the pointers are cleared here. The menu handlers, save_state,
  // main_window and the destructor test them for null instead of touching a dead widget.
  impl->window_alive = false;
  impl->window = nullptr;
  impl->view = nullptr;
  impl->active = false;
}

}  // namespace

DesktopShell::DesktopShell(AssetBundle assets, AppState& state, ShellOptions options,
                           GtkApplication* app)
    : impl_(std::make_unique<Impl>(assets, state, std::move(options), app)) {
  impl_->owner = this;
  // The queue's callback only posts a task, so flush_events runs on the main thread whichever
  // thread the callback is called on.
  impl_->events = std::make_shared<EventQueue>([impl = impl_.get()] {
    post_to_main([impl] { impl->flush_events(); });
  });
  // The outbox gets its delay from a one-shot main loop timer. The timer owns the heap-held
  // function, and the destroy notify deletes it after the run, or without one if the source is
  // removed early.
  impl_->outbox = std::make_shared<PageOutbox>([](int ms, std::function<void()> resume) {
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(ms),
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(resume)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  });
  // An outbox that becomes ready triggers the same flush as a new event.
  impl_->outbox->on_ready([impl = impl_.get()] { impl->flush_events(); });

  // The page's local storage persists in the data folder; the web caches in the cache folder.
  std::string web_data = impl_->options.data_folder + "/webview";
  std::string web_cache = impl_->options.cache_folder + "/webview";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", web_data.c_str(), "base-cache-directory", web_cache.c_str(),
      nullptr);
  // The web process gives back its decoded pictures and caches once it holds more than about a
  // third of 512 MB, checked every 10 s, harder beyond half; it is never killed for its size.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  // The limit is in megabytes: 0.33 of 512 is about 169 MB for the milder release, and 0.5 is 256
  // MB for the stricter one.
  webkit_memory_pressure_settings_set_memory_limit(pressure, 512);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.33);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.5);
  webkit_memory_pressure_settings_set_poll_interval(pressure, 10);
  // The pressure settings can be given only at construction, hence g_object_new. The context
  // copies them and takes its own reference to the data manager, so both are released right after.
  impl_->context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager",
                                                   data, "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(data);
  WebKitWebContext* ctx = impl_->context;
  // A picture viewer, not a web browser: measured with bench/app_memory_bench.mjs (100 PNGs of
  // 1600×1200 listed, 60 viewed twice), the web process held 554 MB after the second pass with
  // the web-browser model, 458 MB with the document viewer's and 457 MB with this one, which
  // also came back lowest once idle (377 MB against 437 and 454).
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  // The scheme names are string views, which need not end in a null byte, so they are copied into
  // strings for the C calls.
  std::string app_scheme(kAppScheme), pic_scheme(kPictureScheme);
  webkit_web_context_register_uri_scheme(ctx, app_scheme.c_str(), on_app_scheme, impl_.get(),
                                         nullptr);
  webkit_web_context_register_uri_scheme(ctx, pic_scheme.c_str(), on_picture_scheme, impl_.get(),
                                         nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  // Secure keeps WebKit from treating these schemes as insecure content, and CORS-enabled lets
  // requests to them from another origin go through under the CORS rules.
  for (const std::string& s : {app_scheme, pic_scheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(sec, s.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, s.c_str());
  }
  // The context has to allow automation and the view has to be marked for it; both follow this one
  // option.
  if (impl_->options.automation) {
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), impl_.get());
  }
}

DesktopShell::~DesktopShell() {
  // Destroying the window runs on_window_destroyed, which writes to the `Impl`, so this has to
  // happen while `impl_` is still alive.
  if (impl_->window) gtk_widget_destroy(impl_->window);
  if (impl_->content_manager) g_object_unref(impl_->content_manager);
  if (impl_->context) g_object_unref(impl_->context);
}

void DesktopShell::create_main_window() {
  Impl& m = *impl_;
  m.content_manager = webkit_user_content_manager_new();
  // The bridge script goes only into top frames of the application's own origin, and at document
  // start, so it is in place before the page's scripts run. Script and bridge are both set up
  // before the view exists, and thus before the first load.
  std::string allow = std::string(kAppOrigin) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  std::string source(bridge_user_script());
  WebKitUserScript* script = webkit_user_script_new(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(m.content_manager, script);
  webkit_user_script_unref(script);
  m.connect_bridge();

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Without a GPU the page is composited through GL in software (Mesa's llvmpipe), redrawing the
  // whole window for each change: a row's progress or a thumbnail cost up to a processor while
  // the page's own thread waited for one. There it redraws only what changed.
  if (!has_render_node("/dev/dri")) enable_feature(settings, "UseDamagingInformationForCompositing");
  // The context, content manager and automation mark are fixed at construction, so they are passed
  // here and cannot be set later. The new view is floating; packing it into the box below gives it
  // an owner.
  m.view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", m.context, "user-content-manager", m.content_manager,
      "settings", settings, "is-controlled-by-automation", m.options.automation ? TRUE : FALSE,
      nullptr));
  g_object_unref(settings);
  g_signal_connect(m.view, "decide-policy", G_CALLBACK(on_decide_policy), impl_.get());
  g_signal_connect(m.view, "create", G_CALLBACK(on_create), impl_.get());
  m.connect_drops();
  g_signal_connect(m.view, "close", G_CALLBACK(on_view_close), impl_.get());
  g_signal_connect(m.view, "load-changed", G_CALLBACK(on_load_changed), impl_.get());
  g_signal_connect(m.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), impl_.get());

  m.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(m.window);
  if (m.app) gtk_window_set_application(w, m.app);
  std::string title(kMainWindow.title);
  gtk_window_set_title(w, title.c_str());
  // The page's smallest size; the window's is that and the menu bar.
  gtk_widget_set_size_request(GTK_WIDGET(m.view), kMainWindow.min_width, kMainWindow.min_height);

  std::string label(kMainWindow.label);
  auto saved = load_window_state(m.options.window_state_file, label);
  m.win_state.width = kMainWindow.width;
  m.win_state.height = kMainWindow.height;
  if (saved) {
    // The whole record is taken over first, then a width or height below the minimum is raised to
    // it, so a damaged or outdated file cannot give a window smaller than the page allows.
    m.win_state = *saved;
    m.win_state.width = std::max(saved->width, kMainWindow.min_width);
    m.win_state.height = std::max(saved->height, kMainWindow.min_height);
    gtk_window_move(w, saved->x, saved->y);
    gtk_window_set_decorated(w, saved->decorated);
  }
  // This is the page's size, without the menu bar. The bar's first allocation reports its height,
  // and on_bar_allocated then enlarges the window by it.
  gtk_window_set_default_size(w, m.win_state.width, m.win_state.height);
  // Asked for after the default size is set, so that leaving the maximized or fullscreen state has
  // a normal size to go back to.
  if (saved && saved->maximized) gtk_window_maximize(w);
  if (saved && saved->fullscreen) gtk_window_fullscreen(w);
  g_signal_connect(m.window, "configure-event", G_CALLBACK(on_configure), impl_.get());
  g_signal_connect(m.window, "window-state-event", G_CALLBACK(on_window_state), impl_.get());
  g_signal_connect(m.window, "delete-event", G_CALLBACK(on_delete), impl_.get());
  g_signal_connect(m.window, "notify::is-active", G_CALLBACK(on_active_changed), impl_.get());
  g_signal_connect(m.window, "destroy", G_CALLBACK(on_window_destroyed), impl_.get());

  Impl* impl = impl_.get();
  // Menu choices split three ways: those with an id become a `menu` event for the page, roles are
  // carried out natively by run_menu_role, and the about item opens GTK's dialog.
  m.menu_bar = std::make_unique<MenuBar>(
      w, MenuBar::Handlers{
             [impl](const std::string& id) { impl->owner->emit("menu", nlohmann::json{{"id", id}}); },
             [impl](const std::string& role) { impl->run_menu_role(role); },
             [impl](const MenuItemSpec& about) { impl->show_about(about); }});
  g_signal_connect(m.menu_bar->widget(), "size-allocate", G_CALLBACK(on_bar_allocated), impl);
  // Only the view expands; the bar keeps its natural height, which is what on_bar_allocated
  // measures.
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), m.menu_bar->widget(), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(m.view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(m.window), box);
  std::string index(kIndexUrl);
  webkit_web_view_load_uri(m.view, index.c_str());
  gtk_widget_show_all(m.window);
  gtk_window_present(w);
  m.window_alive = true;
}

void DesktopShell::Impl::run_menu_role(const std::string& role) {
  if (!window) return;
  GtkWindow* w = GTK_WINDOW(window);
  // Roles in this table are editing commands for the view; the others act on the window. A role
  // found in neither does nothing.
  static const std::map<std::string, const char*> kEditing = {
      {"undo", WEBKIT_EDITING_COMMAND_UNDO}, {"redo", WEBKIT_EDITING_COMMAND_REDO},
      {"cut", WEBKIT_EDITING_COMMAND_CUT}, {"copy", WEBKIT_EDITING_COMMAND_COPY},
      {"paste", WEBKIT_EDITING_COMMAND_PASTE}};
  if (auto it = kEditing.find(role); it != kEditing.end()) {
    if (view) webkit_web_view_execute_editing_command(view, it->second);
  } else if (role == "closeWindow") {
    // This raises the same delete event as the window's close button, so on_delete still lets a
    // listening page decide.
    gtk_window_close(w);
  } else if (role == "minimize") {
    gtk_window_iconify(w);
  } else if (role == "zoom") {
    if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
    else gtk_window_maximize(w);
  } else if (role == "fullscreen") {
    // GTK 3 has no getter for this state, so the flag kept by on_window_state is used.
    if (win_state.fullscreen) gtk_window_unfullscreen(w);
    else gtk_window_fullscreen(w);
  }
}

void DesktopShell::Impl::show_about(const MenuItemSpec& about) {
  if (!window) return;
  gtk_show_about_dialog(GTK_WINDOW(window), "program-name", about.name.c_str(), "version",
                        about.version.c_str(), "comments", about.credits.c_str(), "title",
                        about.text.c_str(), nullptr);
}

// Only queues the event; the page receives it when flush_events runs on the main thread.
void DesktopShell::emit(std::string_view name, const nlohmann::json& payload) {
  impl_->events->emit(name, payload);
}

void DesktopShell::request_exit(int code) {
  Impl* impl = impl_.get();
  // The exit fields are touched only inside this task. A repeated request still replaces the code
  // but does not quit again: 0 followed by 3, both handled before the process ends, leaves an exit
  // code of 3.
  post_to_main([impl, code] {
    impl->exit_code = code;
    if (!impl->quitting) {
      impl->quitting = true;
      if (impl->app) g_application_quit(G_APPLICATION(impl->app));
    }
  });
}

int DesktopShell::exit_code() const { return impl_->exit_code; }

void DesktopShell::save_state() {
  Impl& m = *impl_;
  // Visibility and decoration are read from the live window, while size, position and state come
  // from the signal handlers, so this must run before the window is destroyed. Without a window
  // its record is left as it was, and the stores are still saved.
  if (m.window) {
    m.win_state.visible = gtk_widget_get_visible(m.window);
    m.win_state.decorated = gtk_window_get_decorated(GTK_WINDOW(m.window));
    save_window_state(m.options.window_state_file, std::string(kMainWindow.label), m.win_state);
  }
  m.stores.save_all();
}

GtkWindow* DesktopShell::main_window() const {
  return impl_->window ? GTK_WINDOW(impl_->window) : nullptr;
}

bool DesktopShell::main_window_exists() const { return impl_->window_alive; }
bool DesktopShell::main_window_active() const { return impl_->window_alive && impl_->active; }

}  // namespace qm::app
