/*
 * Builds the wording that reader messages share. Strings are quoted by dumping them as JSON, so
 * their escapes and the handling of invalid UTF-8 come from one place.
 */
#include "base/json_text.h"

#include <charconv>
#include <cmath>

namespace qm {

std::string float_text(double v) {
  // Handled before to_chars, whose "inf" and "nan" contain neither "." nor "e" and would gain a
  // ".0" below.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string out(buf, res.ptr);
  // Keeps a float distinguishable from an integer in messages: 4 prints as "4" and becomes "4.0",
  // while "4.5" and "1e+22" stay as they are.
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

std::string describe_json_value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      return "unit value";
    case T::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case T::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case T::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case T::number_float:
      return "floating point `" + float_text(v.get<double>()) + "`";
    case T::string:
      return "string " + quote_text(v.get_ref<const std::string&>());
    case T::array:
    case T::binary:
      return "sequence";
    case T::object:
      return "map";
  }
  return "unit value";
}

std::string quote_text(std::string_view text) {
  return dump_json(nlohmann::json(std::string(text)));
}

std::string name_list(const std::vector<std::string_view>& names) {
  auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.empty()) return "";
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

std::string dump_json(const nlohmann::json& v) {
  // The -1 puts everything on one line, and the false leaves valid non-ASCII characters unescaped.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qm
