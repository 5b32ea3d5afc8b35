/*
 * Runs the backup store on real temporary folders. An original is moved into a numbered folder of
 * its batch and listed in manifest.json; its entry is later completed with the facts of the
 * output, or removed again, which moves the file back. The failure tests check that a refused step
 * leaves the manifest and the files as they were. Data folder and user folder are both registered
 * as allowed roots before the store is made.
 */
#include "jobs/backup_store.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/time_format.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Names the folder below backups and also forms the part of a backup id before the slash.
constexpr const char* kBatch = "20261214-091500-ab12";

class BackupStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Held by shared_ptr and reachable as store.roots, which lets a test allow a further folder
    // after the store is made.
    auto roots = std::make_shared<AllowedRoots>();
    // A failed ASSERT in SetUp keeps the test body from running with a store that was never set.
    ASSERT_TRUE(add_allowed_root(*roots, data.str()).ok());
    ASSERT_TRUE(add_allowed_root(*roots, user.str()).ok());
    store = backup_store_new(data / "backups", roots);
  }

  // A file in the user's folder holding `bytes`.
  fs::path original(const std::string& rel, const std::string& bytes = "original bytes") {
    write_file(user / rel, bytes);
    return user / rel;
  }

  // Reports a failed read with EXPECT and returns an empty manifest, since ASSERT cannot be used
  // in a function that returns a value.
  Manifest manifest() {
    auto m = read_manifest(store, kBatch);
    EXPECT_TRUE(m.ok()) << m.error().message;
    return m.ok() ? *m : Manifest{};
  }

  TempDir data, user;
  BackupStore store;
};

// Listing a store whose folder does not exist gives an empty list and no error, while reading a
// batch reports it as missing.
TEST_F(BackupStoreTest, NewStoreCreatesNothing) {
  EXPECT_FALSE(fs::exists(data / "backups"));
  EXPECT_TRUE(list_batches(store).empty());
  EXPECT_EQ(read_manifest(store, kBatch).error(),
            core_error(ErrorCode::backup_missing, std::string("no backup batch ") + kBatch));
}

TEST_F(BackupStoreTest, FirstBackupsOfARun) {
  // Taken before the first backup as a lower bound for created_at. The check allows equality
  // because both can fall into the same millisecond.
  const auto before = std::chrono::system_clock::now();
  // Both originals are called photo.jpg. The numbered folders 1 and 2 keep them apart within the
  // batch.
  auto id1 = backup_original(store, kBatch, "i1", original("a/photo.jpg", "12345"));
  ASSERT_TRUE(id1.ok()) << id1.error().message;
  EXPECT_EQ(*id1, std::string(kBatch) + "/1");
  auto id2 = backup_original(store, kBatch, "i2", original("b/photo.jpg"));
  ASSERT_TRUE(id2.ok()) << id2.error().message;
  EXPECT_EQ(*id2, std::string(kBatch) + "/2");

  const fs::path batch = data / "backups" / kBatch;
  EXPECT_FALSE(fs::exists(user / "a/photo.jpg"));
  EXPECT_EQ(read_file(batch / "1/photo.jpg"), "12345");
  EXPECT_TRUE(fs::exists(batch / "2/photo.jpg"));

  const Manifest m = manifest();
  EXPECT_EQ(m.batch_id, kBatch);
  EXPECT_GE(m.created_at, unix_ms(before));
  ASSERT_EQ(m.entries.size(), 2u);
  EXPECT_EQ(m.entries[0].index, 1u);
  EXPECT_EQ(m.entries[0].item_id, "i1");
  EXPECT_EQ(m.entries[0].original_path, (user / "a/photo.jpg").string());
  EXPECT_EQ(m.entries[0].backup_path, (batch / "1/photo.jpg").string());
  EXPECT_EQ(m.entries[0].original_size, 5u);
  EXPECT_FALSE(m.entries[0].output_path.has_value());
  // Stored, the output not yet recorded: the step stays until completion.
  EXPECT_EQ(m.entries[0].step, std::optional<std::string>(kStepPlace));
  EXPECT_EQ(m.entries[0].place_path, (user / "a/photo.jpg").string());
  // The file must be byte for byte what the encoder makes of the manifest just read, so nothing in
  // it is lost by reading.
  EXPECT_EQ(read_file(batch / "manifest.json"), encode_manifest(m));

  ASSERT_TRUE(complete_backup_entry(store, *id1, user / "a/photo.jpg", 10, 111).ok());
  // Completing the same entry again is allowed and the last call wins: path, size 20 and time -222
  // replace the first values. Completion also clears step, owner and place_path.
  ASSERT_TRUE(complete_backup_entry(store, *id1, user / "a/photo.webp", 20, -222).ok());
  const BackupEntry done = manifest().entries[0];
  EXPECT_EQ(done.output_path, (user / "a/photo.webp").string());
  EXPECT_EQ(done.output_size, 20u);
  EXPECT_EQ(done.output_modified_at, -222);
  EXPECT_FALSE(done.step || done.owner || done.place_path);

  // A well-formed id with an unknown index is backup_missing; a text that is no id at all is
  // invalid_args.
  EXPECT_EQ(complete_backup_entry(store, std::string(kBatch) + "/9", user / "x", 1, 1).error(),
            core_error(ErrorCode::backup_missing, std::string(kBatch) + "/9"));
  EXPECT_EQ(complete_backup_entry(store, "nope", user / "x", 1, 1).error().code, ErrorCode::invalid_args);
  EXPECT_EQ(list_batches(store), std::vector<std::string>{kBatch});
}

TEST_F(BackupStoreTest, NextIndexFollowsTheLargestAndRollBackFreesIt) {
  Manifest m{kBatch, 5, {}};
  // The gap is deliberate: the next index is the largest plus one, 5 + 1 = 6, and neither the free
  // 3 nor the entry count plus one, which is 4.
  for (std::uint32_t i : {1u, 2u, 5u}) {
    BackupEntry e;
    e.index = i;
    e.item_id = "old" + std::to_string(i);
    e.original_path = "/o";
    e.backup_path = "/b";
    m.entries.push_back(e);
  }
  ASSERT_TRUE(fs::create_directories(data / "backups" / kBatch));
  ASSERT_TRUE(write_manifest(store, m).ok());

  const fs::path file = original("c/clip.mov", "movie");
  auto id = backup_original(store, kBatch, "i7", file);
  ASSERT_TRUE(id.ok()) << id.error().message;
  EXPECT_EQ(*id, std::string(kBatch) + "/6");

  // Moves the file back and drops both the numbered folder and the entry. The largest index is 5
  // again, so the next backup gets 6 once more: an id can be reused after a roll back.
  ASSERT_TRUE(remove_backup_entry(store, *id).ok());
  EXPECT_EQ(read_file(file), "movie");
  EXPECT_FALSE(fs::exists(data / "backups" / kBatch / "6"));
  EXPECT_EQ(manifest(), m);
  EXPECT_EQ(remove_backup_entry(store, *id).error(), core_error(ErrorCode::backup_missing, *id));

  auto again = backup_original(store, kBatch, "i7", file);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, std::string(kBatch) + "/6");
}

TEST_F(BackupStoreTest, RollBackThatCannotMoveKeepsTheEntry) {
  const fs::path file = original("d/a.png");
  auto id = backup_original(store, kBatch, "i1", file);
  ASSERT_TRUE(id.ok());
  // Occupies the path the original has to return to. The roll back then fails with io and keeps
  // both the entry and the stored file, so the original can still be found.
  write_file(file, "something new at the original's path");
  const CoreError err = remove_backup_entry(store, *id).error();
  EXPECT_EQ(err.code, ErrorCode::io);
  EXPECT_TRUE(err.message.starts_with(file.string() + ": ")) << err.message;
  EXPECT_EQ(manifest().entries.size(), 1u);
  EXPECT_TRUE(fs::exists(data / "backups" / kBatch / "1/a.png"));
}

TEST_F(BackupStoreTest, UnreadableManifestIsNeverReplaced) {
  const fs::path batch = data / "backups" / kBatch;
  write_file(batch / "manifest.json", "{\"batchId\": \"x\", broken");
  // The manifest is checked before anything moves: the original stays in place and no folder 1
  // appears. Writing a fresh manifest here would lose the record of where earlier originals
  // belong.
  const fs::path file = original("e/a.jpg");

  auto id = backup_original(store, kBatch, "i1", file);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().code, ErrorCode::backup_missing);
  EXPECT_TRUE(id.error().message.starts_with(std::string("unreadable manifest for ") + kBatch +
                                             ": "))
      << id.error().message;
  EXPECT_EQ(read_file(batch / "manifest.json"), "{\"batchId\": \"x\", broken");
  EXPECT_EQ(read_file(file), "original bytes");
  EXPECT_FALSE(fs::exists(batch / "1"));

  // A manifest that decodes but is not a manifest is refused the same way.
  write_file(batch / "manifest.json", "{\"batchId\": \"x\", \"createdAt\": 1}");
  EXPECT_EQ(backup_original(store, kBatch, "i1", file).error().message,
            std::string("unreadable manifest for ") + kBatch + ": missing field `entries`");
  EXPECT_EQ(read_file(file), "original bytes");
}

TEST_F(BackupStoreTest, MoveFailureLeavesManifestAndOriginal) {
  auto first = backup_original(store, kBatch, "i1", original("f/a.jpg"));
  ASSERT_TRUE(first.ok());
  const std::string before = read_file(data / "backups" / kBatch / "manifest.json");

  // Lies in an allowed root but does not exist, so the error is io; /etc/hostname lies outside
  // both roots and gives access_denied. Neither attempt may leave an entry behind.
  const fs::path missing = user / "f" / "gone.jpg";
  const CoreError err = backup_original(store, kBatch, "i2", missing).error();
  EXPECT_EQ(err.code, ErrorCode::io);
  EXPECT_TRUE(err.message.starts_with(missing.string() + ": ")) << err.message;
  EXPECT_EQ(read_file(data / "backups" / kBatch / "manifest.json"), before);

  const CoreError outside = backup_original(store, kBatch, "i3", "/etc/hostname").error();
  EXPECT_EQ(outside.code, ErrorCode::access_denied);
  EXPECT_EQ(read_file(data / "backups" / kBatch / "manifest.json"), before);
}

TEST_F(BackupStoreTest, OriginalOnAnotherVolumeIsCopiedAcross) {
  // On Linux this is usually a file system of its own in memory. A rename cannot cross file
  // systems, so the store has to copy the file and then remove the original.
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  // Process id and test name keep runs at the same time out of each other's folder.
  const fs::path shm_dir =
      fs::path("/dev/shm") / ("qm-backup-" + std::to_string(::getpid()) + "-" +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::create_directories(shm_dir);
  ASSERT_TRUE(add_allowed_root(*store.roots, shm_dir.string()).ok());
  write_file(shm_dir / "far.jpg", "far away");
  auto id = backup_original(store, kBatch, "i1", shm_dir / "far.jpg");
  // An EXPECT, so that a failed backup still reaches the remove_all at the end; this folder is not
  // held by a TempDir.
  EXPECT_TRUE(id.ok()) << id.error().message;
  EXPECT_FALSE(fs::exists(shm_dir / "far.jpg"));
  EXPECT_EQ(read_file(data / "backups" / kBatch / "1/far.jpg"), "far away");
  fs::remove_all(shm_dir);
}

TEST_F(BackupStoreTest, ListBatchesKeepsVisibleFoldersSorted) {
  const fs::path root = data / "backups";
  // Sorting goes by bytes, so "A" comes before "a". The dot folder is left out, and so are the
  // plain file and the link below, although the link points to a folder.
  for (const char* name : {"b", "a", "ab", ".hidden", "A"}) fs::create_directories(root / name);
  write_file(root / "file", "x");
  fs::create_directory_symlink(root / "a", root / "link");
  EXPECT_EQ(list_batches(store), (std::vector<std::string>{"A", "a", "ab", "b"}));
}

}  // namespace
}  // namespace qm
