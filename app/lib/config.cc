/*
 * Tells the app's own addresses from links that may leave it. Both tests go through one helper
 * that lowercases the scheme and yields an empty one when there is no colon, so such text fails
 * either test.
 */
#include "lib/config.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace qm::app {

namespace {

std::string lower_scheme(std::string_view uri) {
  size_t colon = uri.find(':');
  if (colon == std::string_view::npos) return {};
  std::string s(uri.substr(0, colon));
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

bool is_app_uri(std::string_view uri) {
  if (uri.size() < kAppOrigin.size() || lower_scheme(uri) != kAppScheme) return false;
  // Scheme compared case-insensitively, the host exactly; then the authority must end.
  std::string_view rest = uri.substr(kAppScheme.size());
  std::string_view want = kAppOrigin.substr(kAppScheme.size());
  if (rest.substr(0, want.size()) != want) return false;
  rest = rest.substr(want.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

bool is_external_link(std::string_view uri) {
  std::string s = lower_scheme(uri);
  return s == "http" || s == "https" || s == "mailto" || s == "tel";
}

}  // namespace qm::app
