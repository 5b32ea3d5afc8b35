/*
 * Checks the planner, which turns an item and a recipe into a Plan: an action, a target format and
 * an output path, or a skip reason. The decisions come from a JSON table: case_item builds the
 * item, apply_recipe_patch the recipe, and the plan is compared in its JSON form. The other tests
 * cover what the table leaves out: the questions put to the taken test, the exact JSON text and
 * the choice of extension.
 */
#include "model/plan.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/item_fixtures.h"
#include "model/recipe_patch.h"

namespace qm {
namespace {

using test::make_item;
using F = FileFormat;

// The table just says whether a marker is set, so its cases share these values.
const Marker kMarker{"smart", 90.0, "0.1.0", "2026-01-01T00:00:00Z"};

using S = SkipReason;

// The item a case of tests/fixtures/plan_cases.json describes: a path, its format, the probed
// facts under "info", "unsupported" with a reason, "marker" when a done-marker is set.
Item case_item(const nlohmann::json& c) {
  // EXPECT rather than ASSERT, because ASSERT macros need a function returning void. A bad name is
  // recorded as a failure and building goes on with a fallback value.
  const auto format = format_from_name(c.at("format").get<std::string>());
  EXPECT_TRUE(format.has_value()) << c.at("format");
  Item item = make_item(c.at("path").get<std::string>(), format.value_or(F::unknown));
  if (c.contains("unsupported")) {
    const auto reason = unsupported_reason_from_name(c.at("unsupported").get<std::string>());
    EXPECT_TRUE(reason.has_value()) << c.at("unsupported");
    item.refuse(reason.value_or(UnsupportedReason::unknownFormat));
  }
  if (c.value("marker", false)) item.marker = kMarker;
  MediaInfo& info = item.info;
  // Kept in a named variable because items() refers to the object it walks; a temporary would be
  // gone before the loop body ran.
  const nlohmann::json facts = c.value("info", nlohmann::json::object());
  for (const auto& [key, value] : facts.items()) {
    if (key == "animated") info.animated = value.get<bool>();
    else if (key == "hasAlpha") info.has_alpha = value.get<bool>();
    else if (key == "hasAudio") info.has_audio = value.get<bool>();
    else if (key == "encrypted") info.encrypted = value.get<bool>();
    else if (key == "signed") info.is_signed = value.get<bool>();
    else if (key == "codec") info.codec = value.get<std::string>();
    else if (key == "audioCodec") info.audio_codec = value.get<std::string>();
    else if (key == "hdr") {
      // Finds the kind by comparing names, so a name that matches none of the four leaves hdr
      // unset and fails the check below.
      for (auto kind : {HdrKind::gainmap, HdrKind::hlg, HdrKind::pq, HdrKind::dolbyVision})
        if (hdr_name(kind) == value.get<std::string>()) info.hdr = kind;
      EXPECT_TRUE(info.hdr.has_value()) << value;
    } else {
      // A misspelt key must fail, or the case would silently test less than it says.
      ADD_FAILURE() << "unknown info field " << key;
    }
  }
  return item;
}

// The table the front end's fake planner runs too: each case's item and recipe patch, planned
// with nothing else taken, gives exactly the case's plan.
TEST(PlanItem, DecisionTable) {
  std::ifstream in(std::filesystem::path(QM_SOURCE_DIR) / "tests/fixtures/plan_cases.json");
  ASSERT_TRUE(in) << "tests/fixtures/plan_cases.json";
  const auto cases = nlohmann::json::parse(in);
  ASSERT_TRUE(cases.is_array());
  // An empty table would pass the loop without checking anything.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    const Item item = case_item(c);
    const auto recipe = apply_recipe_patch(Recipe{}, c.value("recipe", nlohmann::json::object()));
    ASSERT_TRUE(recipe.ok()) << c.value("recipe", nlohmann::json::object());
    nlohmann::json expected = c.at("plan");
    // The id make_item gives when none is passed; it is filled in here for the whole table.
    expected["id"] = "i0";
    EXPECT_EQ(plan_to_json(plan_item(item, *recipe, nullptr, c.value("forced", false))), expected);
  }
}

TEST(PlanItem, OutputPathAndTakenTest) {
  Item item = make_item("/p/photo.png", F::png);
  Recipe recipe;
  recipe.image.format = ImageFormatChoice::jpeg;
  std::vector<std::string> asked;
  const TakenTest taken = [&](const std::filesystem::path& p) {
    asked.push_back(p.string());
    return p == "/p/photo.jpg";
  };
  Plan plan = plan_item(item, recipe, taken, false);
  EXPECT_EQ(plan.output_path, "/p/photo 2.jpg");
  // The first candidate is taken and the second is free, so asking stops after two. Both the order
  // and the number of questions are fixed here.
  EXPECT_EQ(asked, (std::vector<std::string>{"/p/photo.jpg", "/p/photo 2.jpg"}));

  // Same-format replace: the own path, the taken test is not asked.
  asked.clear();
  recipe.image.format = ImageFormatChoice::keep;
  plan = plan_item(item, recipe, taken, false);
  EXPECT_EQ(plan.output_path, "/p/photo.png");
  EXPECT_TRUE(asked.empty());

  // Beside with an empty suffix: the own path counts as taken.
  recipe.output.mode = OutputMode::beside;
  // The first candidate is now /p/photo.png itself. It is passed over even with a null taken test,
  // so beside mode does not write over its source.
  recipe.output.suffix = "";
  plan = plan_item(item, recipe, nullptr, false);
  EXPECT_EQ(plan.output_path, "/p/photo 2.png");

  // Naming failure: a plan without output path, otherwise complete.
  recipe.output.mode = OutputMode::folder;
  // Folder mode with no folder set cannot be named. plan_item returns a Plan and no error, so a
  // caller has to check output_path even when the action is not a skip.
  plan = plan_item(item, recipe, nullptr, false);
  EXPECT_EQ(plan.action, PlanAction::compress);
  EXPECT_FALSE(plan.output_path.has_value());
}

TEST(PlanRecord, JsonForm) {
  Plan plan;
  plan.id = "i3";
  plan.action = PlanAction::convert;
  plan.engine = "video";
  plan.target_format = F::threeGp;
  plan.target_ext = "3gp";
  plan.target_codec = "hevc";
  plan.output_path = "/p/v.3gp";
  plan.notes = {Note::legacyToMp4, Note::hevcForHdr};
  // Compared as text to fix the compact form, the sorted keys and the absence of unset optionals:
  // no skipReason here, no outputPath or targetCodec in the skip below.
  EXPECT_EQ(plan_to_json(plan).dump(),
            R"({"action":"convert","engine":"video","id":"i3","notes":["legacyToMp4","hevcForHdr"],)"
            R"("outputPath":"/p/v.3gp","targetCodec":"hevc","targetExt":"3gp","targetFormat":"3gp"})");
  const Plan skip = skip_plan(test::make_item("/p/a", F::unknown, "i4"), "none", S::unsupported);
  EXPECT_EQ(serialize_plan({skip}).dump(),
            R"([{"action":"skip","engine":"none","id":"i4","notes":[],"skipReason":"unsupported",)"
            R"("targetExt":"","targetFormat":"unknown"}])");
  // Relies on the values running from 0 without gaps. A Note numbered 17 or more is covered once
  // this bound is raised; the same goes for the skip reasons below.
  for (int n = 0; n < 17; ++n)
    EXPECT_EQ(note_from_name(note_name(static_cast<Note>(n))), static_cast<Note>(n));
  for (int r = 0; r < 10; ++r)
    EXPECT_EQ(skip_reason_from_name(skip_reason_name(static_cast<S>(r))), static_cast<S>(r));
  // The round trip would still pass if a name were misspelt in both directions, so a few spellings
  // are fixed literally.
  EXPECT_EQ(note_name(Note::legacyToFlac), "legacyToFlac");
  EXPECT_EQ(note_name(Note::subtitlesDropped), "subtitlesDropped");
  EXPECT_EQ(note_name(Note::pagesSampled), "pagesSampled");
  EXPECT_EQ(skip_reason_name(S::noAudio), "noAudio");
}

// An item keeps its own extension, letter case included, when its format stays the same and the
// extension belongs to that format: "photo.JPEG" stays "JPEG". Otherwise the target format's
// default is used, so a jpeg named photo.png gets "jpg". otherVideo has no default: clip.xyz keeps
// "xyz" while its format stays, but coming from mp4 it gets an empty extension.
TEST(OutputExtFor, Table) {
  struct Case {
    const char* name;
    F item_format;
    F format;
    const char* expected;
  } cases[] = {
      {"photo.JPEG", F::jpeg, F::jpeg, "JPEG"},
      {"IMG_1.JPG", F::jpeg, F::jpeg, "JPG"},
      {"photo.jpg", F::png, F::png, "png"},
      {"photo.jpg", F::jpeg, F::png, "png"},
      {".jpg", F::jpeg, F::jpeg, "jpg"},
      {"photo.", F::jpeg, F::jpeg, "jpg"},
      {"photo.png", F::jpeg, F::jpeg, "jpg"},  // extension not of the format
      {"clip.xyz", F::otherVideo, F::otherVideo, "xyz"},
      {"clip", F::otherVideo, F::otherVideo, ""},
      {"clip.xyz", F::mp4, F::otherVideo, ""},
      {"shot.CR3", F::raw, F::raw, "CR3"},
      {"a.tar.gz", F::unknown, F::unknown, "gz"},
      {"song.M4B", F::m4a, F::m4a, "M4B"},
      {"v.m2ts", F::ts, F::mp4, "mp4"},
      {"v.3g2", F::threeGp, F::threeGp, "3g2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Item item = make_item(std::string("/p/") + c.name, c.item_format);
    EXPECT_EQ(output_ext_for(item, c.format), c.expected);
  }
}

}  // namespace
}  // namespace qm
