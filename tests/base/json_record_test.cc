/*
 * Checks the path from JSON text to typed values. parse_json_record accepts one complete value or
 * refuses the text, the read_json functions then check a value's type and range, and
 * JsonObjectReader applies such checks to an object's members by name. Much of the checking is on
 * exact message wording, so a reworded error breaks these tests.
 */
#include "base/json_record.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qm {
namespace {

using json = nlohmann::json;
using namespace std::string_literals;

// {"a":{"a":...1...}} with `depth` objects.
std::string nested_objects(int depth) {
  // Depth 2 gives {"a":{"a":1}}. The innermost number adds no level, so nested_objects(64) sits
  // exactly on the limit.
  std::string text;
  for (int i = 0; i < depth; ++i) text += "{\"a\":";
  return text + "1" + std::string(static_cast<std::size_t>(depth), '}');
}

TEST(ParseJsonRecord, AcceptsWholeValuesOnly) {
  struct Case {
    std::string text;
    const char* message;  // null: accepted; "": refused with any message; else the exact message
  };
  // Arrays and objects share the limit of 64 levels. The s suffix keeps the bytes after an
  // embedded NUL, which a plain C string would lose. {"a":1} fills offsets 0 to 6, so the NUL is
  // at 7. Numbers too large for a double, such as 1e999, are refused instead of becoming infinity.
  const Case cases[] = {
      {R"({"a":1,"b":[1,2,{"c":null}]})", nullptr},
      {" \t\r\n[1, 2.5, -3, \"x\", true, null] \n", nullptr},
      {R"({"a":{"x":1},"b":{"x":2}})", nullptr},  // one name in two objects
      {"7", nullptr},
      {std::string(64, '[') + std::string(64, ']'), nullptr},
      {std::string(65, '[') + std::string(65, ']'), "value nested deeper than 64 levels"},
      {nested_objects(64), nullptr},
      {nested_objects(65), "value nested deeper than 64 levels"},
      // duplicates at every depth
      {R"({"a":1,"a":1})", "duplicate field `a`"},
      {R"({"a":{"b":1,"c":2,"b":3}})", "duplicate field `b`"},
      {R"([{"x":[{"k":1,"k":2}]}])", "duplicate field `k`"},
      // what follows the value
      {"{\"a\":1}\0junk"s, "invalid byte NUL at offset 7"},
      {"{\"a\":1}\0"s, "invalid byte NUL at offset 7"},
      {"{\"a\":\"x\0y\"}"s, "invalid byte NUL at offset 7"},
      {R"({"a":1} x)", ""},
      {R"({"a":1}{})", ""},
      {R"({"a":1},)", ""},
      {"\xEF\xBB\xBF{}", "invalid byte-order mark at offset 0"},
      // malformed
      {"", ""},
      {"   ", ""},
      {"{\"a\":1", ""},
      {"{'a':1}", ""},
      {"[1,]", ""},
      {"NaN", ""},
      {"Infinity", ""},
      {"1e999", ""},
      {"-1e400", ""},
      {"/* c */ 1", ""},
  };
  for (const Case& c : cases) {
    // Dumping the text as a JSON string makes NULs visible in the trace, and the replace handler
    // keeps invalid UTF-8 from throwing.
    SCOPED_TRACE(json(c.text).dump(-1, ' ', false, json::error_handler_t::replace));
    auto v = parse_json_record(c.text);
    if (!c.message) {
      EXPECT_TRUE(v.ok()) << v.error().message;
      continue;
    }
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().code, ErrorCode::invalid_args);
    // An empty expected message means the wording is left open, so only the refusal and its code
    // are checked.
    if (*c.message) {
      EXPECT_EQ(v.error().message, c.message);
    }
  }
}

// An integer outside the range is an invalid value; another kind of JSON value is an invalid type.
// A number written with a point or exponent is floating point even when whole, so 7.0 is no u32.
// The reverse is allowed: 3 reads as f64.
TEST(ReadJsonValue, TypesAndRanges) {
  struct Case {
    const char* text;
    const char* as;       // u32, u64, i64, f64, string, bool
    const char* message;  // null: accepted
  };
  // 18446744073709551616 is one more than a u64 can hold, so the parser stores it as floating
  // point and the error is about type, not range.
  const Case cases[] = {
      {"0", "u32", nullptr},
      {"4294967295", "u32", nullptr},
      {"4294967296", "u32", "invalid value: integer `4294967296`, expected u32"},
      {"-1", "u32", "invalid value: integer `-1`, expected u32"},
      {"7.0", "u32", "invalid type: floating point `7.0`, expected u32"},
      {"1e3", "u32", "invalid type: floating point `1000.0`, expected u32"},
      {"\"5\"", "u32", "invalid type: string \"5\", expected u32"},
      {"18446744073709551615", "u64", nullptr},
      {"18446744073709551616", "u64", "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {"-9223372036854775808", "i64", nullptr},
      {"9223372036854775807", "i64", nullptr},
      {"9223372036854775808", "i64", "invalid value: integer `9223372036854775808`, expected i64"},
      {"1.5", "i64", "invalid type: floating point `1.5`, expected i64"},
      {"-2.5e-3", "f64", nullptr},
      {"3", "f64", nullptr},
      {"null", "f64", "invalid type: unit value, expected f64"},
      {"\"x\"", "string", nullptr},
      {"[]", "string", "invalid type: sequence, expected a string"},
      {"true", "bool", nullptr},
      {"0", "bool", "invalid type: integer `0`, expected a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " as " + c.as);
    auto v = parse_json_record(c.text);
    ASSERT_TRUE(v.ok());
    const std::string_view as = c.as;
    // A default Status is a success. QM_TRY returns from the function around it on failure, so
    // each read runs in its own lambda, which hands the error to got instead of leaving the test.
    Status got;
    if (as == "u32") got = [&]() -> Status { QM_TRY(read_json_uint<std::uint32_t>(*v, "u32")); return {}; }();
    if (as == "u64") got = [&]() -> Status { QM_TRY(read_json_uint<std::uint64_t>(*v, "u64")); return {}; }();
    if (as == "i64") got = [&]() -> Status { QM_TRY(read_json_i64(*v)); return {}; }();
    if (as == "f64") got = [&]() -> Status { QM_TRY(read_json_f64(*v)); return {}; }();
    if (as == "string") got = [&]() -> Status { QM_TRY(read_json_string(*v)); return {}; }();
    if (as == "bool") got = [&]() -> Status { QM_TRY(read_json_bool(*v)); return {}; }();
    if (!c.message) {
      EXPECT_TRUE(got.ok()) << got.error().message;
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, c.message);
    }
  }
  // A value built in code can hold what no text can: it is still refused.
  EXPECT_FALSE(read_json_f64(json(std::numeric_limits<double>::infinity())).ok());
  // The parser stores 12 as unsigned, while code may store it as signed. Both must read as
  // unsigned when not negative.
  EXPECT_EQ(read_json_uint<std::uint32_t>(json(std::int64_t{12}), "u32").value(), 12u);
}

TEST(JsonObjectReader, MembersRequiredOptionalAndUnknown) {
  auto v = parse_json_record(
      R"({"name":"a","size":5,"gone":null,"when":-4,"note":"n","nested":{"name":1}})");
  ASSERT_TRUE(v.ok());
  auto r = JsonObjectReader::open(*v, "struct Thing");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text("name").value(), "a");
  // The limit is the number passed in; the type name only fills the message. So 5 passes under 10
  // and fails under 4.
  EXPECT_EQ(r->unsigned_number("size", 10, "u8").value(), 5u);
  EXPECT_EQ(r->unsigned_number("size", 4, "tiny").error().message,
            "invalid value: integer `5`, expected tiny");
  EXPECT_EQ(r->i64("when").value(), -4);
  // A null member and an absent one both read as no value.
  EXPECT_FALSE(r->optional_text("gone").value().has_value());
  EXPECT_FALSE(r->optional_i64("absent").value().has_value());
  EXPECT_EQ(r->optional_text("note").value(), std::optional<std::string>("n"));
  EXPECT_EQ(r->text("missing").error().message, "missing field `missing`");
  EXPECT_EQ(r->text("size").error().message, "invalid type: integer `5`, expected a string");
  // Optional excuses only absence and null. A member that is present must still be valid, so -4 is
  // an error.
  EXPECT_EQ(r->optional_unsigned_number("when", 9, "u64").error().message,
            "invalid value: integer `-4`, expected u64");

  constexpr std::string_view all[] = {"gone", "name", "nested", "note", "size", "when"};
  constexpr std::string_view two[] = {"name", "size"};
  auto accept = [](const std::string&, const json&) { return Status{}; };
  EXPECT_TRUE(r->each(all, accept).ok());
  // The first unknown name in key order is reported, hence gone and not nested. The allowed names
  // are listed in the message, and an empty list has wording of its own.
  EXPECT_EQ(r->each(two, accept).error().message,
            "unknown field `gone`, expected `name` or `size`");
  EXPECT_EQ(r->each({}, accept).error().message, "unknown field `gone`, there are no fields");

  // Members are visited in key order; the first problem in that order is reported.
  std::vector<std::string> seen;
  // An error from the callback ends the walk. size is recorded before its check fails, and when,
  // the next key, is never visited.
  Status walked = r->each(all, [&](const std::string& key, const json& value) -> Status {
    seen.push_back(key);
    if (key == "size") return read_json_string(value).ok() ? Status{} : json_type_error(value, "a string");
    return {};
  });
  EXPECT_EQ(walked.error().message, "invalid type: integer `5`, expected a string");
  EXPECT_EQ(seen, (std::vector<std::string>{"gone", "name", "nested", "note", "size"}));

  // Opening anything but an object fails at once, with the caller's own description as the
  // expected type.
  EXPECT_EQ(JsonObjectReader::open(json::array(), "struct Thing").error().message,
            "invalid type: sequence, expected struct Thing");
}

}  // namespace
}  // namespace qm
