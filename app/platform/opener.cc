/*
 * Asks GIO to launch the default handler; the error is freed and only success answered.
 */
#include "platform/opener.h"

#include <gio/gio.h>

namespace qm::app {

bool open_with_system(const std::string& uri) {
  GError* error = nullptr;
  gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
  if (error) g_error_free(error);
  return ok;
}

}  // namespace qm::app
