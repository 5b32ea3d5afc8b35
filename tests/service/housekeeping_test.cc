#include "service/housekeeping.h"

#include <sys/inotify.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "fs/done_marker_attr.h"
#include "jobs/job_queue.h"
#include "jobs/journal.h"
#include "platform/lock_file.h"
#include "support/restore_fixtures.h"
#include "service/backups_ops.h"

namespace qm {
namespace {

using test::CoreFixture;
using test::write_file;

TEST(Housekeeping, RetentionBoundariesAndBrokenManifests) {
  CoreFixture f;
  const std::int64_t now = test::now_ms();
  const std::int64_t hour = 3'600'000;
  const auto stays = f.write_batch("20260101-000000-aaaa", now - 7 * kDayMs + hour);
  const auto goes = f.write_batch("20260101-000000-bbbb", now - 7 * kDayMs - 1000);
  // Broken manifests: judged by the folder's modification time.
  const auto broken_old = f.core->backups.root / "20260101-000000-cccc";
  const auto broken_new = f.core->backups.root / "20260101-000000-dddd";
  write_file(broken_old / "manifest.json", "{not json");
  write_file(broken_new / "1/a.jpg", "x");  // no manifest at all
  test::set_mtime(broken_old, now - 8 * kDayMs);
  test::set_mtime(broken_new, now - 6 * kDayMs);
  fs::create_directories(f.core->backups.root / ".hidden");
  test::set_mtime(f.core->backups.root / ".hidden", 0);

  auto removed = expire_batches(*f.core, std::nullopt, now);
  ASSERT_TRUE(removed.ok()) << removed.error().message;
  EXPECT_EQ(*removed, 2u);
  EXPECT_TRUE(fs::exists(stays));
  EXPECT_FALSE(fs::exists(goes));
  EXPECT_FALSE(fs::exists(broken_old));
  EXPECT_TRUE(fs::exists(broken_new));
  EXPECT_TRUE(fs::exists(f.core->backups.root / ".hidden"));

  // One day: both older ones go; 0 days: everything before this millisecond.
  const auto fresh = f.write_batch("20260101-000000-eeee", now);
  EXPECT_EQ(expire_batches(*f.core, 1, now).value(), 2u);
  EXPECT_EQ(expire_batches(*f.core, 0, now).value(), 0u);
  EXPECT_EQ(expire_batches(*f.core, 0, now + 1).value(), 1u);
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(f.core->backups.root / ".hidden"));
}

TEST(Housekeeping, BatchOfAQueuedOrRunningJobSurvivesRetentionZero) {
  CoreFixture f;
  const std::int64_t old = test::now_ms() - 30 * kDayMs;
  BackupEntry entry;
  entry.index = 1;
  entry.item_id = "i7";
  const auto running = f.write_batch("20260101-000000-aaaa", old, {entry});
  const auto queued = f.write_batch("20260101-000000-bbbb", old);
  const auto idle = f.write_batch("20260101-000000-cccc", old);
  JobQueue& q = *f.core->queue;
  {
    std::lock_guard lock(q.lock);
    q.running["i7"] = RunningJob{make_cancel_token(), 0.0};
    LaneEntry lane;
    lane.item_id = "i8";
    lane.cancel = make_cancel_token();
    lane.job.batch_id = "20260101-000000-bbbb";
    q.light.push_back(std::move(lane));
  }
  EXPECT_EQ(batches_in_use(q, f.core->backups),
            (std::set<std::string>{"20260101-000000-aaaa", "20260101-000000-bbbb"}));

  auto removed = run_housekeeping(*f.core, 0);
  ASSERT_TRUE(removed.ok()) << removed.error().message;
  EXPECT_EQ(*removed, 1u);
  EXPECT_TRUE(fs::exists(running));
  EXPECT_TRUE(fs::exists(queued));
  EXPECT_FALSE(fs::exists(idle));

  // backupsClear refuses while the queue is busy and removes nothing.
  auto cleared = clear_backups(*f.core);
  ASSERT_FALSE(cleared.ok());
  EXPECT_EQ(cleared.error(), core_error(ErrorCode::not_allowed, "stored originals cannot be cleared while "
                                                       "files are being compressed"));
  EXPECT_TRUE(fs::exists(running));
  {
    std::lock_guard lock(q.lock);
    q.running.clear();
    q.light.clear();
  }
  EXPECT_EQ(clear_backups(*f.core).value(), 2u);
  EXPECT_FALSE(fs::exists(running));
  EXPECT_EQ(run_housekeeping(*f.core, 0).value(), 0u);
}

TEST(BackupsInfo, CountsBatchFoldersAndTheirRegularFiles) {
  CoreFixture f;
  EXPECT_EQ(backups_size(f.core->backups).batches, 0u);  // no backups folder yet
  const auto a = f.write_batch("20260101-000000-aaaa", 1);
  const std::uint64_t manifest_size = fs::file_size(a / "manifest.json");
  write_file(a / "1/photo.jpg", std::string(100, 'x'));
  fs::create_directories(f.core->backups.root / "20260101-000000-bbbb");
  write_file(f.core->backups.root / ".x/big", std::string(1000, 'x'));
  write_file(f.core->backups.root / "loose-file", "x");
  fs::create_symlink(a / "1/photo.jpg", a / "link");
  const BackupsSize size = backups_size(f.core->backups);
  EXPECT_EQ(size.batches, 2u);
  EXPECT_EQ(size.bytes, manifest_size + 100);

  EXPECT_EQ(clear_backups(*f.core).value(), 2u);
  EXPECT_TRUE(fs::exists(f.core->backups.root / ".x/big"));
  EXPECT_TRUE(fs::exists(f.core->backups.root / "loose-file"));
}

// A child process that holds `lock` until the parent closes the pipe.
struct LockHolder {
  explicit LockHolder(const fs::path& lock) {
    int ready[2], done[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(done), 0);
    pid = ::fork();
    if (pid == 0) {
      ::close(done[1]);  // so that the parent's close is seen as end of file
      LockedFile f = open_locked(lock.c_str(), true);
      char c = f.fd ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(done[0], &c, 1);
      ::_exit(0);
    }
    char c = 0;
    ::close(ready[1]);
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    ::close(ready[0]);
    ::close(done[0]);
    release_fd = done[1];
  }
  ~LockHolder() {
    ::close(release_fd);
    ::waitpid(pid, nullptr, 0);
  }
  pid_t pid = -1;
  int release_fd = -1;
};

pid_t dead_pid() {
  pid_t p = ::fork();
  if (p == 0) ::_exit(0);
  ::waitpid(p, nullptr, 0);
  return p;
}

TEST(Housekeeping, JournalsOfDeadOwnersOnly) {
  CoreFixture f;
  Core& core = *f.core;
  const fs::path journals = core.resolved_data_folder / "journal";
  const fs::path work = fs::canonical(f.dir.path());
  // Leftovers of one job: a hidden temporary output and a scratch folder.
  auto leftovers = [&](const std::string& tag) {
    Journal::Entry e{work / ("." + tag + ".jpg.quillmark-ab12.tmp"),
                     core.scratch_folder / ("i1-" + tag)};
    write_file(e.tmp, "partial");
    fs::create_directories(e.scratch);
    return e;
  };
  auto write_journal = [&](const std::string& stem, std::uint32_t pid, Journal::Entry e) {
    write_file(journals / (stem + ".json"), encode_journal_body({pid, {e}}));
  };

  const std::uint32_t dead = static_cast<std::uint32_t>(dead_pid());
  // Dead owner, no lock file: cleaned by the process test.
  const auto e1 = leftovers("dead");
  write_journal(std::to_string(dead) + "-0a1b2c3d", dead, e1);
  write_file(journals / (std::to_string(dead) + "-0a1b2c3d.json.new"), "{");
  // Dead owner with an unlocked lock file: cleaned, the lock file goes last.
  const auto e2 = leftovers("unlocked");
  write_journal("+" + std::to_string(dead) + "-11112222", dead, e2);
  write_file(journals / ("+" + std::to_string(dead) + "-11112222.lock"), "");
  // A live owner holding its lock: nothing touched.
  const std::string live = std::to_string(::getppid()) + "-33334444";
  const fs::path live_lock = journals / (live + ".lock");
  write_file(live_lock, "");
  LockHolder holder(live_lock);
  const auto e3 = leftovers("live");
  write_journal(live, static_cast<std::uint32_t>(::getppid()), e3);
  // A running process without lock file (pid 1), and names that are not journals.
  const auto e4 = leftovers("init");
  write_journal("1-55556666", 1, e4);
  write_file(journals / "notes.json", "");
  write_file(journals / (std::to_string(dead) + "-x.txt"), "");
  // Our own journal with its lock.
  const auto e5 = leftovers("own");
  ASSERT_TRUE(core.journal->record("i1", e5).ok());

  EXPECT_EQ(clean_dead_journals(core), 4u);
  for (const auto& e : {e1, e2}) {
    EXPECT_FALSE(fs::exists(e.tmp));
    EXPECT_FALSE(fs::exists(e.scratch));
  }
  for (const auto& e : {e3, e4, e5}) {
    EXPECT_TRUE(fs::exists(e.tmp));
    EXPECT_TRUE(fs::exists(e.scratch));
  }
  std::set<std::string> left;
  for (const auto& d : fs::directory_iterator(journals)) left.insert(d.path().filename());
  const std::string own = core.journal->file_path().filename().string();
  EXPECT_EQ(left, (std::set<std::string>{live + ".json", live + ".lock",
                                         "1-55556666.json", "notes.json",
                                         std::to_string(dead) + "-x.txt", own,
                                         journal_lock_path(own).string()}));
  core.journal->remove("i1");
}

// A child started by a killed owner can hold the lock a moment longer; the lock is waited for
// once its owner is gone, never while the owner lives.
TEST(Housekeeping, ALockOutlivingItsOwnerIsWaitedFor) {
  CoreFixture f;
  const fs::path journals = f.core->resolved_data_folder / "journal";
  const std::uint32_t dead = static_cast<std::uint32_t>(dead_pid());
  const fs::path lock_path = journals / (std::to_string(dead) + "-0c0ffee0.lock");
  write_file(lock_path, "");
  auto holder = std::make_optional<LockHolder>(lock_path);

  // The holder lets go once the first try has failed (its descriptor closed unwritten).
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, lock_path.c_str(), IN_CLOSE_NOWRITE), 0);
  std::thread release([&] {
    alignas(inotify_event) char buf[sizeof(inotify_event) + NAME_MAX + 1];
    (void)!::read(watch, buf, sizeof buf);
    holder.reset();
  });
  LockedFile taken;
  EXPECT_TRUE(journal_owner_ended(*f.core->roots, lock_path, dead, taken, std::chrono::minutes(5)));
  EXPECT_TRUE(taken.fd);
  release.join();
  ::close(watch);
  taken = LockedFile{};

  LockHolder live_holder(lock_path);
  LockedFile not_taken;
  EXPECT_FALSE(journal_owner_ended(*f.core->roots, lock_path,
                                   static_cast<std::uint32_t>(::getppid()), not_taken,
                                   std::chrono::minutes(5)));
}

// Stray hidden temporaries (a tool that outlived its process wrote one after its journal was
// cleaned) and unfinished manifest rewrites go by their exact names, unless in use.
TEST(Housekeeping, StrayTemporariesGoByTheirExactName) {
  CoreFixture f;
  Core& core = *f.core;
  const fs::path journals = core.resolved_data_folder / "journal";
  const fs::path work = fs::canonical(f.dir.path());
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
  // A dead journal whose own temporary is gone already: its folder is swept.
  const std::uint32_t dead = static_cast<std::uint32_t>(dead_pid());
  write_file(journals / (std::to_string(dead) + "-0a1b2c3d.json"),
             encode_journal_body({dead, {{work / ".x.jpg.quillmark-ab12.tmp", {}}}}));
  ASSERT_TRUE(core.journal
                  ->record("i1", {work / ".own.jpg.quillmark-0f0f.tmp", core.scratch_folder / "i1"})
                  .ok());
  const fs::path batch = core.backups.root / "b1";
  const struct Case {
    fs::path path;
    bool old;
    bool removed;
  } cases[] = {
      {work / ".photo.jpg.quillmark-1a2b.tmp", true, true},
      {work / ".a.b c.quillmark-00ff.tmp", true, true},
      {work / ".fresh.jpg.quillmark-1a2b.tmp", false, false},
      {work / ".photo.jpg.quillmark-1A2B.tmp", true, false},
      {work / "photo.jpg.quillmark-1a2b.tmp", true, false},
      {work / ".photo.jpg.quillmark-1a2b5.tmp", true, false},
      {work / ".photo.jpg.quillmark-1a2.tmp", true, false},
      {work / ".photo.jpg.quillmark-1a2b.tmp.keep", true, false},
      {work / ".quillmark-1a2b.tmp", true, false},
      {work / ".photo.jpg.quillmark-restore-1a2b", true, false},
      {work / ".own.jpg.quillmark-0f0f.tmp", true, false},  // a live journal lists it
      {batch / ".manifest.json.tmp-3c4d", true, true},
      {batch / ".manifest.json.tmp-3c4e", false, false},
      {batch / ".manifest.json.tmp-3C4D", true, false},
      {batch / ".manifest.json.tmp-3c4d5", true, false},
      {batch / "manifest.json.tmp-3c4d", true, false},
  };
  for (const Case& c : cases) {
    write_file(c.path, "partial");
    if (c.old) fs::last_write_time(c.path, long_ago);
  }
  // Never a folder or a link, whatever its name.
  fs::create_directories(work / ".dir.jpg.quillmark-0000.tmp");
  fs::create_symlink(work / ".photo.jpg.quillmark-1a2b.tmp.keep", work / ".l.jpg.quillmark-0001.tmp");

  EXPECT_EQ(clean_dead_journals(core), 2u);
  ASSERT_TRUE(expire_batches(core, 7, unix_ms(std::chrono::system_clock::now())).ok());
  for (const Case& c : cases) EXPECT_EQ(fs::exists(c.path), !c.removed) << c.path;
  EXPECT_TRUE(fs::is_directory(work / ".dir.jpg.quillmark-0000.tmp"));
  EXPECT_TRUE(fs::is_symlink(work / ".l.jpg.quillmark-0001.tmp"));
  EXPECT_TRUE(fs::is_directory(batch));
  core.journal->remove("i1");
}

TEST(Housekeeping, RepliesThroughTheDispatcher) {
  CoreFixture f;
  f.write_batch("20260101-000000-aaaa", 1);
  auto info = dispatch(f.core, "backupsInfo", nullptr);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->dump(), R"({"batches":1,"bytes":)" +
                              std::to_string(fs::file_size(f.core->backups.root /
                                                           "20260101-000000-aaaa/manifest.json")) +
                              "}");
  auto kept = dispatch(f.core, "housekeeping", nlohmann::json::parse(R"({"days":30})"));
  ASSERT_TRUE(kept.ok()) << kept.error().message;
  EXPECT_EQ(kept->dump(), R"({"removed":1})");  // created at 1 ms after the epoch
  auto cleared = dispatch(f.core, "backupsClear", nlohmann::json::object());
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ(cleared->dump(), R"({"removed":0})");
}

TEST(Housekeeping, JournalNames) {
  EXPECT_EQ(journal_name_pid("4711-0a1b.json"), 4711u);
  EXPECT_EQ(journal_name_pid("+12-x.lock"), 12u);
  EXPECT_EQ(journal_name_pid("4294967296-x.json"), std::nullopt);
  EXPECT_EQ(journal_name_pid("-1-x.json"), std::nullopt);
  EXPECT_EQ(journal_name_pid("12a-x.json"), std::nullopt);
  EXPECT_EQ(journal_name_stem("1-a.json.new"), "1-a");
  EXPECT_EQ(journal_name_stem("1-a.json"), "1-a");
  EXPECT_EQ(journal_name_stem("1-a.lock"), "1-a");
  EXPECT_EQ(journal_name_stem("1-a.txt"), std::nullopt);
}

TEST(Housekeeping, PreviewFilesComparedByCanonicalPath) {
  test::TempDir dir;
  fs::create_directories(dir / "real-cache");
  fs::create_symlink(dir / "real-cache", dir / "cache-link");
  CoreFixture f({}, (dir / "cache-link").string());
  PictureState& pictures = *f.core->pictures;
  const fs::path live = pictures.preview_folder / "p1xaaaa.webp";
  const fs::path stale = pictures.preview_folder / "p0xbbbb.webp";
  write_file(live, "live");
  write_file(stale, "stale");
  fs::create_directories(pictures.preview_folder / "p2xcccc.scratch");
  write_file(pictures.frames_folder / "i1-100.jpg", "frame");
  store_preview(pictures.preview_store, "p1xaaaa", PreviewEncoded{live, 4, "image/webp"});

  clean_picture_folders(*f.core);
  EXPECT_TRUE(fs::exists(live));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(pictures.preview_folder / "p2xcccc.scratch"));
  EXPECT_FALSE(fs::exists(pictures.frames_folder / "i1-100.jpg"));
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

TEST(Housekeeping, SettlesStepsOfEndedProcessesAndNeverExpiresAnUnsettledBatch) {
  test::CoreFixture f;
  const fs::path in = f.dir / "in";
  fs::create_directories(in);
  ASSERT_TRUE(add_allowed_root(*f.core->roots, in.string()).ok());
  const std::int64_t old = test::now_ms() - 30 * kDayMs;
  // No lock file and no such process: the owner has ended.
  const std::string dead = (f.core->resolved_data_folder / "journal" / "999999999-dead.json").string();

  auto stored_entry = [&](const std::string& batch, const std::string& name, const char* step,
                          const std::string& owner) {
    BackupEntry e;
    e.index = 1;
    e.item_id = "i1";
    e.original_path = (in / name).string();
    e.backup_path = (backup_entry_dir(f.core->backups, batch, 1) / name).string();
    e.step = step;
    e.owner = owner;
    e.place_path = e.original_path;
    test::write_file(e.backup_path, "original " + name);
    f.write_batch(batch, old, {e});
    return e;
  };
  // Killed between backup and placement: the original goes back, the batch may expire.
  const auto back = stored_entry("20260101-000000-aaaa", "a.jpg", kStepPlace, dead);
  // Still under way in this (live) process: untouched and kept.
  const auto live = stored_entry("20260101-000000-bbbb", "b.jpg", kStepPlace,
                                 f.core->journal->file_path().string());
  // Something else took the original's path: kept and reported.
  const auto taken = stored_entry("20260101-000000-cccc", "c.jpg", kStepBackup, dead);
  test::write_file(taken.original_path, "a different file");

  ASSERT_TRUE(run_housekeeping(*f.core, 0).ok());
  EXPECT_EQ(test::read_file(back.original_path), "original a.jpg");
  EXPECT_FALSE(fs::exists(backup_batch_dir(f.core->backups, "20260101-000000-aaaa")));
  EXPECT_EQ(test::read_file(live.backup_path), "original b.jpg");
  EXPECT_EQ(test::read_file(taken.backup_path), "original c.jpg");
  auto kept = read_manifest(f.core->backups, "20260101-000000-cccc");
  ASSERT_TRUE(kept.ok());
  ASSERT_EQ(kept->entries.size(), 1u);
  EXPECT_EQ(kept->entries[0].step, std::optional<std::string>(kStepBackup));
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// A placed output is adopted only when it carries the job's done-marker; clearing the store
// settles such steps first and never removes a batch still holding an unsettled entry.
TEST(Housekeeping, SettlementAdoptsOnlyAMarkedOutputAndClearingSettlesFirst) {
  test::CoreFixture f;
  const fs::path in = f.dir / "in";
  fs::create_directories(in);
  ASSERT_TRUE(add_allowed_root(*f.core->roots, in.string()).ok());
  const std::string dead = (f.core->resolved_data_folder / "journal" / "999999999-dead.json").string();
  const std::string marker = R"({"mode":"smart","appVersion":"0.6.0","at":"2025-01-31T09:05:00Z"})";

  auto stored_entry = [&](const std::string& batch, const std::string& name,
                          const std::string& placed) {
    BackupEntry e;
    e.index = 1;
    e.item_id = "i1";
    e.original_path = (in / name).string();
    e.backup_path = (backup_entry_dir(f.core->backups, batch, 1) / name).string();
    e.step = kStepPlace;
    e.owner = dead;
    e.place_path = (in / placed).string();
    test::write_file(e.backup_path, "original " + name);
    f.write_batch(batch, test::now_ms(), {e});
    return e;
  };
  // The job's output, marked, stands at the original's path: the entry is completed.
  const auto marked = stored_entry("20260101-000000-aaaa", "a.jpg", "a.jpg");
  test::write_file(marked.original_path, "output");
  ASSERT_EQ(::setxattr(marked.original_path.c_str(), kDoneMarkerAttr, marker.data(),
                       marker.size(), 0),
            0);
  // A file without the marker at the original's path is the user's: kept and reported.
  const auto unmarked = stored_entry("20260101-000000-bbbb", "b.jpg", "b.jpg");
  test::write_file(unmarked.original_path, "the user's new file");
  // An unmarked file at another place path is not the output: the original goes back.
  const auto elsewhere = stored_entry("20260101-000000-cccc", "c.png", "c.webp");
  test::write_file(*elsewhere.place_path, "someone else's");

  auto cleared = dispatch(f.core, "backupsClear", nlohmann::json::object());
  ASSERT_TRUE(cleared.ok()) << cleared.error().message;
  EXPECT_EQ(*cleared, (nlohmann::json{{"removed", 2}}));

  // The marked output was adopted, then its batch cleared as any complete one.
  EXPECT_EQ(test::read_file(marked.original_path), "output");
  EXPECT_FALSE(fs::exists(backup_batch_dir(f.core->backups, "20260101-000000-aaaa")));
  // The unsettled batch stays, with the original in it and the user's file untouched.
  EXPECT_EQ(test::read_file(unmarked.original_path), "the user's new file");
  EXPECT_EQ(test::read_file(unmarked.backup_path), "original b.jpg");
  auto kept = read_manifest(f.core->backups, "20260101-000000-bbbb");
  ASSERT_TRUE(kept.ok());
  ASSERT_EQ(kept->entries.size(), 1u);
  EXPECT_EQ(kept->entries[0].step, std::optional<std::string>(kStepPlace));
  // The original came back before its batch was cleared.
  EXPECT_EQ(test::read_file(elsewhere.original_path), "original c.png");
  EXPECT_EQ(test::read_file(*elsewhere.place_path), "someone else's");
}

}  // namespace
}  // namespace qm
