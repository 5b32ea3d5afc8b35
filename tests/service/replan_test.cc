/*
 * Checks which output path and action replan_items gives each item, from the list recipe, the
 * per-item overrides and the names already in use. The tests fill a CoreState by hand, run
 * replan_items over it and read state.plans back. A name counts as taken when a file holds it on
 * disk or another item has claimed it, and the number in the name then moves on to the next free
 * one. NameClaims, the fallback for overrides and the lookups by item order are also called
 * directly.
 */
#include "service/replan.h"

#include <gtest/gtest.h>

#include "support/item_fixtures.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using test::make_item;
using test::TempDir;
using test::write_file;

// A state over items in `dir`, allowed roots holding `dir`.
struct Fixture {
  TempDir tmp;
  AllowedRoots roots;
  CoreState state;

  // Files outside the allowed roots do not count as taken, so without this root the tests that put
  // a file in the way would meet no collision.
  Fixture() { EXPECT_TRUE(add_allowed_root(roots, tmp.str()).ok()); }

  std::string path(const std::string& rel) const { return (tmp / rel).string(); }

  void add(const std::string& rel, FileFormat format, std::optional<std::string> rel_path = {}) {
    Item item = make_item(path(rel), format, "i" + std::to_string(state.items.size()));
    item.rel_path = std::move(rel_path);
    // Set before push_back, while the size still equals the position the item is about to get; the
    // id above follows the same count.
    state.item_index[item.id] = state.items.size();
    state.items.push_back(std::move(item));
  }

  std::optional<std::string> output_of(const std::string& id) const {
    return state.plans.at(id).output_path;
  }
};

TEST(Replan, SameNameFromTwoFoldersIntoOneOutputFolder) {
  Fixture f;
  f.add("a/photo.png", FileFormat::png, "x/photo.png");
  f.add("b/photo.png", FileFormat::png, "x/photo.png");
  f.add("c/photo.png", FileFormat::png, "x/photo.png");
  // i1 finds photo.png claimed by i0 and photo 2.png on disk, so it gets photo 3.png; i2 then
  // moves on to photo 4.png. The x/ folder comes from rel_path.
  write_file(f.tmp / "out/x/photo 2.png", "existing");
  f.state.recipe.output.mode = OutputMode::folder;
  f.state.recipe.output.folder = f.path("out");
  replan_items(f.roots, f.state);
  EXPECT_EQ(f.output_of("i0"), f.path("out/x/photo.png"));
  EXPECT_EQ(f.output_of("i1"), f.path("out/x/photo 3.png"));
  EXPECT_EQ(f.output_of("i2"), f.path("out/x/photo 4.png"));
}

TEST(Replan, ClaimsCompareExactText) {
  // Linux names are case-sensitive: a.jpg and A.jpg are two files.
  Fixture f;
  f.add("a.png", FileFormat::png);
  f.add("A.webp", FileFormat::webp);
  f.add("z/a.bmp", FileFormat::bmp);
  // This file is no item's output, yet it pushes z/a.bmp on to "a 2.jpg".
  write_file(f.tmp / "z/a.jpg", "x");
  f.state.recipe.image.format = ImageFormatChoice::jpeg;
  replan_items(f.roots, f.state);
  EXPECT_EQ(f.output_of("i0"), f.path("a.jpg"));
  EXPECT_EQ(f.output_of("i1"), f.path("A.jpg"));
  EXPECT_EQ(f.output_of("i2"), f.path("z/a 2.jpg"));
}

TEST(Replan, SubsetKeepsTheOthersClaims) {
  Fixture f;
  f.add("one/out.png", FileFormat::png);
  f.add("two/out.png", FileFormat::png);
  f.state.recipe.output.mode = OutputMode::folder;
  f.state.recipe.output.folder = f.path("dest");
  replan_items(f.roots, f.state);
  EXPECT_EQ(f.output_of("i0"), f.path("dest/out.png"));
  EXPECT_EQ(f.output_of("i1"), f.path("dest/out 2.png"));

  // Re-planning i1 alone never hands it i0's name, and leaves i0's plan as it was.
  const Plan before = f.state.plans.at("i0");
  const std::set<std::string> only_second{"i1"};
  replan_items(f.roots, f.state, &only_second);
  EXPECT_EQ(f.output_of("i1"), f.path("dest/out 2.png"));
  EXPECT_EQ(f.state.plans.at("i0"), before);

  // With i0 moved elsewhere by its override, a full pass frees the name for i1.
  f.state.overrides["i0"] = {{"output", {{"mode", "replace"}}}};
  replan_items(f.roots, f.state);
  // Replace mode writes to the item's own source path, so i0 leaves dest although the list recipe
  // still names that folder.
  EXPECT_EQ(f.output_of("i0"), f.path("one/out.png"));
  EXPECT_EQ(f.output_of("i1"), f.path("dest/out.png"));
}

TEST(Replan, FolderListedOncePerPass) {
  Fixture f;
  for (int n = 0; n < 50; ++n) write_file(f.tmp / ("pics/p" + std::to_string(n) + ".png"), "x");
  NameClaims claims(f.roots);
  // Asks for p0 to p59 while files exist up to p49, so the ten misses are answered from the same
  // listing as the hits.
  for (int n = 0; n < 60; ++n) {
    const bool exists = n < 50;
    EXPECT_EQ(claims.taken(f.tmp / ("pics/p" + std::to_string(n) + ".png")), exists) << n;
  }
  EXPECT_EQ(claims.folders_listed(), 1u);
  // A folder that does not exist yet, and one outside the allowed folders, hold nothing.
  EXPECT_FALSE(claims.taken(f.tmp / "missing/p0.png"));
  EXPECT_FALSE(claims.taken("/etc/passwd"));
  // A claim needs no file or folder on disk: the same path read as free two checks earlier.
  claims.claim(f.path("missing/p0.png"));
  EXPECT_TRUE(claims.taken(f.tmp / "missing/p0.png"));
}

TEST(Replan, OverrideThatNoLongerValidatesFallsBack) {
  Fixture f;
  f.add("a.jpg", FileFormat::jpeg);
  f.state.recipe.output.mode = OutputMode::folder;
  f.state.recipe.output.folder = f.path("out");
  // The patch changes the format alone; the folder output still comes from the list recipe, which
  // gives out/a.png.
  f.state.overrides["i0"] = {{"image", {{"format", "png"}}}};
  EXPECT_EQ(apply_override(f.state, "i0").image.format, ImageFormatChoice::png);
  replan_items(f.roots, f.state);
  EXPECT_EQ(f.output_of("i0"), f.path("out/a.png"));

  // Override stores folder mode; the list recipe later loses its folder.
  f.state.overrides["i0"] = {{"output", {{"mode", "folder"}}}};
  // Folder mode without a folder does not validate, so apply_override returns the list recipe
  // unchanged. The stored override stays in place; just its effect is dropped.
  f.state.recipe.output = OutputRecipe{};
  EXPECT_EQ(apply_override(f.state, "i0"), f.state.recipe);
  replan_items(f.roots, f.state);
  EXPECT_EQ(f.output_of("i0"), f.path("a.jpg"));
  EXPECT_EQ(f.state.overrides.count("i0"), 1u);
}

TEST(Replan, OrderedQueries) {
  Fixture f;
  f.add("a.jpg", FileFormat::jpeg);
  f.add("b.jpg", FileFormat::jpeg);
  f.add("c.jpg", FileFormat::jpeg);
  // i1 and i2 carry equal markers, so being forced is what makes i1 compress while i2 is skipped.
  f.state.forced.insert("i1");
  f.state.items[1].marker = Marker{"smart", {}, "0.1.0", "2026-01-01T00:00:00Z"};
  f.state.items[2].marker = f.state.items[1].marker;
  const std::set<std::string> two{"i2", "i1"};
  replan_items(f.roots, f.state, &two);
  EXPECT_EQ(f.state.plans.at("i1").action, PlanAction::compress);  // forced
  EXPECT_EQ(f.state.plans.at("i2").skip_reason, SkipReason::alreadyCompressed);
  EXPECT_EQ(f.state.plans.count("i0"), 0u);

  const auto in_order = plans_in_item_order(f.state);
  ASSERT_EQ(in_order.size(), 2u);
  EXPECT_EQ(in_order[0].id, "i1");
  // i0 was outside the replanned subset and has no plan, so three ids give two plans.
  EXPECT_EQ(plans_for_ids(f.state, {"i2", "i0", "i1"}).size(), 2u);
  auto strict = plans_for_ids_strict(f.state, {"i1", "i9", "i0"});
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error(), core_error(ErrorCode::not_found, "no item i9"));

  f.state.overrides["i2"] = nlohmann::json::object();
  f.state.overrides["i0"] = {{"quality", {{"mode", "smaller"}}}};
  EXPECT_EQ(serialize_overrides(overrides_in_item_order(f.state)).dump(),
            R"([{"id":"i0","patch":{"quality":{"mode":"smaller"}}},{"id":"i2","patch":{}}])");
  ASSERT_NE(find_item(f.state, "i2"), nullptr);
  EXPECT_EQ(find_item(f.state, "i2")->name, "c.jpg");
  EXPECT_EQ(find_item(f.state, "i7"), nullptr);
  EXPECT_EQ(file_name_text("/x/y.jpg"), "y.jpg");
  // A path ending in ".." names no file, so the text is empty, where std::filesystem's filename()
  // would return "..".
  EXPECT_EQ(file_name_text("/x/.."), "");
  EXPECT_EQ(file_name_text("/"), "");
}

}  // namespace
}  // namespace qm
