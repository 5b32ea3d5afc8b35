#include "engine/image/svg/svg_scan.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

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

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == ':';
}

// The spans of the style elements' text, in order: [start tag, end tag).
std::vector<std::pair<size_t, size_t>> style_spans(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> spans;
  for (size_t at = text.find("<style"); at != std::string_view::npos;) {
    const size_t close = text.find("</style", at);
    spans.emplace_back(at, close == std::string_view::npos ? text.size() : close);
    if (close == std::string_view::npos) break;
    at = text.find("<style", close);
  }
  return spans;
}

// Uses of the property `name` set as an attribute (name=) or a declaration (name:), the name
// standing alone (not part of a longer one such as "fill-opacity" or "filterUnits", not a tag).
// Uses inside a style element are counted apart.
struct PropertyUses {
  uint64_t direct = 0;
  uint64_t in_style = 0;
};

PropertyUses property_uses(std::string_view text, std::string_view name,
                           const std::vector<std::pair<size_t, size_t>>& styles) {
  PropertyUses uses;
  size_t span = 0;
  for (size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    if (at > 0 && (name_char(text[at - 1]) || text[at - 1] == '<' || text[at - 1] == '/'))
      continue;
    size_t end = at + name.size();
    if (end < text.size() && name_char(text[end]) && text[end] != ':') continue;
    while (end < text.size() && (text[end] == ' ' || text[end] == '\t' || text[end] == '\n' ||
                                 text[end] == '\r'))
      ++end;
    if (end >= text.size() || (text[end] != '=' && text[end] != ':')) continue;
    while (span < styles.size() && styles[span].second <= at) ++span;
    if (span < styles.size() && styles[span].first <= at)
      ++uses.in_style;
    else
      ++uses.direct;
  }
  return uses;
}

// The most primitives ("<fe" start tags) any one filter element holds.
uint64_t most_filter_primitives(std::string_view text) {
  uint64_t most = 0;
  for (size_t at = text.find("<filter"); at != std::string_view::npos;) {
    const size_t end = text.find("</filter", at);
    const std::string_view body = text.substr(at, end == std::string_view::npos ? end : end - at);
    uint64_t n = 0;
    for (size_t fe = body.find("<fe"); fe != std::string_view::npos; fe = body.find("<fe", fe + 3))
      ++n;
    most = std::max(most, n);
    if (end == std::string_view::npos) break;
    at = text.find("<filter", end);
  }
  return most;
}

}  // namespace

uint64_t svg_layers_per_pixel(std::string_view text) {
  const uint64_t elements = count_svg_elements(text);
  uint64_t uses_of_use = 0;
  for (size_t at = text.find("<use"); at != std::string_view::npos; at = text.find("<use", at + 4))
    if (at + 4 >= text.size() || !name_char(text[at + 4])) ++uses_of_use;
  const auto styles = style_spans(text);
  const auto weigh = [&](std::string_view name) {
    const PropertyUses u = property_uses(text, name, styles);
    const uint64_t n = u.direct + (u.in_style ? elements : 0);
    return n ? n + uses_of_use : 0;
  };
  const uint64_t layers = weigh("opacity") + weigh("mask") + weigh("clip-path") +
                          weigh("mix-blend-mode") + weigh("isolation");
  const uint64_t filtered = weigh("filter");
  const uint64_t primitives = most_filter_primitives(text);
  return 1 + layers + filtered * primitives * kFilterPrimitiveWeight;
}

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
