/*
 * Turns text from outside the page into local paths, either from a URI list or from a JSON array
 * in a file. The two readers treat bad input differently: the URI list drops the offending line
 * and keeps the rest, while the JSON answer is dropped whole. Both let through only absolute paths
 * without NUL bytes.
 */
#include "lib/drop_paths.h"

#include <fstream>
#include <sstream>

namespace qm::app {

namespace {

// Answers -1 for a character that is no hex digit, which the decoder takes as a broken escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes; false on a broken escape.
bool percent_decode(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // An escape needs two characters after the '%': "%41" has size 3 and passes at i = 0, "%4" has
    // size 2 and fails.
    if (i + 2 >= in.size()) return false;
    const int hi = hex_value(in[i + 1]);
    const int lo = hex_value(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // For "%2F" this is 2 * 16 + 15 = 47, the character '/'.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Only `text` is lowercased, so `prefix` must be given in lower case.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> file_paths_from_uri_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // When the last line has no newline, this steps past the end of the text and the loop stops.
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#' || !starts_with_ci(line, "file:")) continue;
    std::string_view rest = line.substr(5);
    if (rest.substr(0, 2) == "//") {
      rest.remove_prefix(2);
      const std::size_t slash = rest.find('/');
      if (slash == std::string_view::npos) continue;
      const std::string_view host = rest.substr(0, slash);
      if (!host.empty() && host != "localhost") continue;
      rest.remove_prefix(slash);
    }
    std::string path;
    if (rest.empty() || rest.front() != '/' || !percent_decode(rest, path)) continue;
    // Checked after decoding, since "%00" becomes a NUL only then.
    if (path.find('\0') != std::string::npos) continue;
    out.push_back(std::move(path));
  }
  return out;
}

nlohmann::json drag_event(std::string_view type, const std::vector<std::string>& paths) {
  return nlohmann::json{{"type", type}, {"paths", paths}};
}

std::vector<std::string> scripted_dialog_answer(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, malformed text gives a discarded value, which is not an array and so
  // answers no choice.
  const auto value = nlohmann::json::parse(text.str(), nullptr, false);
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& entry : value) {
    if (!entry.is_string()) return {};
    std::string path = entry.get<std::string>();
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return {};
    out.push_back(std::move(path));
  }
  return out;
}

}  // namespace qm::app
