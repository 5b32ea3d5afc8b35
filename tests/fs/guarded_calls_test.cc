/*
 * Runs the guarded file system wrappers against an allowed folder, f.in, and a forbidden one,
 * f.out. A table of calls with one shared signature lets the first test hold them to the same
 * rules: outside paths give access_denied and missing ones give io, unless the call accepts a
 * missing path. The later tests cover what differs between wrappers, such as which ones follow
 * links, what a rename does with an occupied destination, and how created descriptors behave.
 * Outside files are read again afterwards to show they were left alone.
 */
#include "fs/guarded_calls.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "support/in_out_folders.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using test::TempDir;

using Fixture = test::InOutFolders;

// Runs one wrapper on a path; nullopt when it succeeded.
using Call = std::function<std::optional<CoreError>(const AllowedRoots&, const std::string&)>;

// Reduces wrappers with different result types to one optional error, dropping the value, so that
// they fit in one table.
template <class R>
std::optional<CoreError> outcome(const R& r) {
  if (r.ok()) return std::nullopt;
  return r.error();
}

struct CallCase {
  // The test also branches on this text: "lstat_entry" and names starting with "rename" expect
  // another path in the message, so changing a row's name changes what is checked.
  const char* name;
  Call call;
  bool missing_ok;  // succeeds on a path that does not exist yet
};

// The path under test is the rename's source and spare is its destination. The lambda copies spare
// because the caller passes a temporary string that may be gone when the calls run.
std::vector<CallCase> all_calls(const std::string& spare) {
  return {
      {"metadata", [](auto& r, auto& p) { return outcome(guarded_metadata(r, p)); }, false},
      {"lstat", [](auto& r, auto& p) { return outcome(guarded_lstat(r, p)); }, true},
      {"lstat_entry", [](auto& r, auto& p) { return outcome(guarded_lstat_entry(r, p)); }, false},
      {"create_dir_all", [](auto& r, auto& p) { return outcome(guarded_create_dir_all(r, p)); }, true},
      {"remove_file", [](auto& r, auto& p) { return outcome(guarded_remove_file(r, p)); }, false},
      {"remove_dir_all", [](auto& r, auto& p) { return outcome(guarded_remove_dir_all(r, p)); }, false},
      {"open", [](auto& r, auto& p) { return outcome(guarded_open(r, p)); }, false},
      {"create_file", [](auto& r, auto& p) { return outcome(guarded_create_file(r, p)); }, true},
      {"rename_exclusive_from",
       [spare](auto& r, auto& p) -> std::optional<CoreError> {
         MoveResult m = rename_exclusive(r, p, spare);
         if (m.ok()) return std::nullopt;
         return m.to_core_error(spare);
       },
       false},
  };
}

TEST(GuardedCalls, EveryCallRefusesOutsideAndReportsMissingAsIo) {
  Fixture f;
  test::write_file(f.out + "/file", "x");
  for (const auto& c : all_calls(f.in + "/spare")) {
    SCOPED_TRACE(c.name);
    // One path exists, one does not and one is a system file; all get the same refusal, so the
    // answer does not tell whether the file is there.
    for (const std::string& p : {f.out + "/file", f.out + "/missing", std::string("/etc/hostname")}) {
      auto err = c.call(f.roots, p);
      ASSERT_TRUE(err.has_value()) << p;
      EXPECT_EQ(err->code, ErrorCode::access_denied);
      // lstat_entry checks the parent folder, and its refusal names that folder.
      const bool parent = std::string(c.name) == "lstat_entry";
      const std::string shown = parent ? fs::path(p).parent_path().string() : p;
      EXPECT_EQ(err->message, shown + " is outside the allowed folders");
    }
    // The removing and creating calls are in the table too, so unchanged contents show that the
    // refusal came before they acted.
    EXPECT_EQ(test::read_file(f.out + "/file"), "x");

    // The redundant "/./" tells the caller's text from a normalized path: the message must begin
    // with the former.
    const std::string missing = f.in + "/./missing";
    auto err = c.call(f.roots, missing);
    if (c.missing_ok) {
      // The streamed text is evaluated only when the expectation fails, so err is not dereferenced
      // while empty.
      EXPECT_FALSE(err.has_value()) << err->message;
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->code, ErrorCode::io);
      // Renames name the destination; everything else the caller's own text.
      const bool rename = std::string(c.name).rfind("rename", 0) == 0;
      const std::string shown = rename ? f.in + "/spare" : missing;
      EXPECT_EQ(err->message.rfind(shown + ": ", 0), 0u) << err->message;
    }
    // create_dir_all and create_file leave something at this path. It is cleared so that the next
    // row again starts with a missing one.
    fs::remove_all(f.in + "/missing");
  }
}

TEST(GuardedCalls, ExclusiveRenameKeepsBothWhilePlainRenameReplaces) {
  Fixture f;
  const std::string a = f.in + "/a", b = f.in + "/b";
  test::write_file(a, "A");
  test::write_file(b, "B");

  MoveResult m = rename_exclusive(f.roots, a, b);
  EXPECT_TRUE(m.is_errno(EEXIST));
  EXPECT_EQ(m.to_core_error(b).message.rfind(b + ": ", 0), 0u);
  EXPECT_EQ(test::read_file(a), "A");
  EXPECT_EQ(test::read_file(b), "B");

  EXPECT_TRUE(rename_exclusive(f.roots, a, f.in + "/c").ok());
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(test::read_file(f.in + "/c"), "A");

  // Allowed source, destination outside: refused before anything moves.
  MoveResult out = rename_exclusive(f.roots, f.in + "/c", f.out + "/c");
  // A refusal by the roots check is a kind of its own, with its CoreError in check_error, apart
  // from failures reported by the system.
  EXPECT_EQ(out.kind, MoveResult::Kind::kCheckFailed);
  EXPECT_EQ(out.check_error.code, ErrorCode::access_denied);
  EXPECT_TRUE(fs::exists(f.in + "/c"));
}

TEST(GuardedCalls, LinksAreResolvedExceptByLstatEntryAndRemoveFile) {
  Fixture f;
  test::write_file(f.in + "/target", "t");
  fs::create_symlink(f.in + "/target", f.in + "/link");
  auto entry = guarded_lstat_entry(f.roots, f.in + "/link");
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry->type, FileType::kSymlink);
  EXPECT_EQ(guarded_metadata(f.roots, f.in + "/link")->type, FileType::kRegular);

  // remove_file removes the link itself and keeps its target, inside or outside the roots.
  test::write_file(f.out + "/outside", "o");
  fs::create_symlink(f.out + "/outside", f.in + "/link_out");
  // The second link points outside, but the entry itself lies in an allowed folder, and that is
  // what decides.
  for (const char* name : {"/link", "/link_out"}) {
    ASSERT_TRUE(guarded_remove_file(f.roots, f.in + name).ok()) << name;
    EXPECT_FALSE(fs::is_symlink(f.in + name)) << name;
  }
  EXPECT_EQ(test::read_file(f.in + "/target"), "t");
  EXPECT_EQ(test::read_file(f.out + "/outside"), "o");
  // A link to an outside folder does not carry the entry outside.
  fs::create_directory_symlink(f.out, f.in + "/to_out");
  // The last component is not followed but its parent is resolved, so this entry really lies in
  // f.out.
  EXPECT_EQ(guarded_remove_file(f.roots, f.in + "/to_out/outside").error().code,
            ErrorCode::access_denied);
  EXPECT_EQ(test::read_file(f.out + "/outside"), "o");
  fs::remove(f.in + "/to_out");

  // remove_dir_all removes a link to an outside folder without touching what it points to.
  test::write_file(f.out + "/keep", "k");
  fs::create_directories(f.in + "/scratch/deep");
  fs::create_directory_symlink(f.out, f.in + "/scratch/deep/to_out");
  // The recursive removal has to unlink to_out as an entry; descending into it would delete
  // f.out/keep.
  ASSERT_TRUE(guarded_remove_dir_all(f.roots, f.in + "/scratch").ok());
  EXPECT_FALSE(fs::exists(f.in + "/scratch"));
  EXPECT_EQ(test::read_file(f.out + "/keep"), "k");
}

TEST(GuardedCalls, CreatesFoldersAndFiles) {
  Fixture f;
  ASSERT_TRUE(guarded_create_dir_all(f.roots, f.in + "/x/y/z").ok());
  EXPECT_TRUE(guarded_create_dir_all(f.roots, f.in + "/x/y/z").ok());  // already there
  test::write_file(f.in + "/file", "x");
  // The first path has a file where the folder should be, the second has a file in the middle of
  // the path. Neither may pass as already there.
  for (const std::string& p : {f.in + "/file", f.in + "/file/below"}) {
    auto err = guarded_create_dir_all(f.roots, p);
    ASSERT_FALSE(err.ok()) << p;
    EXPECT_EQ(err.error().code, ErrorCode::io);
  }
  EXPECT_FALSE(guarded_remove_dir_all(f.roots, f.in + "/file").ok());  // not a folder

  auto fd = guarded_create_file(f.roots, f.in + "/x/new");
  ASSERT_TRUE(fd.ok());
  // Close-on-exec keeps the descriptor from being inherited by a program that this process starts.
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(write_all(fd->get(), "hello"), 0);
  // Closes the writing descriptor before the file is opened again for reading.
  fd->reset();
  auto in = guarded_open(f.roots, f.in + "/x/new");
  ASSERT_TRUE(in.ok());
  EXPECT_NE(::fcntl(in->get(), F_GETFD) & FD_CLOEXEC, 0);
  std::string bytes;
  EXPECT_EQ(read_to_end(in->get(), bytes), 0);
  EXPECT_EQ(bytes, "hello");
  EXPECT_EQ(guarded_metadata(f.roots, f.in + "/x/new")->size, 5u);
  EXPECT_EQ(*guarded_lstat(f.roots, f.in + "/x/new"), true);
}

TEST(GuardedCalls, PathsWithNulBytesFailAsIo) {
  Fixture f;
  const std::string bad = f.in + std::string("/a\0b", 4);
  auto err = guarded_open(f.roots, bad);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error(), core_error(ErrorCode::io, bad + " contains a NUL byte"));
  // guarded_lstat answers whether something exists, so a name that no file can have gives false
  // and not an error.
  EXPECT_EQ(*guarded_lstat(f.roots, bad), false);
  test::write_file(f.in + "/a", "x");
  // Here the NUL is in the destination, and the failure arrives as text in the MoveResult.
  MoveResult m = rename_exclusive(f.roots, f.in + "/a", bad);
  EXPECT_EQ(m.kind, MoveResult::Kind::kSystemError);
  EXPECT_EQ(m.text, bad + " contains a NUL byte");
  EXPECT_EQ(path_to_cstring(fs::path("/ok")).value(), "/ok");
}

}  // namespace
}  // namespace qm
