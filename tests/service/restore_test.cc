/*
 * Restores replaced originals from the backup store, then checks the files, the manifest and the
 * stored results. Each test lists a file, fakes a finished replace-mode run with replace(),
 * changes something on disk or in the state, and calls restore_items. A refusal is reported per
 * item and must leave the files, the manifest entry and the stored result as they were. Item and
 * result state is shared with the core, so the helpers take the state lock and hand out copies.
 */
#include "service/restore.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fs/allowed_roots.h"
#include "support/restore_fixtures.h"
#include "service/items_add.h"
#include "service/replan.h"
#include "service/runs.h"

namespace qm {
namespace {

using test::CoreFixture;
using test::read_file;
using test::write_file;

// Each replace() in a test backs up into this one batch, so entries[0] is the first file replaced
// and its copy lies in the folder named 1.
constexpr const char* kBatch = "20260101-120000-abcd";

// A folder of user files with one listed item per file, and the traces a replace-mode run
// leaves: the original in the backup batch, the output in place, the result with its backup id.
class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Item paths and messages are compared as exact text, so symbolic links in the temporary path
    // are resolved first.
    work = fs::canonical(f.dir.path()) / "photos";
    fs::create_directories(work / "sub");
    ASSERT_TRUE(add_allowed_root(*f.core->roots, work.string()).ok());
  }

  // Lists `name` (written with "ORIGINAL" bytes) as an item and returns its id.
  std::string list(const std::string& name) {
    const fs::path p = work / name;
    // The name is part of the content, so a file brought back to the wrong place would show up in
    // the comparison.
    if (!fs::exists(p)) write_file(p, "ORIGINAL " + name);
    auto added = dispatch(f.core, "itemsAdd", nlohmann::json{{"paths", {p.string()}}});
    EXPECT_TRUE(added.ok()) << added.error().message;
    return (*added)[0]["id"].get<std::string>();
  }

  // The run replaced `original` by `output` (which may be the same path).
  std::string replace(const std::string& id, const std::string& original,
                      const std::string& output) {
    auto bid = backup_original(f.core->backups, kBatch, id, work / original);
    EXPECT_TRUE(bid.ok()) << bid.error().message;
    write_file(work / output, "OUT");
    // The date is read after the output is written, because the entry records the size (3 bytes
    // for "OUT") and the date that a later restore compares with the file it finds.
    struct stat st{};
    ::stat((work / output).c_str(), &st);
    EXPECT_TRUE(complete_backup_entry(f.core->backups, *bid, work / output, 3,
                                      unix_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec))
                    .ok());
    Result r = job_result_new(id, JobState::done, 20, std::nullopt);
    r.kept_original = false;
    r.output_path = (work / output).string();
    // The backup id in the stored result is the link restore follows; a result without one is
    // answered with no_backup.
    r.backup_id = *bid;
    std::lock_guard lock(f.core->state->lock);
    results_insert(f.core->state->state, r);
    return *bid;
  }

  std::vector<Result> restore(const std::vector<std::string>& ids) {
    // A refused item comes back as a result with a reason, so an error here means the whole call
    // was turned down, as for an unknown id.
    auto r = restore_items(*f.core, ids);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? *r : std::vector<Result>{};
  }

  Item item(const std::string& id) {
    std::lock_guard lock(f.core->state->lock);
    // The id must be listed, since the pointer is followed unchecked. The copy is made under the
    // lock and stays valid after it is released.
    return *find_item(f.core->state->state, id);
  }
  std::optional<Result> stored(const std::string& id) {
    std::lock_guard lock(f.core->state->lock);
    auto& results = f.core->state->state.results;
    if (auto it = results.find(id); it != results.end()) return it->second;
    return std::nullopt;
  }
  Manifest manifest() { return read_manifest(f.core->backups, kBatch).value(); }
  std::set<std::string> names() {
    std::set<std::string> out;
    // Looks at the top level of work alone, so the sub folder from SetUp is in each expected set.
    for (const auto& e : fs::directory_iterator(work)) out.insert(e.path().filename());
    return out;
  }

  CoreFixture f;
  fs::path work;
};

TEST_F(RestoreTest, SamePathReplace) {
  const std::string id = list("a.jpg");
  const std::string bid = replace(id, "a.jpg", "a.jpg");
  auto reply = restore({id});
  ASSERT_EQ(reply.size(), 1u);
  // Comparing the whole serialized result also catches an extra field, such as a backup id left
  // behind.
  EXPECT_EQ(serialize_result(reply[0]), serialize_result([&] {
              Result r = job_result_new(id, JobState::skipped, item(id).size, "restored");
              return r;
            }()));
  EXPECT_EQ(read_file(work / "a.jpg"), "ORIGINAL a.jpg");
  EXPECT_EQ(names(), (std::set<std::string>{"a.jpg", "sub"}));  // no temporary name left
  // The stored copy goes once the original is back, but the manifest keeps the entry with its
  // restored_at date. That is how a second use of the entry is recognized below.
  EXPECT_FALSE(fs::exists(backup_entry_dir(f.core->backups, kBatch, 1)));
  EXPECT_TRUE(manifest().entries[0].restored_at.has_value());
  EXPECT_EQ(stored(id)->reason, "restored");
  EXPECT_FALSE(stored(id)->backup_id.has_value());

  // Twice: the stored result has no backup id any more.
  auto again = restore({id});
  EXPECT_EQ(again[0].reason, "no_backup");
  EXPECT_EQ(again[0].message, "this item has no backup");
  // Another item whose result still names the restored entry.
  const std::string other = list("z.jpg");
  {
    std::lock_guard lock(f.core->state->lock);
    Result r = job_result_new(other, JobState::done, 1, std::nullopt);
    // The z.jpg item points at the entry of a.jpg, so the message names the entry's path and not
    // the item's own.
    r.backup_id = bid;
    results_insert(f.core->state->state, r);
  }
  auto already = restore({other});
  EXPECT_EQ(already[0].state, JobState::failed);
  EXPECT_EQ(already[0].reason, "already_restored");
  EXPECT_EQ(already[0].message, (work / "a.jpg").string() + " was already restored");
}

TEST_F(RestoreTest, FormatChangeFromEitherSide) {
  // Listed from the original's path: the record stays as it is.
  const std::string a = list("b.png");
  replace(a, "b.png", "b.webp");
  const Item before = item(a);
  EXPECT_EQ(restore({a})[0].reason, "restored");
  EXPECT_EQ(read_file(work / "b.png"), "ORIGINAL b.png");
  EXPECT_FALSE(fs::exists(work / "b.webp"));
  EXPECT_EQ(item_to_json(item(a)), item_to_json(before));

  // Listed from the output (done-marker, folder-relative path): probed again from the original.
  const std::string b = list("sub/c.png");
  replace(b, "sub/c.png", "sub/c.webp");
  {
    std::lock_guard lock(f.core->state->lock);
    CoreState& s = f.core->state->state;
    // Turns the item into one listed from the output, while its backup entry still names sub/c.png
    // as the original.
    Item& it = s.items[s.item_index.at(b)];
    it.path = (work / "sub/c.webp").string();
    it.name = "c.webp";
    it.marker = Marker{"smart", 90.0, "0.6.0", "2026-01-01T12:00:00Z"};
    it.root_id = "r7";
    it.rel_path = "sub/c.webp";
    reindex_items(s);
  }
  EXPECT_EQ(restore({b})[0].reason, "restored");
  const Item after = item(b);
  EXPECT_EQ(after.id, b);
  EXPECT_EQ(after.path, (work / "sub/c.png").string());
  // The id and the root survive the new probe; the path and rel_path go back to .png, and the
  // marker disappears because the original carries none.
  EXPECT_EQ(after.root_id, "r7");
  EXPECT_EQ(after.rel_path, "sub/c.png");
  EXPECT_FALSE(after.marker.has_value());
  EXPECT_FALSE(fs::exists(work / "sub/c.webp"));
}

TEST_F(RestoreTest, RefusalsLeaveFilesAlone) {
  const std::string edited = list("e.jpg");
  replace(edited, "e.jpg", "e.jpg");
  // The edited file has 11 bytes and the entry recorded 3, so it differs whatever date it gets.
  write_file(work / "e.jpg", "OUT, edited");
  const std::string deleted = list("d.png");
  replace(deleted, "d.png", "d.webp");
  // A missing output is no conflict: there is nothing to overwrite or lose, so the original still
  // comes back.
  fs::remove(work / "d.webp");
  const std::string blocked = list("s.png");
  replace(blocked, "s.png", "s.webp");
  // The run left nothing at s.png, so this new file is what blocks the way. Both it and s.webp
  // must survive.
  write_file(work / "s.png", "NEW");
  const std::string never = list("n.jpg");

  // One call mixes refusals with a success, which shows that a conflict on one item does not stop
  // the items after it.
  auto reply = restore({edited, deleted, blocked, never});
  ASSERT_EQ(reply.size(), 4u);
  EXPECT_EQ(reply[0].reason, "restore_conflict");
  EXPECT_EQ(reply[0].message, (work / "e.jpg").string() + " changed since Quillmark wrote it");
  EXPECT_EQ(read_file(work / "e.jpg"), "OUT, edited");
  EXPECT_EQ(reply[1].reason, "restored");
  EXPECT_EQ(read_file(work / "d.png"), "ORIGINAL d.png");
  EXPECT_EQ(reply[2].reason, "restore_conflict");
  EXPECT_EQ(reply[2].message, "something now exists at " + (work / "s.png").string());
  EXPECT_EQ(read_file(work / "s.png"), "NEW");
  EXPECT_EQ(read_file(work / "s.webp"), "OUT");
  EXPECT_EQ(reply[3].reason, "no_backup");
  // Only the restored item's result is stored.
  EXPECT_EQ(stored(edited)->reason, std::nullopt);
  EXPECT_EQ(stored(deleted)->reason, "restored");
  EXPECT_FALSE(stored(never).has_value());
  EXPECT_EQ(manifest().entries.size(), 3u);
  EXPECT_FALSE(manifest().entries[0].restored_at.has_value());
}

// The output's place taken by a link to a look-alike (same size and date) or by a fifo: the
// restore refuses at once, and neither the link, its target nor the stored original moves.
TEST_F(RestoreTest, ALinkOrFifoInTheOutputsPlaceIsAConflict) {
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "fifo" : "link");
    const std::string name = fifo ? "f.jpg" : "l.jpg";
    const std::string id = list(name);
    const std::string bid = replace(id, name, name);
    const fs::path out = work / name;
    const fs::path twin = work / ("twin " + name);
    fs::copy_file(out, twin);
    // With the size and date equal, a check that followed the link would take the twin for the
    // recorded output.
    fs::last_write_time(twin, fs::last_write_time(out));
    fs::remove(out);
    if (fifo) {
      // Opening a fifo for reading blocks until a writer comes, so a restore that simply opened
      // the output would hang here.
      ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);
    } else {
      fs::create_symlink(twin, out);
    }
    auto reply = restore({id});
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0].reason, "restore_conflict");
    EXPECT_EQ(reply[0].message, out.string() + " changed since Quillmark wrote it");
    EXPECT_EQ(fifo ? fs::is_fifo(fs::symlink_status(out)) : fs::is_symlink(fs::symlink_status(out)),
              true);
    EXPECT_EQ(read_file(twin), "OUT");
    const Manifest m = manifest();
    // Both rounds share one batch, so the last entry belongs to the current round.
    const BackupEntry& e = m.entries.back();
    EXPECT_EQ(read_file(e.backup_path), "ORIGINAL " + name);
    EXPECT_FALSE(e.restored_at.has_value());
    // A step left in the entry would mark a restore that stopped halfway; a refusal must not leave
    // one.
    EXPECT_FALSE(e.step.has_value());
  }
}

TEST_F(RestoreTest, AnOutputAnEarlierRestoreLeftAsideGoesWhenTheOriginalComesBack) {
  // An earlier restore moved the output aside and could not move it back: the entry keeps the
  // step and the name.
  const std::string id = list("r.jpg");
  replace(id, "r.jpg", "r.jpg");
  const fs::path aside = work / ".r.jpg.quillmark-restore-1a2b";
  // The rename and the manifest edit go together: the file stands aside under exactly the name the
  // entry records, so the next restore can find and remove it.
  fs::rename(work / "r.jpg", aside);
  Manifest m = manifest();
  m.entries[0].step = kStepRestore;
  m.entries[0].restore_tmp = aside.string();
  ASSERT_TRUE(write_manifest(f.core->backups, m).ok());

  EXPECT_EQ(restore({id})[0].reason, "restored");
  EXPECT_EQ(read_file(work / "r.jpg"), "ORIGINAL r.jpg");
  EXPECT_EQ(names(), (std::set<std::string>{"r.jpg", "sub"}));
  EXPECT_FALSE(manifest().entries[0].step.has_value());
  EXPECT_FALSE(manifest().entries[0].restore_tmp.has_value());
}

TEST_F(RestoreTest, UnknownIdTouchesNothing) {
  const std::string id = list("u.jpg");
  replace(id, "u.jpg", "u.jpg");
  // The known id comes first, yet its file stays as it was: ids are checked before the first
  // restore starts.
  auto r = restore_items(*f.core, {id, "i99"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), core_error(ErrorCode::not_found, "no item i99"));
  EXPECT_EQ(read_file(work / "u.jpg"), "OUT");
  EXPECT_TRUE(restore({}).empty());
  // The same id restores now, so the refused call used up neither the backup nor the stored
  // result.
  auto through_dispatch = dispatch(f.core, "restore", nlohmann::json{{"ids", {id}}});
  ASSERT_TRUE(through_dispatch.ok()) << through_dispatch.error().message;
  EXPECT_EQ((*through_dispatch)[0]["reason"], "restored");
}

// Sets or clears the immutable flag: even root cannot create files in such a folder.
bool set_immutable(const fs::path& dir, bool on) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  // Flags are written back only if they could be read, and with the other bits kept. The call
  // fails without the needed privilege or file system support, and the test then skips.
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

TEST_F(RestoreTest, ManifestNotWritableRefusesBeforeAnythingMoves) {
  // The step is recorded in the manifest before any file moves; when that fails, nothing does.
  const std::string id = list("m.jpg");
  replace(id, "m.jpg", "m.jpg");
  const fs::path batch = backup_batch_dir(f.core->backups, kBatch);
  if (!set_immutable(batch, true)) GTEST_SKIP() << "no immutable flag on this file system";
  auto reply = restore({id});
  // Cleared before the first ASSERT, which could leave the test early and keep the temporary
  // folder from being deleted.
  set_immutable(batch, false);
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0].state, JobState::failed);
  EXPECT_EQ(reply[0].reason, "io");
  EXPECT_EQ(read_file(work / "m.jpg"), "OUT");
  EXPECT_EQ(read_file(batch / "1" / "m.jpg"), "ORIGINAL m.jpg");
  for (const auto& e : fs::directory_iterator(work))
    EXPECT_EQ(e.path().filename().string().find(".quillmark-restore-"), std::string::npos);
}

}  // namespace
}  // namespace qm
