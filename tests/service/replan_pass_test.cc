// The re-planning pass made outside the core state lock: prepared under it, run without it and
// committed only over the state it was prepared from.
#include <gtest/gtest.h>

#include "support/item_fixtures.h"
#include "service/replan.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using test::make_item;
using test::TempDir;
using test::write_file;

struct PassFixture {
  TempDir tmp;
  AllowedRoots roots;
  CoreState state;

  PassFixture() {
    EXPECT_TRUE(add_allowed_root(roots, tmp.str()).ok());
    state.recipe.output.mode = OutputMode::folder;
    state.recipe.output.folder = path("dest");
    write_file(tmp / "dest/out.png", "already there");
  }
  std::string path(const std::string& rel) const { return (tmp / rel).string(); }
  void add(const std::string& rel) {
    Item item = make_item(path(rel), FileFormat::png, "i" + std::to_string(state.items.size()));
    state.item_index[item.id] = state.items.size();
    state.items.push_back(std::move(item));
  }
  std::optional<std::string> output_of(const std::string& id) const {
    return state.plans.at(id).output_path;
  }
};

TEST(ReplanPass, CommitsOverAnUnchangedStateWhatAPassUnderTheLockWouldMake) {
  PassFixture f;
  for (const char* rel : {"a/out.png", "b/out.png", "c/out.png", "d/other.png"}) f.add(rel);
  replan_items(f.roots, f.state);
  CoreState under_lock = f.state;
  f.state.overrides["i3"] = {{"output", {{"mode", "replace"}}}};
  under_lock.overrides = f.state.overrides;
  ++f.state.revision;
  ++under_lock.revision;

  const std::set<std::string> ids{"i1", "i2", "i3"};
  ReplanPass pass = prepare_replan(f.state, ids);
  run_replan(f.roots, pass);
  const std::uint64_t before = f.state.revision;
  ASSERT_TRUE(commit_replan(f.state, pass));
  EXPECT_EQ(f.state.revision, before + 1);

  replan_items(f.roots, under_lock, &ids);
  EXPECT_EQ(f.state.plans, under_lock.plans);
  EXPECT_EQ(f.output_of("i0"), f.path("dest/out 2.png"));  // the file already there is avoided
  EXPECT_EQ(f.output_of("i3"), f.path("d/other.png"));
}

TEST(ReplanPass, AChangeBetweenPrepareAndCommitStoresNothingAndTheRedoAvoidsTheNewClaim) {
  PassFixture f;
  f.add("a/out.png");
  f.add("b/out.png");
  replan_items(f.roots, f.state);
  ASSERT_EQ(f.output_of("i0"), f.path("dest/out 2.png"));
  ASSERT_EQ(f.output_of("i1"), f.path("dest/out 3.png"));

  // i0 alone is re-planned while its old name is given to i1 by another operation.
  const std::set<std::string> only_first{"i0"};
  ReplanPass pass = prepare_replan(f.state, only_first);
  f.state.plans.at("i1").output_path = f.path("dest/out 2.png");
  f.state.plans.erase("i0");
  ++f.state.revision;
  run_replan(f.roots, pass);
  ASSERT_EQ(pass.plans.size(), 1u);
  EXPECT_EQ(pass.plans[0].output_path, f.path("dest/out 2.png"));  // made over the old state

  const std::map<std::string, Plan> plans = f.state.plans;
  const std::uint64_t revision = f.state.revision;
  EXPECT_FALSE(commit_replan(f.state, pass));
  EXPECT_EQ(f.state.plans, plans);
  EXPECT_EQ(f.state.revision, revision);

  // Made again under the lock, the two never share a name.
  replan_items(f.roots, f.state, &only_first);
  EXPECT_EQ(f.output_of("i0"), f.path("dest/out 3.png"));
  EXPECT_EQ(f.output_of("i1"), f.path("dest/out 2.png"));
}

TEST(ReplanPass, OwnsItsItemsWhenTheListChangesMeanwhile) {
  PassFixture f;
  for (int n = 0; n < 40; ++n) f.add("a/p" + std::to_string(n) + ".png");
  std::set<std::string> ids;
  for (int n = 0; n < 40; n += 2) ids.insert("i" + std::to_string(n));
  ReplanPass pass = prepare_replan(f.state, ids);
  // The list is emptied and refilled: the pass still reads its own copies.
  f.state.items.clear();
  f.state.item_index.clear();
  ++f.state.revision;
  for (int n = 0; n < 80; ++n) f.add("z/q" + std::to_string(n) + ".png");
  run_replan(f.roots, pass);
  ASSERT_EQ(pass.plans.size(), 20u);
  EXPECT_EQ(pass.plans[0].id, "i0");
  EXPECT_EQ(pass.plans[0].output_path, f.path("dest/p0.png"));
  EXPECT_FALSE(commit_replan(f.state, pass));
  EXPECT_TRUE(f.state.plans.empty());
}

TEST(ReplanPass, NewBlockClaimsEveryListedPlan) {
  PassFixture f;
  f.add("a/out.png");
  replan_items(f.roots, f.state);
  std::vector<Item> block{make_item(f.path("b/out.png"), FileFormat::png, "i1"),
                          make_item(f.path("c/out.png"), FileFormat::png, "i2")};
  ReplanPass pass = prepare_replan_new(f.state, block);
  run_replan(f.roots, pass);
  ASSERT_TRUE(commit_replan(f.state, pass));
  EXPECT_EQ(f.output_of("i0"), f.path("dest/out 2.png"));
  EXPECT_EQ(f.output_of("i1"), f.path("dest/out 3.png"));
  EXPECT_EQ(f.output_of("i2"), f.path("dest/out 4.png"));

  // Over a changed state the same block is refused.
  ReplanPass stale = prepare_replan_new(f.state, block);
  ++f.state.revision;
  run_replan(f.roots, stale);
  EXPECT_FALSE(commit_replan(f.state, stale));
}

}  // namespace
}  // namespace qm
