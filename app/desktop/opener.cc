/*
 * Passes URIs to the desktop's default handlers, checking web addresses first and asking the file
 * manager before falling back to opening a folder. Both the link and the reveal call take the
 * launcher as a parameter. A link failure comes back as text, a reveal outcome as a Status through
 * the callback.
 */
#include "desktop/opener.h"

#include <gio/gio.h>
#include <stdlib.h>

#include <cerrno>

#include "desktop/desktop_bus.h"

namespace qm::app {

bool open_with_system(const std::string& uri) {
  GError* error = nullptr;
  gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
  if (error) g_error_free(error);
  return ok;
}

std::optional<std::string> open_web_link(std::string_view address, const UriLauncher& launch) {
  std::string lower(address);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const bool web = (lower.size() >= 8 && lower.starts_with("https://")) ||
                   (lower.size() >= 7 && lower.starts_with("http://"));
  const std::string text(address);
  if (!web) return "not a web link: " + text;
  // GLib's parser takes spaces and other characters a URL may not hold; those are refused too.
  for (unsigned char c : text)
    if (c <= 0x20 || c >= 0x7f || std::string_view("<>\"{}|\\^`").find(static_cast<char>(c)) !=
                                      std::string_view::npos)
      return "not a valid URL";
  if (!g_uri_is_valid(text.c_str(), G_URI_FLAGS_NONE, nullptr)) return "not a valid URL";
  if (!launch(text)) return "could not open " + text;
  return std::nullopt;
}

void reveal_in_file_manager(const std::string& path, RevealDone done, const UriLauncher& launch,
                            int timeout_ms) {
  // Resolves symbolic links and relative parts. The result is absolute, so the search for the last
  // slash further down finds one.
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return done(io_core_error(path, errno));
  std::string canonical = real;
  ::free(real);
  auto to_uri = [](const std::string& p) {
    gchar* u = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    std::string s = u ? u : "";
    g_free(u);
    return s;
  };
  // The callback captures by value because the answer may come after this function has returned.
  file_manager_show_items(
      to_uri(canonical), timeout_ms,
      [path, canonical, to_uri, launch, done = std::move(done)](ShowItemsAnswer answer) {
        const Status failed = core_error(ErrorCode::io, "could not show " + path + " in the file manager");
        switch (answer) {
          case ShowItemsAnswer::shown:
          case ShowItemsAnswer::no_answer: return done({});
          case ShowItemsAnswer::refused: return done(failed);
          case ShowItemsAnswer::no_file_manager: break;
        }
        const auto slash = canonical.find_last_of('/');
        // /home/a/b.txt gives /home/a. For /b.txt the slash is at 0 and the substring would be
        // empty, so the root is named outright.
        const std::string folder = slash == 0 ? "/" : canonical.substr(0, slash);
        done(launch(to_uri(folder)) ? Status{} : failed);
      });
}

}  // namespace qm::app
