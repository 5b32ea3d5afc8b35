// Text pieces shared by the JSON readers' messages: value descriptions, quoting, name lists,
// shortest float text and a dump that never throws.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm {

// Shortest text that reads back as the same double (std::to_chars); whole values keep a ".0".
std::string float_text(double v);

// The value as a reader message names it: "unit value", "boolean `true`", "integer `5`",
// "floating point `4.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& v);

// The text in double quotes with JSON backslash escapes; invalid UTF-8 becomes U+FFFD.
std::string quote_text(std::string_view text);

// Each name between backquotes: one alone, two joined by " or ", more as "one of a, b, c".
std::string name_list(const std::vector<std::string_view>& names);

// Compact JSON text; invalid UTF-8 in strings is replaced by U+FFFD, so it never throws.
std::string dump_json(const nlohmann::json& v);

}  // namespace qm
