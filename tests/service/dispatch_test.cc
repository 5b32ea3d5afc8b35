/*
 * Checks the path from an operation name and JSON arguments to a result or an exact error. The
 * fixture builds a core for each test and sends calls through dispatch, while the DispatchArgs
 * tests call the argument readers directly to see the values they return. Error texts are compared
 * word for word, so rewording a message means changing the tables here too. The last part covers
 * the nesting limit of 64 levels, first in the two depth checks for text and for parsed values and
 * then through dispatch.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quillmark/core.h"
#include "service/core.h"
#include "service/dispatch_args.h"
#include "base/json_depth.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using json = nlohmann::json;

// gtest makes a new fixture object for each test, so a recipe changed in one test does not reach
// the next.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto core = core_new(CoreSetup{(dir_ / "data").string(), (dir_ / "cache").string(), {}, {}, {}});
    // A fatal failure in SetUp keeps the test body from running, so no test uses an empty core_.
    ASSERT_TRUE(core.ok()) << core.error().message;
    core_ = std::move(core).value();
  }

  Expected<json> call(std::string_view op, const char* args) {
    // The text must be valid JSON, as json::parse throws otherwise; a call without arguments
    // passes "null".
    return dispatch(core_, op, json::parse(args));
  }

  // Declared before core_ so that it is destroyed after it: the folders outlast this handle to the
  // core that uses them.
  test::TempDir dir_;
  SharedCore core_;
};

struct ArgsCase {
  const char* op;
  const char* args;
  const char* message;  // the invalid_args message, or "" when the arguments read
};

// Arguments may come as an object, by field name, or as an array, by position. Null counts as no
// fields at all, which is an error only where a field is required. An unknown field is reported
// ahead of a missing one: {"key":"a"} names key, not the absent id.
TEST_F(Dispatch, ArgumentRecordsGiveTheReaderTexts) {
  // A u32 takes 4294967295 but not 4294967296, and 7.0 is refused for its type although it is
  // whole. For overrideSet a null patch counts as given, while leaving patch out is an error. The
  // limit of lightLimitSet may be absent from an object but needs its place in an array, so {}
  // reads and [] does not.
  const ArgsCase cases[] = {
      // null arguments for operations with a required field
      {"itemsAdd", "null", "missing field `paths`"},
      {"itemsRemove", "null", "missing field `ids`"},
      {"redo", "null", "missing field `ids`"},
      {"restore", "null", "missing field `ids`"},
      {"overrideSet", "null", "missing field `ids`"},
      {"previewEncode", "null", "missing field `id`"},
      {"itemsList", "null", ""},
      {"start", "null", ""},
      {"housekeeping", "null", ""},
      {"lightLimitSet", "null", ""},
      // unknown fields
      {"itemsList", R"({"x":1})", "unknown field `x`, there are no fields"},
      {"itemsList", "[]", ""},
      {"housekeeping", R"({"keep":1})", "unknown field `keep`, expected `days`"},
      {"overrideSet", R"({"ids":[],"patch":1,"z":0})",
       "unknown field `z`, expected `ids` or `patch`"},
      {"previewEncode", R"({"key":"a"})", "unknown field `key`, expected `id` or `patch`"},
      // field types and values
      {"itemsRemove", R"({"ids":5})", "invalid type: integer `5`, expected a sequence"},
      {"itemsRemove", R"({"ids":["a",true]})", "invalid type: boolean `true`, expected a string"},
      {"itemsAdd", R"({"paths":null})", "invalid type: unit value, expected a sequence"},
      {"housekeeping", R"({"days":-1})", "invalid value: integer `-1`, expected u32"},
      {"housekeeping", R"({"days":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"housekeeping", R"({"days":4294967295})", ""},
      {"housekeeping", R"({"days":7.0})", "invalid type: floating point `7.0`, expected u32"},
      {"previewEncode", R"({"id":3,"patch":{}})", "invalid type: integer `3`, expected a string"},
      {"itemsList", R"("x")", "invalid type: string \"x\", expected struct NoArgs"},
      {"itemsAdd", "true", "invalid type: boolean `true`, expected struct PathsArgs"},
      {"plans", "3", "invalid type: integer `3`, expected struct OptIdsArgs"},
      // lightLimitSet
      {"lightLimitSet", "[]", "invalid length 0, expected struct LightLimitArgs with 1 element"},
      {"lightLimitSet", R"({"limit":4.5})",
       "invalid type: floating point `4.5`, expected u32"},
      {"lightLimitSet", "{}", ""},
      {"lightLimitSet", R"({"limit":null})", ""},
      {"lightLimitSet", "[8]", ""},
      // array forms
      {"overrideSet", R"([["a"]])", "invalid length 1, expected struct OverrideArgs with 2 elements"},
      {"overrideSet", R"([["a"],null])", ""},
      {"overrideSet", R"([["a"],{},3])", "invalid length 3, expected fewer elements in array"},
      {"overrideSet", R"({"ids":["a"]})", "missing field `patch`"},
      {"overrideSet", R"({"ids":["a"],"patch":null})", ""},
      {"itemsAdd", "[]", "invalid length 0, expected struct PathsArgs with 1 element"},
      {"itemsAdd", R"([["/a"]])", ""},
      {"itemsRemove", R"([[], []])", "invalid length 2, expected fewer elements in array"},
      {"previewEncode", R"(["i1"])", "invalid length 1, expected struct PreviewArgs with 2 elements"},
      {"itemsList", "[1]", "invalid length 1, expected fewer elements in array"},
      {"housekeeping", "[]", ""},
      {"plans", "[null, 1]", "invalid length 2, expected fewer elements in array"},
  };
  for (const ArgsCase& c : cases) {
    auto r = call(c.op, c.args);
    // An empty message says only that the arguments were read. The operation may still fail for
    // another reason, so any error code other than invalid_args passes.
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(r.ok() || r.error().code != ErrorCode::invalid_args)
          << c.op << " " << c.args << ": " << r.error().message;
    } else {
      // Fatal, because the next lines read the error, which exists only on failure.
      ASSERT_FALSE(r.ok()) << c.op << " " << c.args;
      EXPECT_EQ(r.error().code, ErrorCode::invalid_args) << c.op << " " << c.args;
      EXPECT_EQ(r.error().message, c.message) << c.op << " " << c.args;
    }
  }
}

// An absent list and an empty list are different requests: {}, [], [null] and a null ids leave the
// value unset, while {"ids":[]} gives a list of no items. Merging the two would turn a request for
// nothing into one for everything.
TEST(DispatchArgs, StartIdsNullEmptyAndListForms) {
  struct Case {
    const char* args;
    bool all;
    std::size_t count;
  };
  const Case cases[] = {
      {R"({"ids":null})", true, 0}, {"{}", true, 0},          {"[]", true, 0},
      {"[null]", true, 0},          {R"({"ids":[]})", false, 0}, {R"([["a","b"]])", false, 2},
  };
  for (const Case& c : cases) {
    auto r = read_opt_ids_args(json::parse(c.args));
    ASSERT_TRUE(r.ok()) << c.args << ": " << r.error().message;
    EXPECT_EQ(!r->ids.has_value(), c.all) << c.args;
    // The count has meaning only when a list is present.
    if (r->ids) {
      EXPECT_EQ(r->ids->size(), c.count) << c.args;
    }
  }
}

TEST(DispatchArgs, RecordsCarryTheirValues) {
  // By position, the first element is ids and the second is patch. The patch is kept as raw JSON,
  // so the null inside it has to survive the reading.
  auto o = read_override_args(json::parse(R"([["a","b"],{"quality":null}])"));
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(o->patch, json::parse(R"({"quality":null})"));
  // The place in the array is filled, but null leaves the limit unset.
  auto l = read_light_limit_args(json::parse("[null]"));
  ASSERT_TRUE(l.ok());
  EXPECT_FALSE(l->limit.has_value());
  auto h = read_housekeeping_args(json::parse(R"({"days":30})"));
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->days, 30u);
  // Values built in code are signed integers; only their range decides.
  auto built = read_light_limit_args(json{{"limit", 8}});
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(built->limit, 8u);
  auto negative = read_light_limit_args(json{{"limit", -1}});
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error().message, "invalid value: integer `-1`, expected u32");
}

// Names match by exact case, so itemsadd and RecipeGet are unknown. The name is quoted as a JSON
// string: quote, backslash and newline come out escaped. The byte ff is not valid UTF-8 and turns
// into the replacement character, bytes ef bf bd, which keeps the message valid text.
TEST_F(Dispatch, UnknownNamesAreQuoted) {
  struct Case {
    std::string op;
    const char* message;
  };
  const Case cases[] = {
      {"fooBar", "unknown method \"fooBar\""},
      {"itemsadd", "unknown method \"itemsadd\""},
      {"RecipeGet", "unknown method \"RecipeGet\""},
      {"a\"b\\c\n", "unknown method \"a\\\"b\\\\c\\n\""},
      {"", "unknown method \"\""},
      {std::string("x\xff"), "unknown method \"x\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    // Arguments are not read for an unknown name.
    auto r = dispatch(core_, c.op, json::parse("5"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, ErrorCode::unknown_method);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST_F(Dispatch, RecipeGetAndSet) {
  auto got = call("recipeGet", "null");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)["output"]["suffix"], "-quill");

  auto set = call("recipeSet", R"({"quality":{"mode":"lossless"}})");
  ASSERT_TRUE(set.ok()) << set.error().message;
  EXPECT_EQ((*set)["recipe"]["quality"]["mode"], "lossless");
  // No items were added, so there is nothing to plan.
  EXPECT_EQ((*set)["plans"], json::array());

  // A null argument value is the empty patch.
  auto empty = call("recipeSet", "null");
  ASSERT_TRUE(empty.ok());
  // The empty patch changes nothing and still returns the whole recipe.
  EXPECT_EQ((*empty)["recipe"], (*set)["recipe"]);

  // Folder mode without a folder is refused, as no earlier patch has set one.
  auto bad = call("recipeSet", R"({"output":{"mode":"folder"}})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), (CoreError{ErrorCode::invalid_recipe, "output.folder is required for folder mode"}));
  // Unlike the argument records above, a recipe patch has no array form.
  auto arr = call("recipeSet", "[]");
  ASSERT_FALSE(arr.ok());
  EXPECT_EQ(arr.error().message, "a recipe patch must be an object");
  // After two refused patches, the quality set by the accepted one still stands.
  EXPECT_EQ((*call("recipeGet", "{}"))["quality"]["mode"], "lossless");
}

TEST_F(Dispatch, RecipeSetInFolderModeAllowsTheFolder) {
  const std::string out = (dir_ / "out").string();
  json patch = {{"output", {{"mode", "folder"}, {"folder", out}}}};
  auto r = dispatch(core_, "recipeSet", patch);
  ASSERT_TRUE(r.ok()) << r.error().message;
  // The allowed roots hold resolved paths, so the folder is resolved before it is compared.
  auto resolved = resolve_path(out);
  ASSERT_TRUE(resolved.ok());
  bool allowed = false;
  // The core has other roots as well, so the folder is looked for among them all and not at a
  // fixed place.
  for (const auto& root : core_->roots->snapshot()) allowed = allowed || root == *resolved;
  EXPECT_TRUE(allowed);
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// Gives depth opening brackets and as many closing ones: nested(3) is "[[[]]]".
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Nested arrays holding `depth` levels, built without recursion in the test either.
json nested_value(int depth) {
  // The innermost array is already one level, so the loop adds depth - 1 more: for 3 it wraps
  // twice.
  json v = json::array();
  for (int i = 1; i < depth; ++i) {
    json outer = json::array();
    // Moving keeps each step cheap. A copy would walk through all the levels built so far, again
    // on every turn.
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

TEST(JsonDepth, TextScanCountsOnlyStructure) {
  // The limit itself is allowed: 64 levels pass and 65 do not.
  EXPECT_TRUE(json_text_depth_within(nested(64), 64));
  EXPECT_FALSE(json_text_depth_within(nested(65), 64));
  // The brackets are never closed, yet the scan refuses the text; it does not need valid JSON to
  // count.
  EXPECT_FALSE(json_text_depth_within(std::string(10000, '['), 64));
  // brackets inside strings, escaped quotes included, are text
  EXPECT_TRUE(json_text_depth_within(R"({"a":"[[[[\"[[[["})", 1));
  // Surplus closing brackets must not upset the count, which reached only 1.
  EXPECT_TRUE(json_text_depth_within("[1]]]]]]", 1));
  // A plain number has no nesting, so it fits even a limit of 0.
  EXPECT_TRUE(json_depth_within(json(5), 0));
  EXPECT_TRUE(json_depth_within(nested_value(64), 64));
  EXPECT_FALSE(json_depth_within(nested_value(65), 64));
  // Objects count like arrays: the outer object, the array and the inner object make 3, and 3 + 63
  // = 66 is over 64.
  EXPECT_FALSE(json_depth_within(json{{"a", {1, {{"b", nested_value(63)}}}}}, 64));
}

// Copying a json value goes one call deeper for each level, so a copy of 100000 levels could
// exhaust the stack. Dispatch therefore has to measure the depth first, whichever operation is
// named.
TEST_F(Dispatch, DeepArgumentsAreRefusedBeforeAnyCopy) {
  const CoreError too_deep = nested_too_deep_error();
  for (const char* op : {"recipeSet", "overrideSet", "previewEncode", "itemsAdd"}) {
    auto deep = dispatch(core_, op, nested_value(100000));
    ASSERT_FALSE(deep.ok()) << op;
    EXPECT_EQ(deep.error(), too_deep) << op;
  }
  // 64 levels reach the operation's own reader
  auto at_limit = dispatch(core_, "recipeSet", json{{"patch", nested_value(63)}});
  // The object around the arrays is a level too, so 1 + 63 = 64 is within the limit. The call
  // still fails, but with a different error.
  ASSERT_FALSE(at_limit.ok());
  EXPECT_NE(at_limit.error(), too_deep);
  // One level more gives 1 + 64 = 65, and the depth check refuses it.
  auto over = dispatch(core_, "recipeSet", json{{"patch", nested_value(64)}});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), too_deep);
}

}  // namespace
}  // namespace qm
