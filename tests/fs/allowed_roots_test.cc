/*
 * Checks how paths are resolved and held against a list of allowed root folders, using real files
 * and links in a temporary folder. The tests add roots first, then pass paths as a caller would
 * spell them to the check, read and create calls. A path is judged by where it leads once dots and
 * links are resolved, while errors quote the caller's spelling. The last test runs creation and
 * checking from several threads over one shared AllowedRoots.
 */
#include "fs/allowed_roots.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fs/guarded_calls.h"

#include "base/cancel_token.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using test::TempDir;

TEST(AllowedRoots, RefusesRelativeAndEmptyPaths) {
  // No root is added, yet the expected error is about the path not being absolute: that check
  // comes before the one against the roots.
  AllowedRoots roots;
  for (std::string p : {"", "relative/x"}) {
    auto r = check_allowed_path(roots, p);
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error(), core_error(ErrorCode::access_denied, p + " is not an absolute path"));
  }
}

TEST(AllowedRoots, AcceptsTheRootAndDeepMissingPaths) {
  TempDir dir;
  AllowedRoots roots;
  ASSERT_TRUE(add_allowed_root(roots, dir.str()).ok());
  auto self = check_allowed_path(roots, dir.str());
  ASSERT_TRUE(self.ok());
  EXPECT_EQ(*self, dir.path());
  // The doubled slash and the dot vanish from the result. Nothing from "new" on exists, so a path
  // can be approved before its folders are made.
  auto deep = check_allowed_path(roots, dir.str() + "//new/./deep/file.jpg");
  ASSERT_TRUE(deep.ok());
  EXPECT_EQ(*deep, dir.path() / "new/deep/file.jpg");
}

TEST(AllowedRoots, RefusesWhatLeavesTheRoots) {
  TempDir dir;
  std::filesystem::create_directories(dir / "Pictures");
  // Shares its leading characters with the root Pictures, so a plain string prefix test would
  // wrongly let it in.
  std::filesystem::create_directories(dir / "Pictures2");
  std::filesystem::create_directories(dir / "Documents");
  test::write_file(dir / "Documents/x", "x");
  std::filesystem::create_symlink(dir / "Documents", dir / "Pictures/out");
  // A link whose target does not exist. Writing through it would create the file in Documents,
  // outside the root, so it must be refused like a live link.
  std::filesystem::create_symlink(dir / "Documents/gone", dir / "Pictures/dangling");
  AllowedRoots roots;
  ASSERT_TRUE(add_allowed_root(roots, (dir / "Pictures").string()).ok());

  const std::string base = (dir / "Pictures").string();
  for (std::string p : {base + "/../Documents/x", base + "/../Documents/missing",
                        base + "/out/x", base + "/dangling", base + "/dangling/new.jpg",
                        (dir / "Pictures2/x").string(), std::string("/nothing/here")}) {
    auto r = check_allowed_path(roots, p);
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error(), core_error(ErrorCode::access_denied, p + " is outside the allowed folders"));
  }
  // resolve_path takes no roots and accepts this missing path unchanged, so the refusal above
  // comes from the comparison with the roots.
  EXPECT_EQ(*resolve_path("/nothing/here"), std::filesystem::path("/nothing/here"));
}

TEST(AllowedRoots, MergesRootsInOrder) {
  TempDir dir;
  for (auto sub : {"a/b", "c"}) std::filesystem::create_directories(dir / sub);
  AllowedRoots roots;
  ASSERT_TRUE(add_allowed_root(roots, (dir / "a/b").string()).ok());
  ASSERT_TRUE(add_allowed_root(roots, (dir / "c").string()).ok());
  // Already covered by a/b, so the call succeeds without adding an entry, even though this folder
  // was never created.
  ASSERT_TRUE(add_allowed_root(roots, (dir / "a/b/deeper").string()).ok());
  EXPECT_EQ(roots.snapshot(), (std::vector<std::filesystem::path>{dir / "a/b", dir / "c"}));
  ASSERT_TRUE(add_allowed_root(roots, (dir / "a").string()).ok());
  // The wider root a swallows a/b and goes to the end, turning [a/b, c] into [c, a].
  EXPECT_EQ(roots.snapshot(), (std::vector<std::filesystem::path>{dir / "c", dir / "a"}));
  EXPECT_FALSE(add_allowed_root(roots, "rel").ok());
  EXPECT_EQ(roots.snapshot().size(), 2u);
}

TEST(AllowedRoots, ReadAllowedReadsWholeFilesAndNamesTheCallersPath) {
  TempDir dir;
  test::write_file(dir / "f.bin", std::string(100000, 'q'));
  AllowedRoots roots;
  ASSERT_TRUE(add_allowed_root(roots, dir.str()).ok());
  auto bytes = read_allowed(roots, dir.str() + "/./f.bin");
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->size(), 100000u);
  auto missing = read_allowed(roots, dir.str() + "/nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ErrorCode::io);
  // rfind with position 0 is a starts-with test. The message must open with the path as the caller
  // gave it; the reason after the colon is left open.
  EXPECT_EQ(missing.error().message.rfind(dir.str() + "/nope: ", 0), 0u);

  // Over several read steps, byte for byte; empty; stopped by a set token.
  std::string varied(5 * (1 << 19) + 7, '\0');
  // Neighbouring bytes differ (0, 16, 32, 49, ...), so shifted data would show. The length is 5 *
  // 524288 + 7 = 2621447 bytes, which makes reads in power-of-two steps end on a short piece.
  for (size_t i = 0; i < varied.size(); ++i) varied[i] = static_cast<char>((i * 131) >> 3);
  test::write_file(dir / "big.bin", varied);
  test::write_file(dir / "empty.bin", "");
  EXPECT_EQ(read_allowed(roots, (dir / "big.bin").string()).value(), varied);
  EXPECT_EQ(read_allowed(roots, (dir / "empty.bin").string()).value(), "");
  CancelToken stop;
  // Set before the read begins, so the result does not depend on timing.
  stop.cancel();
  EXPECT_EQ(read_allowed(roots, (dir / "big.bin").string(), &stop).error().code,
            ErrorCode::cancelled);
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// Eight jobs creating one mirror folder at once: a folder that appears between resolving and
// looking again is not taken for a dangling link.
TEST(AllowedRoots, ParallelCreationOfOneFolderNeverRefuses) {
  test::TempDir dir;
  AllowedRoots roots;
  ASSERT_TRUE(add_allowed_root(roots, dir.path().string()).ok());
  // Atomic because the eight threads of a round all add to it; the main thread judges the total
  // after the joins.
  std::atomic<int> refused{0};
  // Each round uses a new name, so r0/a/b, r1/a/b and so on are all missing at the start and every
  // level is raced for again.
  for (int round = 0; round < 40; ++round) {
    const std::string folder =
        (dir.path() / ("r" + std::to_string(round)) / "a" / "b").string();
    // Holds the threads at a common start, so that their calls overlap instead of running one
    // after another as they are spawned.
    std::atomic<bool> go{false};
    std::vector<std::thread> jobs;
    for (int j = 0; j < 8; ++j)
      jobs.emplace_back([&] {
        while (!go) std::this_thread::yield();
        if (!guarded_create_dir_all(roots, folder).ok()) ++refused;
        if (!check_allowed_path(roots, folder + "/out.png").ok()) ++refused;
      });
    go = true;
    // Joined inside the round because the threads hold references to go and folder, which end with
    // it.
    for (auto& t : jobs) t.join();
  }
  EXPECT_EQ(refused, 0);
}

}  // namespace
}  // namespace qm
