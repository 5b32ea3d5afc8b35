/*
 * Checks two lookups: is_item_path, which finds a path among listed items, result outputs and
 * planned outputs, and resolve_side_path, which turns an item and the word "original" or "output"
 * into a file or nothing. The fixture builds a fresh core in a temporary folder for each test and
 * allows its files folder as a root. The first test fills the core's state directly; the others
 * pass a Result to the lookup and work with files on disk.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "service/core.h"
#include "service/item_paths.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

class ItemPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    auto core = core_new(CoreSetup{(dir_ / "data").string(), (dir_ / "cache").string(), {}, {}, {}});
    ASSERT_TRUE(core.ok()) << core.error().message;
    core_ = std::move(core).value();
    ASSERT_TRUE(add_allowed_root(*core_->roots, (dir_ / "files").string()).ok());
  }

  Result output_result(const std::string& id, const fs::path& out) {
    Result r = job_result_new(id, JobState::done, 10, std::nullopt);
    r.kept_original = false;
    r.output_path = out.string();
    return r;
  }

  // Members are destroyed in reverse order, so this handle on the core goes before the TempDir its
  // data and cache paths were built from.
  test::TempDir dir_;
  SharedCore core_;
};

TEST_F(ItemPaths, ListedPathsAndOutputPathsOfResultsAndPlans) {
  {
    // The guard's block closes before the lookups below, so they run with the lock released.
    std::lock_guard lock(core_->state->lock);
    CoreState& s = core_->state->state;
    s.path_index["/files/a.jpg"] = "i0";
    s.results["i0"] = output_result("i0", "/files/a-quill.jpg");
    Plan plan;
    plan.id = "i1";
    plan.output_path = "/files/b-quill.png";
    s.plans["i1"] = plan;
  }
  EXPECT_TRUE(is_item_path(*core_, "/files/a.jpg"));
  EXPECT_TRUE(is_item_path(*core_, "/files/a-quill.jpg"));
  EXPECT_TRUE(is_item_path(*core_, "/files/b-quill.png"));  // planned, not yet written
  EXPECT_FALSE(is_item_path(*core_, "/files/A.jpg"));       // Linux paths keep their case
  EXPECT_FALSE(is_item_path(*core_, "/files/c.jpg"));
}

TEST_F(ItemPaths, SidesOfAnItem) {
  const fs::path original = dir_ / "files/a.jpg";
  const fs::path out = dir_ / "files/a-quill.jpg";
  test::write_file(original, "orig");
  test::write_file(out, "out");
  const AllowedRoots& roots = *core_->roots;
  const BackupStore& store = core_->backups;

  EXPECT_EQ(resolve_side_path(roots, store, original.string(), nullptr, "original"), original);
  EXPECT_EQ(resolve_side_path(roots, store, original.string(), nullptr, "output"), std::nullopt);

  Result r = output_result("i0", out);
  EXPECT_EQ(resolve_side_path(roots, store, original.string(), &r, "output"), out);
  EXPECT_EQ(resolve_side_path(roots, store, original.string(), &r, "original"), original);

  // a-quill.jpg is still on disk here, so the missing output side follows from the result alone.
  Result kept = job_result_new("i0", JobState::done, 10, "alreadyMinimal");
  EXPECT_EQ(resolve_side_path(roots, store, original.string(), &kept, "output"), std::nullopt);

  Result restored = r;
  // The copy keeps its output path, and that file exists, yet "restored" rules the output out; the
  // original is the listed path although no batch "b" was stored.
  restored.reason = "restored";
  restored.backup_id = "b/1";
  EXPECT_EQ(resolve_side_path(roots, store, original.string(), &restored, "output"), std::nullopt);
  EXPECT_EQ(resolve_side_path(roots, store, original.string(), &restored, "original"), original);

  fs::remove(out);
  EXPECT_EQ(resolve_side_path(roots, store, original.string(), &r, "output"), std::nullopt);
}

TEST_F(ItemPaths, OriginalInTheBackupStore) {
  const fs::path original = dir_ / "files/a.jpg";
  test::write_file(original, "orig");
  const AllowedRoots& roots = *core_->roots;
  const BackupStore& store = core_->backups;
  auto id = backup_original(store, "20260101-000000-abcd", "i0", original);
  ASSERT_TRUE(id.ok()) << id.error().message;

  Result r = output_result("i0", original);
  r.backup_id = *id;
  auto side = resolve_side_path(roots, store, original.string(), &r, "original");
  ASSERT_TRUE(side.has_value());
  EXPECT_EQ(test::read_file(*side), "orig");

  // An id without a slash, an index the real batch lacks and an unknown batch each give nothing,
  // not the listed path.
  for (const char* bad : {"no-slash", "20260101-000000-abcd/9", "missing-batch/1"}) {
    r.backup_id = bad;
    EXPECT_EQ(resolve_side_path(roots, store, original.string(), &r, "original"), std::nullopt)
        << bad;
  }
  // With the valid id back, only the deleted backup file can explain the empty answer.
  r.backup_id = *id;
  fs::remove(*side);
  EXPECT_EQ(resolve_side_path(roots, store, original.string(), &r, "original"), std::nullopt);
}

}  // namespace
}  // namespace qm
