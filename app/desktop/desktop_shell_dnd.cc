// Drags of files from outside the window and the native open dialog. The shell takes GTK's
// drag signals on the web view for drags that carry file URIs and sends the page the event
// "window.drag-drop"; WebKit never sees those drags. Drags inside the page stay WebKit's.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>

#include "desktop/desktop_shell_impl.h"
#include "desktop/main_thread.h"
#include "lib/drop_paths.h"

namespace qm::app {

using nlohmann::json;

namespace {

// The first motion of an outside drag asks for its URI list, and the arrival of that data sends
// "enter"; later motions send "over". A drop asks for the data again, and its arrival sends "drop"
// and finishes the drag. The handlers share impl.drag, which is reset by a new drag context, a
// completed drop or a real leave.
constexpr const char* kDragEvent = "window.drag-drop";
constexpr const char* kUriList = "text/uri-list";

bool carries_uris(GdkDragContext* context) {
  // Atoms are interned, so equal names compare equal as pointers. The target list belongs to the
  // context and is not freed.
  const GdkAtom uri_list = gdk_atom_intern_static_string(kUriList);
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  return false;
}

// Sends whatever paths are stored at the moment, so they must be set before the call and cleared
// only after it.
void send(DesktopShell::Impl& impl, const char* type) {
  impl.events->emit(kDragEvent, drag_event(type, impl.drag.paths));
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto& impl = *static_cast<DesktopShell::Impl*>(data);
  if (!carries_uris(context)) return FALSE;  // WebKit's own drag
  // Motion after a leave means the drag is still here, so the waiting idle callback must not
  // report it.
  impl.drag.leave_pending = false;
  // A new context discards the state of the previous drag and asks for the data once. Motions that
  // come before the data send nothing, because "enter" has to be the first event.
  if (impl.drag.context != context) {
    impl.drag = {};
    impl.drag.context = context;
    impl.drag.requested = true;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriList), time);
  } else if (impl.drag.entered) {
    send(impl, "over");
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

// GTK sends "drag-leave" before "drag-drop" too, so a leave goes out only when no drop follows.
void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
  auto& impl = *static_cast<DesktopShell::Impl*>(data);
  if (impl.drag.context != context) return;
  // This signal has no return value to claim it with, so the emission is stopped to keep it from
  // WebKit.
  g_signal_stop_emission_by_name(widget, "drag-leave");
  impl.drag.leave_pending = true;
  // Waiting for idle lets a drop that follows directly set its flag first. A drag that never sent
  // "enter" is cleared without a "leave".
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto& shell = *static_cast<DesktopShell::Impl*>(p);
        if (shell.drag.leave_pending && !shell.drag.dropping) {
          if (shell.drag.entered) send(shell, "leave");
          shell.drag = {};
        }
        return G_SOURCE_REMOVE;
      },
      &impl);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto& impl = *static_cast<DesktopShell::Impl*>(data);
  if (!carries_uris(context)) return FALSE;
  // Set here as well, because on_drag_data ignores data for a context other than the stored one.
  impl.drag.context = context;
  impl.drag.dropping = true;
  impl.drag.leave_pending = false;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriList), time);
  return TRUE;
}

void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                  guint, guint time, gpointer data) {
  auto& impl = *static_cast<DesktopShell::Impl*>(data);
  // Data for a drag that is not ours goes on to WebKit.
  if (impl.drag.context != context) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  const guchar* bytes = gtk_selection_data_get_data(selection);
  const gint length = gtk_selection_data_get_length(selection);
  std::vector<std::string> paths;
  // A failed transfer gives null data or a negative length and leaves the list empty. The length
  // is passed on explicitly, so no terminator is relied on.
  if (bytes && length > 0) {
    paths = file_paths_from_uri_list(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
  }
  impl.drag.paths = std::move(paths);
  if (impl.drag.dropping) {
    send(impl, "drop");
    // The source is told the drop failed when it yielded no paths, and is never asked to delete
    // its files, since this is a copy.
    gtk_drag_finish(context, !impl.drag.paths.empty(), FALSE, time);
    impl.drag = {};
    return;
  }
  if (!impl.drag.entered) {
    impl.drag.entered = true;
    send(impl, "enter");
  }
}

// Keeps the reply and the dialog reference alive until the user responds; on_dialog_response
// releases both.
struct DialogRun {
  GtkFileChooserNative* dialog;
  std::unique_ptr<Reply> reply;
};

void on_dialog_response(GtkNativeDialog* native, gint response, gpointer data) {
  std::unique_ptr<DialogRun> run(static_cast<DialogRun*>(data));
  json paths = json::array();
  // Any other response, such as cancel, resolves with an empty array rather than an error.
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
    for (GSList* f = files; f; f = f->next) {
      // The JSON array copies the name, so GTK's string can be freed straight after.
      paths.push_back(static_cast<const char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
  }
  run->reply->resolve(paths.dump());
  g_object_unref(run->dialog);
}

}  // namespace

// Handlers connected this way run before the web view's default ones, so returning TRUE or
// stopping the emission keeps a drag from WebKit. The view must exist by now.
void DesktopShell::Impl::connect_drops() {
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), this);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), this);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), this);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), this);
}

void DesktopShell::Impl::open_dialog(const json& args, std::unique_ptr<Reply> reply) {
  // An option that is missing or not a boolean counts as false.
  const auto flag = [&args](const char* key) {
    auto it = args.is_object() ? args.find(key) : args.end();
    return it != args.end() && it->is_boolean() && it->get<bool>();
  };
  // Window tests answer the dialog from a file named by the environment.
  if (options.automation) {
    // An unset or empty variable falls through to the native dialog.
    if (const char* answer = std::getenv("QUILLMARK_AUTOMATION_DIALOG"); answer && *answer) {
      reply->resolve(json(scripted_dialog_answer(answer)).dump());
      return;
    }
  }
  const bool folders = flag("directory");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      nullptr, GTK_WINDOW(window),
      folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), flag("multiple") ? TRUE : FALSE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // The dialog answers after this function has returned, so its state lives on the heap and passes
  // to the response handler.
  auto* run = new DialogRun{dialog, std::move(reply)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), run);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace qm::app
