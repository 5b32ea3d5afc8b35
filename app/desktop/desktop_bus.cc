/*
 * Three independent D-Bus calls, each taking its connection from `bus` and giving the reference
 * back before it returns. Asking logind for the lock blocks until a reply or the time bound; the
 * launcher signal is sent out with no answer expected; the file manager call returns at once and
 * reports later through its callback. No state is kept between calls, so what outlives them is the
 * descriptor handed to the caller and the callback of a pending call.
 */
#include "desktop/desktop_bus.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <memory>

namespace qm::app {

namespace {

// A bus call may wait this long before it counts as unanswered.
constexpr int kCallTimeoutMs = 3000;

// The bus connection, or null without a bus; no message is printed either way.
GDBusConnection* bus(GBusType type) {
  GError* error = nullptr;
  // GLib hands out one shared connection per bus with a reference for the caller, so the functions
  // below unref it and do not close it.
  GDBusConnection* c = g_bus_get_sync(type, nullptr, &error);
  if (error) g_error_free(error);
  return c;
}

}  // namespace

std::optional<int> logind_inhibit_idle(const std::string& who, const std::string& why) {
  GDBusConnection* c = bus(G_BUS_TYPE_SYSTEM);
  if (!c) return std::nullopt;
  GUnixFDList* fds = nullptr;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      c, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
      "Inhibit", g_variant_new("(ssss)", "idle", who.c_str(), why.c_str(), "block"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &fds,
      nullptr, &error);
  g_object_unref(c);
  if (error) g_error_free(error);
  std::optional<int> out;
  if (reply && fds) {
    // The reply's `h` is an index into the descriptor list, not a descriptor: a value of 0 means
    // the first one sent along.
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    int fd = g_unix_fd_list_get(fds, index, nullptr);  // a duplicate of ours
    if (fd >= 0) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      out = fd;
    }
  }
  if (reply) g_variant_unref(reply);
  if (fds) g_object_unref(fds);  // closes the list's own copies
  return out;
}

void launcher_entry_update(const std::string& app_uri, bool visible, double progress) {
  GDBusConnection* c = bus(G_BUS_TYPE_SESSION);
  if (!c) return;
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "progress", g_variant_new_double(progress));
  g_variant_builder_add(&props, "{sv}", "progress-visible", g_variant_new_boolean(visible));
  // The null destination broadcasts the signal. The `a{sv}` in the format consumes the builder, so
  // there is nothing to clear afterwards.
  g_dbus_connection_emit_signal(c, nullptr, "/app/quillmark/desktop/LauncherEntry",
                                "com.canonical.Unity.LauncherEntry", "Update",
                                g_variant_new("(sa{sv})", app_uri.c_str(), &props), nullptr);
  // Emitting only queues the message; the flush waits until it is written out, before our
  // reference goes.
  g_dbus_connection_flush_sync(c, nullptr, nullptr);
  g_object_unref(c);
}

void file_manager_show_items(const std::string& uri, int timeout_ms,
                             std::function<void(ShowItemsAnswer)> done) {
  GDBusConnection* c = bus(G_BUS_TYPE_SESSION);
  if (!c) return done(ShowItemsAnswer::no_file_manager);
  const char* uris[] = {uri.c_str(), nullptr};
  // The call outlives this frame, so the callback moves to the heap, and the reply handler's
  // unique_ptr frees it after the one run.
  auto* owned = new std::function<void(ShowItemsAnswer)>(std::move(done));
  g_dbus_connection_call(
      c, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(ShowItemsAnswer)>> done(
            static_cast<std::function<void(ShowItemsAnswer)>*>(data));
        GError* error = nullptr;
        GVariant* reply =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        ShowItemsAnswer answer = ShowItemsAnswer::shown;
        if (reply) {
          g_variant_unref(reply);
        } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
          answer = ShowItemsAnswer::no_answer;
        } else {
          // Nobody owns the name, or the bus could not start an owner for it.
          gchar* remote = error ? g_dbus_error_get_remote_error(error) : nullptr;
          const std::string name = remote ? remote : "";
          g_free(remote);
          // Spawn errors are matched by prefix because the bus has several:
          // org.freedesktop.DBus.Error.Spawn.ExecFailed means no file manager, while
          // org.freedesktop.DBus.Error.AccessDenied falls through to refused.
          const bool unowned =
              g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
              g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
              name.starts_with("org.freedesktop.DBus.Error.Spawn.");
          answer = unowned ? ShowItemsAnswer::no_file_manager : ShowItemsAnswer::refused;
        }
        if (error) g_error_free(error);
        (*done)(answer);
      },
      owned);
  g_object_unref(c);
}

}  // namespace qm::app
