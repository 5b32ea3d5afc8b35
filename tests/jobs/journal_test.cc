#include "jobs/journal.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/lock_file.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    roots = std::make_shared<AllowedRoots>();
    ASSERT_TRUE(add_allowed_root(*roots, dir.str()).ok());
    journal = open_journal(dir.path(), roots);
  }

  fs::path lock_path() const { return journal_lock_path(journal->file_path()); }

  TempDir dir;
  SharedRoots roots;
  SharedJournal journal;
};

TEST_F(JournalTest, NameAndNothingOnDiskUntilFirstRecord) {
  const fs::path p = journal->file_path();
  EXPECT_EQ(p.parent_path(), dir.path() / "journal");
  const std::string name = p.filename().string();
  const std::string prefix = std::to_string(::getpid()) + "-";
  ASSERT_TRUE(name.starts_with(prefix));
  EXPECT_EQ(name.size(), prefix.size() + 8 + 5);
  EXPECT_EQ(lock_path().filename().string(), name.substr(0, name.size() - 5) + ".lock");
  EXPECT_EQ(journal_rewrite_path(p).filename().string(), name + ".new");

  journal->remove("nothing");
  EXPECT_TRUE(journal->claim("nothing"));
  EXPECT_FALSE(fs::exists(dir / "journal"));
}

TEST_F(JournalTest, FileFollowsEntriesInKeyOrderAndLockIsHeld) {
  const fs::path p = journal->file_path();
  ASSERT_TRUE(journal->record("i9-aaaa", {"/x/.b.jpg.quillmark-aaaa.tmp", "/s/i9-aaaa"}).ok());
  ASSERT_TRUE(fs::exists(lock_path()));
  ASSERT_TRUE(journal->record("i10-bbbb", {"/x/.a \"q\".jpg.quillmark-bbbb.tmp", "/s/i10-bbbb"}).ok());

  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(test::read_file(p),
            "{\"pid\":" + pid +
                ",\"entries\":[{\"tmp\":\"/x/.a \\\"q\\\".jpg.quillmark-bbbb.tmp\",\"scratch\":"
                "\"/s/i10-bbbb\"},{\"tmp\":\"/x/.b.jpg.quillmark-aaaa.tmp\",\"scratch\":\"/s/"
                "i9-aaaa\"}]}");
  EXPECT_FALSE(fs::exists(journal_rewrite_path(p)));
  auto body = decode_journal_body(test::read_file(p));
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->entries, journal->entries());

  // Another open file cannot take the lock, in this process as in any other.
  LockedFile other = open_locked(lock_path().c_str(), /*create=*/false);
  EXPECT_FALSE(other.fd.valid());
  EXPECT_EQ(other.error, EWOULDBLOCK);

  journal->remove("i9-aaaa");
  EXPECT_TRUE(fs::exists(p));
  journal->remove("i10-bbbb");
  EXPECT_FALSE(fs::exists(p));
  EXPECT_FALSE(fs::exists(lock_path()));
}

TEST_F(JournalTest, LockReleasedWhenTheOwnerEnds) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto own = open_journal(dir.path(), roots);
    bool ok = own->record("i1-aaaa", {"/x/.a.quillmark-aaaa.tmp", "/s/i1-aaaa"}).ok();
    ::_exit(ok ? 0 : 1);  // ends without emptying its journal
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  fs::path lock;
  for (const auto& e : fs::directory_iterator(dir / "journal"))
    if (e.path().extension() == ".lock") lock = e.path();
  ASSERT_FALSE(lock.empty());
  LockedFile taken = open_locked(lock.c_str(), /*create=*/false);
  EXPECT_TRUE(taken.fd.valid());
}

// A record whose write fails records nothing: the caller gives up on its temporary, and no
// entry that no file lists keeps the journal file or its lock alive.
TEST_F(JournalTest, FailedWriteRecordsNothingAndLeavesNoLock) {
  write_file(dir / "journal", "a file where the folder should be");
  EXPECT_EQ(journal->record("i1-aaaa", {"/x/.a.quillmark-aaaa.tmp", "/s/i1-aaaa"}).error().code,
            ErrorCode::io);
  EXPECT_TRUE(journal->entries().empty());
  fs::remove(dir / "journal");

  // The lock is taken, then the body cannot replace the folder standing at its name.
  fs::create_directories(journal->file_path());
  EXPECT_FALSE(journal->record("i1-aaaa", {"/x/.a.quillmark-aaaa.tmp", "/s/i1-aaaa"}).ok());
  EXPECT_TRUE(journal->entries().empty());
  EXPECT_FALSE(fs::exists(lock_path()));
  fs::remove(journal->file_path());

  ASSERT_TRUE(journal->record("i2-bbbb", {"/x/.b.quillmark-bbbb.tmp", "/s/i2-bbbb"}).ok());
  auto body = decode_journal_body(test::read_file(journal->file_path()));
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->entries.size(), 1u);
  journal->remove("i2-bbbb");
  EXPECT_FALSE(fs::exists(journal->file_path()));
  EXPECT_FALSE(fs::exists(lock_path()));
}

// The rewrite is created exclusively: a link planted at "<stem>.json.new" is never followed, and
// the rewrite takes a fresh name that still starts with the process id.
TEST_F(JournalTest, PlantedRewriteNameIsNeitherFollowedNorReplaced) {
  const fs::path p = journal->file_path();
  fs::create_directories(p.parent_path());
  write_file(dir / "victim", "victim");
  fs::create_symlink(dir / "victim", journal_rewrite_path(p));
  ASSERT_TRUE(journal->record("i1-aaaa", {"/x/.a.quillmark-aaaa.tmp", "/s/i1-aaaa"}).ok());
  EXPECT_EQ(test::read_file(dir / "victim"), "victim");
  EXPECT_TRUE(fs::is_symlink(journal_rewrite_path(p)));
  auto body = decode_journal_body(test::read_file(p));
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->entries.size(), 1u);
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(p.parent_path())) {
    EXPECT_TRUE(e.path().filename().string().starts_with(std::to_string(::getpid()) + "-"));
    ++files;
  }
  EXPECT_EQ(files, 3u);  // the journal, its lock and the planted link
}

TEST_F(JournalTest, ClaimAndAbandon) {
  const fs::path scratch_root = dir / "scratch";
  auto entry = [&](const std::string& n) {
    return Journal::Entry{dir / ("." + n + ".jpg.quillmark-a1b2.tmp"), scratch_root / n};
  };
  for (const std::string n : {"i1", "i2"}) {
    auto e = entry(n);
    write_file(e.tmp, "partial");
    write_file(e.scratch / "work", "x");
    ASSERT_TRUE(journal->record(n + "-a1b2", e).ok());
  }
  EXPECT_TRUE(journal->claim("i1-a1b2"));
  journal->abandon_unclaimed();
  // The claimed job is placing its output: its files stay.
  EXPECT_TRUE(fs::exists(entry("i1").tmp));
  EXPECT_TRUE(fs::exists(entry("i1").scratch));
  EXPECT_FALSE(fs::exists(entry("i2").tmp));
  EXPECT_FALSE(fs::exists(entry("i2").scratch));
  EXPECT_FALSE(journal->claim("i2-a1b2"));
  EXPECT_TRUE(journal->claim("i3-zzzz"));
  // The file is not rewritten by the abandon step.
  auto body = decode_journal_body(test::read_file(journal->file_path()));
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->entries.size(), 2u);
}

TEST(RemoveStaleTemps, OnlyHiddenTemporaryShapes) {
  TempDir dir;
  AllowedRoots roots;
  ASSERT_TRUE(add_allowed_root(roots, dir.str()).ok());
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {".photo.jpg.quillmark-a1b2.tmp", true},
      {".quillmark-x.quillmark-Z9.tmp", true},
      {".photo.jpg.quillmark-a1-b.tmp", false},
      {"photo.jpg.quillmark-a1b2.tmp", false},
      {".photo.jpg.quillmark-.tmp", false},
      {".photo.jpg.quillmark-a1b2.tmpx", false},
      {".photo.jpg.tmp", false},
      {".photo.jpg.quillmark-a1b2.tmp.tmp", true},  // a tool's own temporary beside ours
      {".photo.jpg.quillmark-a1b2.tmp.tmp.tmp", false},
      {".photo.jpg.quillmark-a1-b.tmp.tmp", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir / c.name;
    write_file(p, "x");
    EXPECT_EQ(remove_stale_temps(roots, {p, dir / "none"}, std::nullopt), c.removed ? 1u : 0u);
    EXPECT_EQ(fs::exists(p), !c.removed);
  }

  // A tool's temporary beside a recorded one goes with it.
  const fs::path ours = dir / ".p.png.quillmark-c3d4.tmp";
  write_file(ours, "x");
  write_file(dir / ".p.png.quillmark-c3d4.tmp.tmp", "x");
  EXPECT_EQ(remove_stale_temps(roots, {ours, dir / "none"}, std::nullopt), 2u);
  EXPECT_FALSE(fs::exists(dir / ".p.png.quillmark-c3d4.tmp.tmp"));

  // A link named like a temporary output is neither followed nor removed.
  write_file(dir / "target", "keep");
  const fs::path link = dir / ".l.quillmark-a1b2.tmp";
  fs::create_symlink(dir / "target", link);
  EXPECT_EQ(remove_stale_temps(roots, {link, dir / "none"}, std::nullopt), 0u);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(dir / "target"));
  // A relative tmp path is never considered.
  EXPECT_EQ(remove_stale_temps(roots, {".a.quillmark-a1b2.tmp", dir / "none"}, std::nullopt), 0u);
}

TEST(RemoveStaleTemps, ScratchMustLieDirectlyInTheRootWhenOneIsGiven) {
  TempDir dir;
  AllowedRoots roots;
  ASSERT_TRUE(add_allowed_root(roots, dir.str()).ok());
  const fs::path root = dir / "scratch";
  const fs::path inside = root / "i1-a1b2";
  const fs::path deeper = root / "sub" / "i2-a1b2";
  const fs::path elsewhere = dir / "other" / "i3-a1b2";
  for (const auto& p : {inside, deeper, elsewhere}) write_file(p / "f", "x");

  EXPECT_EQ(remove_stale_temps(roots, {dir / "no-tmp", deeper}, root), 0u);
  EXPECT_EQ(remove_stale_temps(roots, {dir / "no-tmp", elsewhere}, root), 0u);
  EXPECT_TRUE(fs::exists(deeper));
  EXPECT_TRUE(fs::exists(elsewhere));
  EXPECT_EQ(remove_stale_temps(roots, {dir / "no-tmp", inside}, root), 1u);
  EXPECT_FALSE(fs::exists(inside));
  // Without a root (the exit path) the folder goes wherever it is.
  EXPECT_EQ(remove_stale_temps(roots, {dir / "no-tmp", elsewhere}, std::nullopt), 1u);
  EXPECT_FALSE(fs::exists(elsewhere));
}

// What the next start's cleanup does with a dead process's journal: every listed temporary
// output and scratch folder goes, including outputs outside the allowed folders.
TEST(RemoveStaleTemps, DeadJournalEntriesAreCleaned) {
  TempDir data, user;
  AllowedRoots roots;
  ASSERT_TRUE(add_allowed_root(roots, data.str()).ok());
  const fs::path scratch_root = data / "scratch";
  Journal::Body body{4211, {}};
  for (const std::string n : {"i1", "i2"}) {
    Journal::Entry e{user / ("." + n + ".png.quillmark-0f0f.tmp"), scratch_root / (n + "-0f0f")};
    write_file(e.tmp, "partial");
    write_file(e.scratch / "frame.png", "x");
    body.entries.push_back(e);
  }
  auto decoded = decode_journal_body(encode_journal_body(body));
  ASSERT_TRUE(decoded.ok());
  ASSERT_EQ(*decoded, body);
  std::size_t removed = 0;
  for (const auto& e : decoded->entries) removed += remove_stale_temps(roots, e, scratch_root);
  EXPECT_EQ(removed, 4u);
  for (const auto& e : body.entries) {
    EXPECT_FALSE(fs::exists(e.tmp));
    EXPECT_FALSE(fs::exists(e.scratch));
  }
  EXPECT_FALSE(decode_journal_body("{\"pid\":1,\"entries\":[{\"tmp\":\"/a\"}]}").ok());
  EXPECT_FALSE(decode_journal_body("{\"pid\":1,\"entries\":[]").ok());
  EXPECT_FALSE(decode_journal_body("{\"pid\":1,\"pid\":2,\"entries\":[]}").ok());
  EXPECT_FALSE(decode_journal_body(std::string("{\"pid\":1,\"entries\":[]}\0x", 24)).ok());
  EXPECT_TRUE(decode_journal_body("{\"pid\":1,\"entries\":[]}").ok());
}

}  // namespace
}  // namespace qm
