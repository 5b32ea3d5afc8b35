// The page's bridge: script messages with replies, the page facilities ("store.*",
// "window.set_theme", "dialog.open") and event delivery.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "desktop/desktop_shell_impl.h"
#include "desktop/main_thread.h"
#include "lib/event_queue.h"
#include "lib/bridge_protocol.h"
#include "lib/config.h"

namespace qm::app {

using nlohmann::json;

namespace {

// Answers a script message once, on the main thread, whatever thread answers.
class ScriptReply final : public Reply {
 public:
  // The reply and the script context are borrowed from the signal, so both are referenced here to
  // let the answer come after the handler has returned.
  ScriptReply(WebKitScriptMessageReply* reply, JSCContext* ctx, std::shared_ptr<EventQueue> queue)
      : reply_(webkit_script_message_reply_ref(reply)),
        ctx_(JSC_CONTEXT(g_object_ref(ctx))), queue_(std::move(queue)) {}
  // A request dropped without an answer still gets an error, so the page is not left waiting. The
  // last owner may let go on any thread, which is why the references are released through
  // post_to_main. An answer already queued holds references of its own, so either may run first.
  ~ScriptReply() override {
    if (!answered_) send(err_reply(ipc_error("the shell dropped the request")));
    WebKitScriptMessageReply* r = reply_;
    JSCContext* c = ctx_;
    post_to_main([r, c] {
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }
  void resolve(std::string json_text) override { send(ok_reply(json_text)); }
  void reject(CoreError error) override { send(err_reply(error)); }

 private:
  // The first answer wins and later ones are ignored, which lets the destructor call this without
  // harm. The flag is a plain bool, so calls on one reply must not overlap.
  void send(std::string envelope) {
    if (answered_) return;
    answered_ = true;
    WebKitScriptMessageReply* r = webkit_script_message_reply_ref(reply_);
    JSCContext* c = JSC_CONTEXT(g_object_ref(ctx_));
    // In line with the events: a reply to an add never overtakes the add's rows, nor an event
    // sent after it the reply.
    const std::size_t size = envelope.size();
    // The size is measured beforehand because the capture moves the envelope away and argument
    // evaluation order is unspecified. The queued function releases the two references taken
    // above, so it has to run exactly once.
    queue_->reply([r, c, envelope = std::move(envelope)] {
      JSCValue* v = jsc_value_new_string(c, envelope.c_str());
      webkit_script_message_reply_return_value(r, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    }, size);
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
  std::shared_ptr<EventQueue> queue_;
  bool answered_ = false;
};

// Returning TRUE on every path tells WebKit the message is taken, including when the reply comes
// later.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* impl = static_cast<DesktopShell::Impl*>(data);
  // Messages from any page but our own are dropped unanswered.
  if (!impl->page_is_ours()) {
    // The sender gets this error before its message is read or a ScriptReply is made.
    webkit_script_message_reply_return_error_message(reply, "not allowed");
    return TRUE;
  }
  // From here the answer belongs to this object, and every way out either rejects it or hands it
  // on.
  auto answer = std::make_unique<ScriptReply>(reply, jsc_value_get_context(value), impl->events);
  if (!jsc_value_is_string(value)) {
    answer->reject(ipc_error("a bridge request must be a JSON text"));
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  // The request is only viewed, and its text is freed as soon as this returns, so whatever
  // outlives the call must be copied out of it.
  impl->handle_request(text ? text : "", std::move(answer));
  g_free(text);
  return TRUE;
}

}  // namespace

// The address is null until something has been loaded, which counts as not ours. The check guards
// both directions: messages coming in and event scripts going out.
bool DesktopShell::Impl::page_is_ours() const {
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  return uri && is_app_uri(uri);
}

void DesktopShell::Impl::connect_bridge() {
  webkit_user_content_manager_register_script_message_handler_with_reply(content_manager,
                                                                         "quillmark", nullptr);
  // The signal's detail must repeat the registered handler name, or on_message is never called.
  g_signal_connect(content_manager, "script-message-with-reply-received::quillmark",
                   G_CALLBACK(on_message), this);
}

// Routes by the shape of the name: one with a dot, such as "store.get", is a page facility, and
// one without goes to dispatch_command. Text that does not parse is rejected with the parser's own
// error.
void DesktopShell::Impl::handle_request(std::string_view text, std::unique_ptr<Reply> reply) {
  auto req = parse_bridge_request(text);
  if (!req.ok()) {
    reply->reject(std::move(req).error());
    return;
  }
  // Tested before the dot rule, which would match it too, because the dialog answers after this
  // call and needs to own the reply.
  if (req->cmd == "dialog.open") {
    open_dialog(req->args, std::move(reply));
    return;
  }
  if (req->cmd.find('.') != std::string::npos) {
    // The reply is only lent and dies when this function returns, so a facility has to answer
    // before it returns.
    handle_page_facility(req->cmd, req->args, *reply);
    return;
  }
  auto call = std::make_unique<CommandCall>();
  call->name = req->cmd;
  call->payload = std::move(req->args);
  call->reply = std::move(reply);
  // A false result must leave the call and its reply in place, since both are used to reject the
  // unknown name.
  if (!dispatch_command(state, call)) call->reply->reject(ipc_error(unknown_command_text(req->cmd)));
}

namespace {

// A required text argument, or the shell's plain argument failure.
bool text_arg(const json& args, const char* key, const std::string& cmd, std::string& out,
              Reply& reply) {
  // On false the reply has already been rejected and the output is untouched, so callers simply
  // return.
  auto it = args.is_object() ? args.find(key) : args.end();
  if (!args.is_object() || it == args.end() || !it->is_string()) {
    reply.reject(ipc_error("invalid args `" + std::string(key) + "` for command `" + cmd +
                           "`: expected the key " + key + " to hold a text"));
    return false;
  }
  out = it->get<std::string>();
  return true;
}

// A status carries no value, so success reaches the page as JSON null.
void answer(Reply& reply, const Status& s) {
  if (s.ok())
    reply.resolve("null");
  else
    reply.reject(s.error());
}

}  // namespace

void DesktopShell::Impl::handle_page_facility(const std::string& cmd, const json& args,
                                              Reply& reply) {
  std::string path;
  if (cmd == "window.set_theme") {
    auto it = args.is_object() ? args.find("theme") : args.end();
    GtkSettings* gs = gtk_settings_get_default();
    // Read once, before the first change below overwrites the setting. If it began as TRUE,
    // "light" sets FALSE and a later null brings back TRUE.
    if (!theme_read) {
      g_object_get(gs, "gtk-application-prefer-dark-theme", &initial_prefer_dark, nullptr);
      theme_read = true;
    }
    gboolean dark = initial_prefer_dark;  // null follows the system again
    if (it != args.end() && it->is_string()) {
      if (*it == "dark") dark = TRUE;
      else if (*it == "light") dark = FALSE;
      else return reply.reject(ipc_error("invalid args `theme` for command `window.set_theme`"));
    } else if (it != args.end() && !it->is_null()) {
      return reply.reject(ipc_error("invalid args `theme` for command `window.set_theme`"));
    }
    g_object_set(gs, "gtk-application-prefer-dark-theme", dark, nullptr);
    return reply.resolve("null");
  }
  if (cmd == "menu.set") {
    auto it = args.is_object() ? args.find("menus") : args.end();
    if (it == args.end()) return reply.reject(ipc_error("invalid args `menus` for command `menu.set`"));
    auto menus = parse_menus(*it);
    if (!menus.ok()) return reply.reject(std::move(menus).error());
    // With no menu bar a valid menu list is still accepted, while a malformed one has been
    // rejected above in either case.
    if (menu_bar) menu_bar->set(*menus);
    return reply.resolve("null");
  }
  if (cmd == "menu.enable") {
    std::string id;
    if (!text_arg(args, "id", cmd, id, reply)) return;
    // text_arg succeeded, so the arguments are known to be an object and can be searched directly.
    auto it = args.find("enabled");
    if (it == args.end() || !it->is_boolean())
      return reply.reject(ipc_error("invalid args `enabled` for command `menu.enable`"));
    if (!menu_bar || !menu_bar->enable(id, it->get<bool>()))
      return reply.reject({ErrorCode::not_found, "no menu item " + id});
    return reply.resolve("null");
  }
  if (cmd == "window.close_guard") {
    auto it = args.is_object() ? args.find("on") : args.end();
    if (it == args.end() || !it->is_boolean())
      return reply.reject(ipc_error("invalid args `on` for command `window.close_guard`"));
    close_guard = it->get<bool>();
    return reply.resolve("null");
  }
  if (cmd == "window.close") {
    owner->request_exit(0);
    return reply.resolve("null");
  }
  // Only store commands pass this point. The path is checked before the rest of the name, so an
  // unknown "store.x" without a path fails on the path.
  if (cmd.rfind("store.", 0) != 0) return reply.reject(ipc_error(unknown_command_text(cmd)));
  if (!text_arg(args, "path", cmd, path, reply)) return;

  if (cmd == "store.load") {
    // The delay stays at 100 when the argument is absent or not a number; a fraction is cut off,
    // so 250.7 becomes 250.
    int auto_save = 100;
    if (auto it = args.find("autoSaveMs"); it != args.end() && it->is_number())
      auto_save = static_cast<int>(it->get<double>());
    return answer(reply, stores.load(path, auto_save));
  }
  if (cmd == "store.save") {
    // This save covers the pending write, so its timer is cancelled. The entry goes too, or the
    // next "store.set" would remove a source that no longer exists.
    if (auto it = save_timers.find(path); it != save_timers.end()) {
      g_source_remove(it->second);
      save_timers.erase(it);
    }
    return answer(reply, stores.save(path));
  }
  std::string key;
  if (cmd == "store.get") {
    if (!text_arg(args, "key", cmd, key, reply)) return;
    auto v = stores.get(path, key);
    if (!v.ok()) return reply.reject(v.error());
    // A missing key gives {} and a stored null gives {"value":null}, so the page can tell them
    // apart.
    return reply.resolve(to_json_text(*v ? json{{"value", **v}} : json::object()));
  }
  if (cmd == "store.set") {
    if (!text_arg(args, "key", cmd, key, reply)) return;
    auto it = args.find("value");
    // A missing value is stored as null rather than refused.
    auto delay = stores.set(path, key, it == args.end() ? json(nullptr) : *it);
    if (!delay.ok()) return reply.reject(delay.error());
    // One pending write per store, pushed back by every change.
    if (auto t = save_timers.find(path); t != save_timers.end()) g_source_remove(t->second);
    struct Pending {
      Impl* impl;
      std::string path;
    };
    // With a delay of 100 ms, changes at 0, 60 and 120 ms lead to a single write at about 220 ms.
    // GLib calls the last function whether the timer fires or is removed, so Pending is freed
    // either way.
    save_timers[path] = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(*delay),
        [](gpointer p) -> gboolean {
          auto* pending = static_cast<Pending*>(p);
          // The source ends when this callback returns, so its id must leave the map or a later
          // change would try to remove it again.
          pending->impl->save_timers.erase(pending->path);
          autosave_store(pending->impl->stores, pending->path, *pending->impl->events);
          return G_SOURCE_REMOVE;
        },
        new Pending{this, path}, [](gpointer p) { delete static_cast<Pending*>(p); });
    return reply.resolve("null");
  }
  reply.reject(ipc_error(unknown_command_text(cmd)));
}

void DesktopShell::Impl::flush_events() {
  // Scripts are evaluated in queue order; the web process runs them in that order. The events
  // pending together go in few scripts, each within the queue's bounds, so that a burst costs the
  // page few tasks and none of them long. Nothing goes after a script until the page has run it;
  // while the outbox holds, the events gather here and go together once it is ready.
  if (outbox->paused()) return;
  // Replies and scripts enter one outbox in the order they were queued, which is what keeps a
  // reply behind the rows it reports on.
  for (Outgoing& next : events->take()) {
    if (next.reply) {
      outbox->push(std::move(next.reply), next.size);
      continue;
    }
    outbox->push_awaited([this, script = std::move(next.script)](std::function<void()> ran) {
      // Checked when the script's turn comes, because the page may have changed since it was
      // queued. The script is then dropped, but ran is still called so that the entries behind it
      // can go.
      if (!view || !page_is_ours()) return ran();
      // The web process answers once it has run the script, or failed to (a page gone away).
      webkit_web_view_evaluate_javascript(
          view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            // The callback crosses the C interface as a heap copy, freed here after it has been
            // called. The script's result and its error are both discarded, since only its
            // completion matters.
            std::unique_ptr<std::function<void()>> ran(static_cast<std::function<void()>*>(data));
            GError* error = nullptr;
            if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error))
              g_object_unref(value);
            g_clear_error(&error);
            (*ran)();
          },
          new std::function<void()>(std::move(ran)));
    }, next.size);
  }
}

}  // namespace qm::app
