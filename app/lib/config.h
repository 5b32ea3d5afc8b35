// The application's fixed configuration: identity, window "main" and the page's security policy.
#pragma once

#include <string_view>

namespace qm::app {

inline constexpr std::string_view kProductName = "Quillmark";
inline constexpr std::string_view kVersion = QM_APP_VERSION;
inline constexpr std::string_view kAppId = "app.quillmark.desktop";
inline constexpr std::string_view kDescription = "Quillmark desktop shell";
inline constexpr std::string_view kPackageName = "quillmark";

// The page is served from our own scheme; "localhost" keeps it a normal hierarchical origin.
inline constexpr std::string_view kAppScheme = "quillmark";
inline constexpr std::string_view kAppOrigin = "quillmark://localhost";
inline constexpr std::string_view kIndexUrl = "quillmark://localhost/index.html";
inline constexpr std::string_view kPictureScheme = "qm";

struct WindowConfig {
  std::string_view label;
  std::string_view title;
  int width, height;          // initial inner size, logical pixels
  int min_width, min_height;  // minimum inner size
};
inline constexpr WindowConfig kMainWindow{"main", kProductName, 1120, 720, 800, 520};

// Six directives in this order. The bridge travels as script messages inside the page's own
// origin, so that origin stands where a network IPC origin would.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self' ipc: quillmark://localhost; "
    "img-src 'self' data: blob: qm:; "
    "style-src 'self' 'unsafe-inline'; "
    "font-src 'self' data:; "
    "script-src 'self'; "
    "connect-src ipc: quillmark://localhost";

// True when `uri` lies within the app's own origin (scheme and host exactly).
bool is_app_uri(std::string_view uri);

// Links that leave the app go to the system's opener, and only these schemes.
bool is_external_link(std::string_view uri);

}  // namespace qm::app
