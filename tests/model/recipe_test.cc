/*
 * Checks the recipe's way through JSON: serialize_recipe writes it, json_merge_patch changes the
 * JSON, read_recipe turns it back into a struct, and validation then judges the values.
 * apply_recipe_patch runs this whole path, so its errors show which stage refused: invalid_args
 * for the patch's shape or the reader, invalid_recipe for validation. The merge is also tested
 * alone, because its handling of null decides whether a stored override can later clear a value.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/merge_patch.h"
#include "model/quality_goal.h"
#include "model/recipe.h"
#include "model/recipe_patch.h"

namespace qm {
namespace {

using json = nlohmann::json;

TEST(Recipe, DefaultSerialisesSortedWithOptionalsLeftOut) {
  json j = serialize_recipe(Recipe{});
  // The text fixes the defaults as well as the form. Keys come out sorted because nlohmann's json
  // keeps objects in an ordered map, and "document" is empty because its one field is optional and
  // unset.
  EXPECT_EQ(j.dump(),
            R"({"audio":{"format":"keep"},"document":{},)"
            R"("image":{"animated":"keep","format":"keep","metadata":"keep"},)"
            R"("output":{"keepDates":true,"mode":"replace","suffix":"-quill"},)"
            R"("quality":{"mode":"smart"},)"
            R"("video":{"audio":"auto","codec":"auto","format":"keep","hardware":false}})");
  auto back = read_recipe(j);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, Recipe{});
}

TEST(Recipe, FullRecipeRoundTrips) {
  json j = json::parse(R"({
    "quality": {"mode": "custom", "targetBytes": 1000, "value": 80},
    "image": {"format": "heic", "animated": "mp4", "maxEdge": 4000, "metadata": "noLocation"},
    "video": {"format": "audio", "codec": "av1", "maxHeight": 720, "maxFps": 29.97,
              "audio": "remove", "hardware": true},
    "audio": {"format": "wav", "bitrateKbps": 128},
    "document": {"maxDpi": 150},
    "output": {"mode": "folder", "folder": "/x", "suffix": "", "keepDates": false}})");
  auto r = read_recipe(j);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->quality.value, 80.0);
  EXPECT_EQ(r->video.codec, VideoCodecChoice::av1);
  json out = serialize_recipe(*r);
  // The value is held as a double, so the integer 80 that was read is written back as 80.0.
  EXPECT_EQ(out["quality"]["value"].dump(), "80.0");
  EXPECT_EQ(read_recipe(out).value(), *r);
}

// Null is accepted just where a field may be unset, such as quality.value and output.folder. A
// field with a plain type refuses it, and so does a whole section. This concerns the reader alone:
// in a patch, null deletes the member before the reader sees it.
TEST(Recipe, ReaderRefusesNullOutsideOptionalFields) {
  auto r = read_recipe(json::parse(R"({"video":{"hardware":null}})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "invalid type: unit value, expected a boolean");
  auto s = read_recipe(json::parse(R"({"quality":null})"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "invalid type: unit value, expected struct Quality");
  auto t = read_recipe(json::parse(R"({"quality":{"value":null},"output":{"folder":null}})"));
  ASSERT_TRUE(t.ok());
  auto u = read_recipe(json::parse(R"([])"));
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().message, "invalid type: sequence, expected struct Recipe");
}

TEST(Recipe, QualityModeNamesAreCaseSensitive) {
  EXPECT_EQ(quality_mode_from_str("lossless").value(), QualityMode::lossless);
  // The error quotes the name as given and lists the accepted ones in a fixed order, so reordering
  // or adding a mode changes this text.
  auto bad = quality_mode_from_str("Smart");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message,
            "unknown variant `Smart`, expected one of `smart`, `smaller`, `lossless`, `custom`");
}

struct PatchCase {
  const char* patch;
  const char* code;     // "" when accepted
  const char* message;  // expected message, or a member of the result to check when accepted
};

// Empty on purpose: it gives the parameterised test its parameter type.
class ApplyPatch : public ::testing::TestWithParam<PatchCase> {};

TEST_P(ApplyPatch, GivesTheExpectedOutcome) {
  const PatchCase& c = GetParam();
  auto r = apply_recipe_patch(Recipe{}, json::parse(c.patch));
  // An empty code means the patch must be accepted, and the case ends here. The message streamed
  // below is evaluated just on failure, so error() is not called on a good result.
  if (std::string(c.code).empty()) {
    EXPECT_TRUE(r.ok()) << c.patch << ": " << r.error().message;
    return;
  }
  ASSERT_FALSE(r.ok()) << c.patch;
  EXPECT_EQ(error_code_name(r.error().code), c.code) << c.patch;
  EXPECT_EQ(r.error().message, c.message) << c.patch;
}


// Messages starting with "recipe: " come from the reader, which runs before validation. The suffix
// limit counts bytes: 21 three-byte characters and one more byte make 64 and pass, a 65th byte is
// refused. maxEdge must fit 32 bits, so 4294967296, one past the largest value, is a reader error,
// while 0 is readable and fails validation. A relative folder is refused in folder mode but passes
// in beside mode, where "out" is accepted. A null for video.hardware removes the member, so the
// reader fills in the default.
INSTANTIATE_TEST_SUITE_P(
    Table, ApplyPatch,
    ::testing::Values(
        PatchCase{"{}", "", ""},
        PatchCase{"[]", "invalid_args", "a recipe patch must be an object"},
        PatchCase{"\"x\"", "invalid_args", "a recipe patch must be an object"},
        PatchCase{"null", "invalid_args", "a recipe patch must be an object"},
        // validation, in order
        PatchCase{R"({"output":{"mode":"folder"}})", "invalid_recipe",
                  "output.folder is required for folder mode"},
        PatchCase{R"({"output":{"mode":"folder","folder":"out"}})", "invalid_recipe",
                  "output.folder must be an absolute path"},
        PatchCase{R"({"output":{"mode":"folder","folder":""}})", "invalid_recipe",
                  "output.folder must be an absolute path"},
        PatchCase{R"({"output":{"mode":"beside","folder":"out"}})", "", ""},
        PatchCase{R"({"output":{"suffix":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}})",
                  "", ""},
        PatchCase{R"({"output":{"suffix":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}})",
                  "invalid_recipe", "output.suffix must be at most 64 characters without / or :"},
        // 22 three-byte characters: 66 bytes
        PatchCase{R"({"output":{"suffix":"€€€€€€€€€€€€€€€€€€€€€€"}})", "invalid_recipe",
                  "output.suffix must be at most 64 characters without / or :"},
        // 21 three-byte characters and one byte: 64 bytes
        PatchCase{R"({"output":{"suffix":"€€€€€€€€€€€€€€€€€€€€€a"}})", "", ""},
        PatchCase{R"({"output":{"suffix":"€€€€€€€€€€€€€€€€€€€€€ab"}})", "invalid_recipe",
                  "output.suffix must be at most 64 characters without / or :"},
        PatchCase{R"({"output":{"suffix":"a:b"}})", "invalid_recipe",
                  "output.suffix must be at most 64 characters without / or :"},
        PatchCase{R"({"output":{"suffix":"a\u0000b"}})", "invalid_recipe",
                  "output.suffix must be at most 64 characters without / or :"},
        PatchCase{R"({"output":{"suffix":""}})", "", ""},
        PatchCase{R"({"quality":{"targetBytes":0}})", "invalid_recipe",
                  "quality.targetBytes must be positive"},
        PatchCase{R"({"quality":{"targetBytes":-1}})", "invalid_args",
                  "recipe: invalid value: integer `-1`, expected u64"},
        PatchCase{R"({"quality":{"targetBytes":1.5}})", "invalid_args",
                  "recipe: invalid type: floating point `1.5`, expected u64"},
        PatchCase{R"({"quality":{"value":0}})", "", ""},
        PatchCase{R"({"quality":{"value":100}})", "", ""},
        PatchCase{R"({"quality":{"value":100.5}})", "invalid_recipe",
                  "quality.value must be between 0 and 100"},
        PatchCase{R"({"quality":{"value":-1}})", "invalid_recipe",
                  "quality.value must be between 0 and 100"},
        PatchCase{R"({"image":{"maxEdge":0}})", "invalid_recipe", "size limits must be positive"},
        PatchCase{R"({"audio":{"bitrateKbps":0}})", "invalid_recipe",
                  "size limits must be positive"},
        PatchCase{R"({"image":{"maxEdge":4294967296}})", "invalid_args",
                  "recipe: invalid value: integer `4294967296`, expected u32"},
        PatchCase{R"({"image":{"maxEdge":7.0}})", "invalid_args",
                  "recipe: invalid type: floating point `7.0`, expected u32"},
        PatchCase{R"({"video":{"maxFps":0}})", "invalid_recipe", "video.maxFps must be positive"},
        PatchCase{R"({"video":{"maxFps":-2}})", "invalid_recipe", "video.maxFps must be positive"},
        PatchCase{R"({"video":{"maxFps":0.5}})", "", ""},
        // reader messages and their name lists
        PatchCase{R"({"quality":{"format":"jpeg"}})", "invalid_args",
                  "recipe: unknown field `format`, expected one of `mode`, `targetBytes`, `value`"},
        PatchCase{R"({"document":{"dpi":1}})", "invalid_args",
                  "recipe: unknown field `dpi`, expected `maxDpi`"},
        PatchCase{R"({"image":{"format":"JPEG"}})", "invalid_args",
                  "recipe: unknown variant `JPEG`, expected one of `keep`, `jpeg`, `png`, "
                  "`webp`, `avif`, `heic`"},
        PatchCase{R"({"image":{"animated":"gif"}})", "invalid_args",
                  "recipe: unknown variant `gif`, expected `keep` or `mp4`"},
        PatchCase{R"({"image":{"format":5}})", "invalid_args",
                  "recipe: invalid type: integer `5`, expected string or map"},
        PatchCase{R"({"quality":"smart"})", "invalid_args",
                  "recipe: invalid type: string \"smart\", expected struct Quality"},
        PatchCase{R"({"video":{"hardware":null}})", "", ""},
        PatchCase{R"({"extra":{}})", "invalid_args",
                  "recipe: unknown field `extra`, expected one of `quality`, `image`, `video`, "
                  "`audio`, `document`, `output`"},
        // precedence: image before video; reader before validation; check 3 before check 6
        PatchCase{R"({"video":{"codec":"x"},"image":{"metadata":"y"}})", "invalid_args",
                  "recipe: unknown variant `y`, expected one of `keep`, `noLocation`, `strip`"},
        PatchCase{R"({"quality":{"targetBytes":0},"video":{"codec":"x"}})", "invalid_args",
                  "recipe: unknown variant `x`, expected one of `auto`, `h264`, `hevc`, `av1`"},
        PatchCase{R"({"image":{"maxEdge":0},"output":{"suffix":"a/b"}})", "invalid_recipe",
                  "output.suffix must be at most 64 characters without / or :"},
        // a new object's null member survives the merge and reaches the reader
        PatchCase{R"({"output":{"folder":{"a":null}}})", "invalid_args",
                  "recipe: invalid type: map, expected a string"}));

// A null removes the member from the serialised base, and the reader then supplies the default,
// for a single field as well as for the whole quality section. So null means "back to the
// default", not "as the base has it".
TEST(ApplyRecipePatch, NullsRestoreDefaultsAndTheBaseStaysUnchanged) {
  Recipe base;
  base.quality = Quality{QualityMode::custom, 5000, 42.0};
  base.output.suffix = "-small";
  base.output.keep_dates = false;
  base.video.codec = VideoCodecChoice::hevc;
  // Kept to show that the patch works on a copy and leaves its argument alone.
  const Recipe copy = base;

  auto r = apply_recipe_patch(
      base, json::parse(R"({"quality":null,"output":{"suffix":null,"keepDates":null},
                            "video":{"codec":null}})"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->quality, Quality{});
  EXPECT_EQ(r->output.suffix, "-quill");
  EXPECT_TRUE(r->output.keep_dates);
  EXPECT_EQ(r->video.codec, VideoCodecChoice::automatic);
  EXPECT_EQ(base, copy);

  // An empty patch must give back an equal recipe, so the trip through JSON may not lose or alter
  // a field.
  auto same = apply_recipe_patch(base, json::object());
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, base);
}

// Differs from RFC 7396, which drops nulls inside newly added objects; here they stay.
TEST(MergePatch, NullsInsideNewObjectsAreKept) {
  struct Case {
    const char* target;
    const char* patch;
    const char* result;
  };
  // A null deletes when the target already holds an object at that level, even if the member is
  // absent: "d" vanishes without trace. Where the target has no object, the patch value is taken
  // whole, nulls included: "e" keeps its "f":null, and 5 is replaced by an object with a null
  // value. Arrays are replaced, not joined: [1,2] with [3] gives [3].
  const Case cases[] = {
      {R"({})", R"({"quality":{"value":null}})", R"({"quality":{"value":null}})"},
      {R"({"quality":5})", R"({"quality":{"value":null,"mode":"x"}})",
       R"({"quality":{"mode":"x","value":null}})"},
      {R"({"quality":{"value":3,"mode":"x"}})", R"({"quality":{"value":null}})",
       R"({"quality":{"mode":"x"}})"},
      {R"({"a":[1,2],"b":1})", R"({"a":[3],"b":null,"c":"t"})", R"({"a":[3],"c":"t"})"},
      {R"({"a":{"b":{"c":1}}})", R"({"a":{"b":{"d":null,"e":{"f":null}}}})",
       R"({"a":{"b":{"c":1,"e":{"f":null}}}})"},
      {R"([1])", R"({"a":null})", R"({"a":null})"},
      {R"({"a":1})", R"([2])", R"([2])"},
      {R"({"a":1})", R"(null)", R"(null)"},
  };
  for (const Case& c : cases) {
    json t = json::parse(c.target);
    json_merge_patch(t, json::parse(c.patch));
    EXPECT_EQ(t, json::parse(c.result)) << c.target << " + " << c.patch;
  }
}

// This is why the merge keeps nulls. The override starts empty, so its null has nothing to delete
// yet and must be stored. Applied to the list's recipe later, it removes the 70; had the first
// merge dropped it, the 70 would remain.
TEST(MergePatch, StoredOverrideNullLaterDeletesTheListValue) {
  json override_patch = json::object();
  json_merge_patch(override_patch, json::parse(R"({"quality":{"value":null}})"));
  Recipe list;
  list.quality.value = 70.0;
  auto effective = apply_recipe_patch(list, override_patch);
  ASSERT_TRUE(effective.ok());
  EXPECT_FALSE(effective->quality.value.has_value());
}

// The custom value counts just in custom mode, with no byte target and a value present; it is then
// clamped to 30 to 100.
TEST(QualityTargetScore, FollowsTheModeAndTheCustomValue) {
  struct Case {
    Quality q;
    double want;
  };
  // Smart ignores its value of 10 and gives 85. Custom turns 20 into 30 and 120 into 100, but
  // falls back to the smart score of 85 when a byte target is set, even with a value of 95, or
  // when no value is given.
  const Case cases[] = {
      {{QualityMode::smart, {}, 10.0}, 85.0},
      {{QualityMode::smaller, {}, {}}, 75.0},
      {{QualityMode::lossless, {}, {}}, 100.0},
      {{QualityMode::custom, {}, 20.0}, 30.0},
      {{QualityMode::custom, {}, 95.0}, 95.0},
      {{QualityMode::custom, {}, 120.0}, 100.0},
      {{QualityMode::custom, 1000u, 95.0}, 85.0},
      {{QualityMode::custom, {}, {}}, 85.0},
  };
  for (const Case& c : cases) EXPECT_EQ(quality_target_score(c.q, 85.0, 75.0), c.want);
}

}  // namespace
}  // namespace qm
