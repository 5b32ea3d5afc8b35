/*
 * Turns text into a JSON value in two passes over the same bytes, then reads typed values out of
 * it. The first pass runs on the parser's callbacks and enforces rules a built value could no
 * longer show, such as repeated members; only text that gets through is parsed into a value. The
 * object reader looks a member up and hands it to the free read functions, so a member and a bare
 * value fail in the same words.
 */
#include "base/json_record.h"

#include <cmath>
#include <set>
#include <vector>

#include "base/json_text.h"

namespace qm {

namespace {

using json = nlohmann::json;

CoreError invalid(std::string message) { return core_error(ErrorCode::invalid_args, std::move(message)); }

// First pass over the text: refuses a member given twice in any object and a non-finite number,
// and keeps the parser's own message for malformed text. Builds nothing.
class StrictCheck : public nlohmann::json_sax<json> {
 public:
  explicit StrictCheck(int max_depth) : max_depth_(max_depth) {}

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t v, const string_t&) override {
    if (std::isfinite(v)) return true;
    return fail("number out of range");
  }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    // One set of seen keys per open object, so a name may recur in a nested object:
    // `{"a":{"a":1}}` passes. Arrays push no set, since a key belongs to the innermost open
    // object.
    keys_.emplace_back();
    return enter();
  }
  bool key(string_t& k) override {
    if (keys_.back().insert(k).second) return true;
    return fail("duplicate field `" + k + "`");
  }
  bool end_object() override {
    keys_.pop_back();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return fail(e.what());
  }

  const std::string& message() const { return message_; }

 private:
  bool enter() {
    // Objects and arrays share this count and scalars add nothing: with a maximum of 2, `[[1]]`
    // passes and a third open bracket fails.
    if (++depth_ <= max_depth_) return true;
    return fail("value nested deeper than " + std::to_string(max_depth_) + " levels");
  }

  bool fail(std::string message) {
    // The first reason is kept; the false returned to the parser ends the parse.
    if (message_.empty()) message_ = std::move(message);
    return false;
  }

  int max_depth_;
  int depth_ = 0;
  std::vector<std::set<std::string>> keys_;
  std::string message_;
};

}  // namespace

Expected<json> parse_json_record(std::string_view text, int max_depth) {
  if (const auto nul = text.find('\0'); nul != std::string_view::npos)
    return invalid("invalid byte NUL at offset " + std::to_string(nul));
  // The JSON library skips a leading byte-order mark; it is not white space.
  if (text.starts_with("\xEF\xBB\xBF")) return invalid("invalid byte-order mark at offset 0");
  StrictCheck check(max_depth);
  if (!json::sax_parse(text, &check, nlohmann::detail::input_format_t::json, /*strict=*/true)) {
    return invalid(check.message().empty() ? std::string("not a JSON value") : check.message());
  }
  // The depth is already bounded here, so building the value cannot nest past max_depth. A built
  // object holds one value per name, which is why repeats are caught in the first pass.
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return invalid("not a JSON value");
  return value;
}

CoreError json_type_error(const json& v, std::string_view expected) {
  return invalid("invalid type: " + describe_json_value(v) + ", expected " + std::string(expected));
}

CoreError json_value_error(const json& v, std::string_view expected) {
  return invalid("invalid value: " + describe_json_value(v) + ", expected " +
                 std::string(expected));
}

Expected<std::string> read_json_string(const json& v) {
  if (!v.is_string()) return json_type_error(v, "a string");
  return v.get<std::string>();
}

Expected<bool> read_json_bool(const json& v) {
  if (!v.is_boolean()) return json_type_error(v, "a boolean");
  return v.get<bool>();
}

Expected<std::uint64_t> read_json_unsigned(const json& v, std::uint64_t max,
                                           std::string_view expected) {
  // Unsigned must be tested first: is_number_integer() is also true for unsigned values, and
  // reading one above the int64 maximum as signed would turn it negative. The signed branch still
  // accepts values from 0 up, which code may have stored as signed.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) return json_value_error(v, expected);
    return n;
  }
  if (v.is_number_integer()) {  // signed: a negative value is out of range
    const auto n = v.get<std::int64_t>();
    // The sign is tested before the cast because -1 would become 18446744073709551615, which
    // passes when max is the whole 64-bit range.
    if (n < 0 || static_cast<std::uint64_t>(n) > max) return json_value_error(v, expected);
    return static_cast<std::uint64_t>(n);
  }
  return json_type_error(v, expected);
}

Expected<std::int64_t> read_json_i64(const json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    // 9223372036854775807 is the last value accepted; one more is an invalid value, not a wrapped
    // negative.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return json_value_error(v, "i64");
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return json_type_error(v, "i64");
}

Expected<double> read_json_f64(const json& v) {
  if (!v.is_number()) return json_type_error(v, "f64");
  const double d = v.get<double>();
  // A value built in code, unlike one from parse_json_record, can hold NaN or infinity. Integers
  // are accepted too, but above 2^53 they may round: 9007199254740993 reads as 9007199254740992.
  if (!std::isfinite(d)) return json_value_error(v, "a finite f64");
  return d;
}

Expected<JsonObjectReader> JsonObjectReader::open(const json& v, std::string_view expected) {
  if (!v.is_object()) return json_type_error(v, expected);
  return JsonObjectReader(&v);
}

bool JsonObjectReader::is_known(Keys keys, std::string_view key) {
  for (std::string_view k : keys)
    if (k == key) return true;
  return false;
}

CoreError JsonObjectReader::unknown_member(Keys keys, std::string_view key) {
  // Worded apart because name_list gives an empty string for no names, which would leave
  // "expected" dangling.
  if (keys.empty()) return invalid("unknown field `" + std::string(key) + "`, there are no fields");
  return invalid("unknown field `" + std::string(key) + "`, expected " +
                 name_list({keys.begin(), keys.end()}));
}

Expected<const json*> JsonObjectReader::required(std::string_view key) const {
  const auto it = obj_->find(key);
  if (it == obj_->end()) return invalid("missing field `" + std::string(key) + "`");
  // Points into the object, without a copy, so it is valid only while that member lives. A null
  // member counts as present: text() on `{"k":null}` reports "invalid type: unit value, expected a
  // string", not a missing field.
  return &*it;
}

const json* JsonObjectReader::optional(std::string_view key) const {
  const auto it = obj_->find(key);
  if (it == obj_->end() || it->is_null()) return nullptr;
  return &*it;
}

Expected<std::string> JsonObjectReader::text(std::string_view key) const {
  QM_ASSIGN_OR_RETURN(const json* v, required(key));
  return read_json_string(*v);
}

Expected<std::optional<std::string>> JsonObjectReader::optional_text(std::string_view key) const {
  const json* v = optional(key);
  // Success with no value, distinct from a failure: a present member of the wrong type, such as
  // `5` for text, is still an error below.
  if (!v) return std::optional<std::string>();
  QM_ASSIGN_OR_RETURN(std::string s, read_json_string(*v));
  return std::optional<std::string>(std::move(s));
}

Expected<std::uint64_t> JsonObjectReader::unsigned_number(std::string_view key, std::uint64_t max,
                                                          std::string_view expected) const {
  QM_ASSIGN_OR_RETURN(const json* v, required(key));
  return read_json_unsigned(*v, max, expected);
}

Expected<std::optional<std::uint64_t>> JsonObjectReader::optional_unsigned_number(
    std::string_view key, std::uint64_t max, std::string_view expected) const {
  const json* v = optional(key);
  if (!v) return std::optional<std::uint64_t>();
  QM_ASSIGN_OR_RETURN(std::uint64_t n, read_json_unsigned(*v, max, expected));
  return std::optional<std::uint64_t>(n);
}

Expected<std::int64_t> JsonObjectReader::i64(std::string_view key) const {
  QM_ASSIGN_OR_RETURN(const json* v, required(key));
  return read_json_i64(*v);
}

Expected<std::optional<std::int64_t>> JsonObjectReader::optional_i64(std::string_view key) const {
  const json* v = optional(key);
  if (!v) return std::optional<std::int64_t>();
  QM_ASSIGN_OR_RETURN(std::int64_t n, read_json_i64(*v));
  return std::optional<std::int64_t>(n);
}

}  // namespace qm
