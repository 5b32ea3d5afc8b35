// Jobs and the probe on a real file system that keeps no user extended attributes (a bindfs
// mount with --xattr-none): the output is placed without a done-marker and says so, and the
// probe finds no marker without failing. Skipped where bindfs or FUSE is missing.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdlib>

#include "jobs/job_worker.h"
#include "probe/probe.h"
#include "support/runs_fixture.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::QueueFixture;
using test::ScriptedEngine;

// `source` seen at `mount` through bindfs without user attributes; unmounted on destruction.
class NoXattrMount {
 public:
  NoXattrMount(const fs::path& source, const fs::path& mount) : mount_(mount) {
    fs::create_directories(source);
    fs::create_directories(mount);
    const std::string cmd = "bindfs --xattr-none '" + source.string() + "' '" + mount.string() +
                            "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      why_ = "bindfs could not mount (not installed, or no FUSE here)";
      return;
    }
    mounted_ = true;
    const fs::path probe = mount / ".xattr-probe";
    test::write_file(probe, "x");
    const int rc = ::setxattr(probe.c_str(), "user.test", "1", 1, 0);
    const int err = errno;
    fs::remove(probe);
    if (rc == 0 || (err != ENOTSUP && err != EOPNOTSUPP)) why_ = "the mount keeps user attributes";
  }
  ~NoXattrMount() {
    if (!mounted_) return;
    if (::umount2(mount_.c_str(), MNT_DETACH) != 0) {
      const std::string cmd = "fusermount -u '" + mount_.string() + "' >/dev/null 2>&1";
      (void)std::system(cmd.c_str());
    }
  }
  // Empty when the mount is usable.
  const std::string& why_not() const { return why_; }

 private:
  fs::path mount_;
  bool mounted_ = false;
  std::string why_;
};

TEST(NoUserAttributes, ReplaceRunPlacesTheOutputWithoutAMarkerAndSaysSo) {
  QueueFixture f;
  const NoXattrMount mount(f.dir / "src", f.dir / "mnt");
  if (!mount.why_not().empty()) GTEST_SKIP() << mount.why_not();

  const std::string original(100'000, 'o');
  Job job = f.job("i1", "mnt/a.jpg", original,
                  std::make_shared<ScriptedEngine>("image", [](const JobContext& ctx) {
                    return test::write_half(ctx);
                  }));
  const fs::path path = f.dir / "mnt" / "a.jpg";
  job.item.dir = path.parent_path().string();
  job.item.name = "a.jpg";
  const Item probed = probe_file(*f.roots, f.queue->env.tools, "i1", path.string(), CancelToken{});
  EXPECT_FALSE(probed.marker);
  ASSERT_TRUE(probed.identity);
  job.item.identity = probed.identity;

  const Result r = f.run_one(std::move(job));
  ASSERT_EQ(r.state, JobState::done) << r.message.value_or("");
  EXPECT_EQ(r.output_path, path.string());
  EXPECT_TRUE(r.backup_id);
  EXPECT_NE(r.message.value_or("").find("no done-marker"), std::string::npos);
  EXPECT_EQ(test::read_file(path), original.substr(0, 50'000));
  EXPECT_EQ(test::read_file(f.dir / "src" / "a.jpg"), original.substr(0, 50'000));
  auto placed = CheckedFile::open(*f.roots, path.string());
  ASSERT_TRUE(placed.ok()) << placed.error().message;
  EXPECT_FALSE(read_done_marker(*placed).marker);
  // The output probes as a plain file again: no marker, nothing refused.
  const Item again = probe_file(*f.roots, f.queue->env.tools, "i2", path.string(), CancelToken{});
  EXPECT_FALSE(again.marker);
  EXPECT_EQ(again.size, 50'000u);
}

}  // namespace
}  // namespace qm
