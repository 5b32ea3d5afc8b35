#include "engine/image/svg/svg_scan.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace qm {

namespace {

bool starts(std::string_view text, size_t at, std::string_view what) {
  return text.size() - at >= what.size() && text.compare(at, what.size(), what) == 0;
}

// The position just past `end` searched from `from`; npos when it never comes.
size_t past(std::string_view text, size_t from, std::string_view end) {
  const size_t at = text.find(end, from);
  return at == std::string_view::npos ? at : at + end.size();
}

// A declaration's end: past its ">", or at the "[" that opens a document type's internal subset,
// whose declarations the caller reads on. Quoted literals are skipped whole, so an entity value
// holding "<!--" hides nothing. npos when it never ends.
size_t past_declaration(std::string_view text, size_t at) {
  while (at < text.size()) {
    const char c = text[at];
    if (c == '>') return at + 1;
    if (c == '[') return at + 1;
    if (c == '"' || c == '\'') {
      const size_t close = text.find(c, at + 1);
      if (close == std::string_view::npos) return close;
      at = close + 1;
    } else {
      ++at;
    }
  }
  return std::string_view::npos;
}

std::string mib(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / (1 << 20));
  return text;
}

}  // namespace

uint64_t count_svg_elements(std::string_view text) {
  uint64_t count = 0;
  size_t at = 0;
  while (at < text.size()) {
    const void* found = std::memchr(text.data() + at, '<', text.size() - at);
    if (!found) break;
    at = static_cast<size_t>(static_cast<const char*>(found) - text.data());
    if (starts(text, at, "<!--")) {
      at = past(text, at + 4, "-->");
    } else if (starts(text, at, "<![CDATA[")) {
      at = past(text, at + 9, "]]>");
    } else if (starts(text, at, "<?")) {
      at = past(text, at + 2, "?>");
    } else if (starts(text, at, "<!")) {
      at = past_declaration(text, at + 2);
    } else if (starts(text, at, "</")) {
      at += 2;
    } else {
      ++count;
      ++at;
    }
  }
  return count;
}

Status check_svg_length(uint64_t bytes, const SvgLimits& limits) {
  if (bytes <= limits.max_bytes) return {};
  return core_error(ErrorCode::engine_failed, "SVG too large to process (" + mib(bytes) +
                                                  " MiB; the limit is " + mib(limits.max_bytes) +
                                                  " MiB)");
}

Status check_svg_size(std::string_view text, const SvgLimits& limits) {
  QM_TRY(check_svg_length(text.size(), limits));
  const uint64_t elements = count_svg_elements(text);
  if (elements > limits.max_elements)
    return core_error(ErrorCode::engine_failed,
                      "SVG too large to process (" + std::to_string(elements) +
                          " elements; the limit is " + std::to_string(limits.max_elements) + ")");
  return {};
}

}  // namespace qm
