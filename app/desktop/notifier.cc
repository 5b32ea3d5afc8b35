/*
 * Shows desktop notifications by keeping one libnotify object and updating it in place. The
 * library is initialised on first use; if that fails, nothing is shown and the server query
 * answers false.
 */
#include "desktop/notifier.h"

#include <libnotify/notify.h>

#include <string_view>

#include "lib/config.h"

namespace qm::app {

namespace {

bool ensure_init() {
  // A function-local static runs its initialiser once even when several threads call; a failure is
  // remembered and not retried.
  static const bool ok = [] {
    std::string name(kProductName);
    return notify_init(name.c_str()) != FALSE;
  }();
  return ok;
}

}  // namespace

Notifier::~Notifier() {
  if (notification_) g_object_unref(notification_);
}

void Notifier::show(const std::string& title, const std::string& body) {
  if (!ensure_init()) return;
  gchar* markup = g_markup_escape_text(body.c_str(), -1);
  // Held through the show call as well, so two threads cannot mix one's text with the other's
  // send.
  std::lock_guard lk(mu_);
  if (!notification_) {
    notification_ = notify_notification_new(title.c_str(), markup, nullptr);
    std::string id(kAppId);
    notify_notification_set_hint(notification_, "desktop-entry", g_variant_new_string(id.c_str()));
  } else {
    notify_notification_update(notification_, title.c_str(), markup, nullptr);
  }
  g_free(markup);
  GError* error = nullptr;
  notify_notification_show(notification_, &error);
  if (error) g_error_free(error);
}

bool notification_server_answers() {
  if (!ensure_init()) return false;
  char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
  const bool ok = notify_get_server_info(&name, &vendor, &version, &spec);
  g_free(name), g_free(vendor), g_free(version), g_free(spec);
  return ok;
}

}  // namespace qm::app
