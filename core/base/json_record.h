// The one strict reader of JSON records: whole texts into values, and typed reads of members and
// values with range checks. Every failure is a CoreError "invalid_args" whose message is the
// reader's text: "duplicate field `k`", "missing field `k`", "unknown field `k`, expected `a` or
// `b`", "invalid type: integer `5`, expected a string", "invalid value: integer `-1`, expected
// u32". Nothing throws.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_depth.h"

namespace qm {

// Parses the whole of `text` as one JSON value. Refused, besides malformed JSON: a member given
// twice in any object at any depth, a NUL byte anywhere (the JSON library would stop there and
// ignore what follows), a leading byte-order mark, anything but white space after the value, a
// number that does not fit a finite double, and arrays and objects nested deeper than
// `max_depth` (copying or printing a value recurses). Failures are "invalid_args".
Expected<nlohmann::json> parse_json_record(std::string_view text, int max_depth = kMaxJsonDepth);

// "invalid type: <value>, expected <expected>" and "invalid value: ..." as the readers word them.
CoreError json_type_error(const nlohmann::json& v, std::string_view expected);
CoreError json_value_error(const nlohmann::json& v, std::string_view expected);

// Single values. `expected` names the wanted type in messages ("u32", "u64").
Expected<std::string> read_json_string(const nlohmann::json& v);  // "a string"
Expected<bool> read_json_bool(const nlohmann::json& v);           // "a boolean"
// A whole number in [0, max], written without a fraction or exponent; a negative or too large
// one is an invalid value, a float an invalid type.
Expected<std::uint64_t> read_json_unsigned(const nlohmann::json& v, std::uint64_t max,
                                           std::string_view expected);
Expected<std::int64_t> read_json_i64(const nlohmann::json& v);  // "i64"
Expected<double> read_json_f64(const nlohmann::json& v);        // any finite number; "f64"

template <class U>
Expected<U> read_json_uint(const nlohmann::json& v, std::string_view expected) {
  QM_ASSIGN_OR_RETURN(std::uint64_t n, read_json_unsigned(v, std::numeric_limits<U>::max(), expected));
  return static_cast<U>(n);
}

// The members of one JSON object. Holds a pointer to the value, which must outlive it.
class JsonObjectReader {
 public:
  using Keys = std::span<const std::string_view>;

  // "invalid type: <value>, expected <expected>" unless `v` is an object.
  static Expected<JsonObjectReader> open(const nlohmann::json& v, std::string_view expected);

  // Visits the members in key order, calling fn(key, value) -> Status; an unknown member is
  // refused when reached, so the first problem in key order is the one reported.
  template <class F>
  Status each(Keys keys, F&& fn) const {
    for (auto it = obj_->begin(); it != obj_->end(); ++it) {
      if (!is_known(keys, it.key())) return unknown_member(keys, it.key());
      QM_TRY(fn(it.key(), it.value()));
    }
    return {};
  }

  // The member, or "missing field `k`".
  Expected<const nlohmann::json*> required(std::string_view key) const;
  // The member; none when it is absent or null.
  const nlohmann::json* optional(std::string_view key) const;

  // Typed members: required ones fail when missing; optional ones are none when absent or null.
  Expected<std::string> text(std::string_view key) const;
  Expected<std::optional<std::string>> optional_text(std::string_view key) const;
  Expected<std::uint64_t> unsigned_number(std::string_view key, std::uint64_t max,
                                          std::string_view expected) const;
  Expected<std::optional<std::uint64_t>> optional_unsigned_number(std::string_view key,
                                                                  std::uint64_t max,
                                                                  std::string_view expected) const;
  Expected<std::int64_t> i64(std::string_view key) const;
  Expected<std::optional<std::int64_t>> optional_i64(std::string_view key) const;

  static bool is_known(Keys keys, std::string_view key);
  // "unknown field `k`, expected ..." (or ", there are no fields").
  static CoreError unknown_member(Keys keys, std::string_view key);

 private:
  explicit JsonObjectReader(const nlohmann::json* obj) : obj_(obj) {}
  const nlohmann::json* obj_;
};

}  // namespace qm
