// A path whose file was swapped between adding and starting: the job fails with a coded error
// before anything is read or moved; a link the user added directly still works.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "jobs/job_worker.h"
#include "probe/probe.h"
#include "support/runs_fixture.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::QueueFixture;
using test::ScriptedEngine;

// Files below the backup store's root (the originals it holds).
std::size_t stored_files(const fs::path& backups) {
  std::size_t n = 0;
  std::error_code ec;
  if (!fs::exists(backups, ec)) return 0;
  for (const auto& e : fs::recursive_directory_iterator(backups))
    if (e.is_regular_file() && e.path().filename() != "manifest.json") ++n;
  return n;
}

TEST(SwappedPath, JobFailsBeforeTouchingAnythingUnlessThePathStillHoldsWhatWasProbed) {
  const std::string a_bytes(100'000, 'a');
  const std::string b_bytes(90'000, 'b');
  struct Case {
    const char* name;
    bool added_as_link;  // a.jpg is a link to b.jpg when probed
    std::function<void(const fs::path& a, const fs::path& b)> before_start;
    std::function<void(const fs::path& a, const fs::path& b)> during_engine;
    bool fails;
  };
  const auto to_link = [](const fs::path& a, const fs::path& b) {
    fs::remove(a);
    fs::create_symlink(b, a);
  };
  const std::vector<Case> cases{
      {"unchanged", false, {}, {}, false},
      {"link to another file", false, to_link, {}, true},
      {"fifo", false,
       [](const fs::path& a, const fs::path&) {
         fs::remove(a);
         ASSERT_EQ(::mkfifo(a.c_str(), 0600), 0);
       },
       {}, true},
      {"another file renamed over it", false,
       [](const fs::path& a, const fs::path& b) {
         fs::copy_file(b, a.string() + ".new");
         fs::rename(a.string() + ".new", a);
       },
       {}, true},
      {"rewritten in place", false,
       [&](const fs::path& a, const fs::path&) { test::write_file(a, a_bytes + "more"); }, {},
       true},
      {"link swapped in while the engine runs", false, {}, to_link, true},
      {"link added by the user", true, {}, {}, false},
      {"link added by the user, then retargeted", true,
       [](const fs::path& a, const fs::path& b) {
         fs::remove(a);
         fs::copy_file(b, b.string() + ".2");
         fs::create_symlink(b.string() + ".2", a);
       },
       {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueueFixture f;
    const fs::path a = f.dir / "a.jpg";
    const fs::path b = f.dir / "b.jpg";
    std::atomic<int> engine_calls{0};
    std::function<void(const fs::path&, const fs::path&)> during = c.during_engine;
    Job job = f.job("i1", "a.jpg", a_bytes,
                    std::make_shared<ScriptedEngine>("image", [&](const JobContext& ctx) {
                      ++engine_calls;
                      EngineOutcome out = test::write_half(ctx);
                      if (during) during(a, b);
                      return out;
                    }));
    test::write_file(b, b_bytes);
    if (c.added_as_link) {
      fs::remove(a);
      fs::create_symlink(b, a);
    }
    const Item probed = probe_file(*f.roots, f.queue->env.tools, "i1", a.string(), CancelToken{});
    ASSERT_TRUE(probed.identity);
    EXPECT_EQ(probed.identity->is_link, c.added_as_link);
    job.item.identity = probed.identity;
    job.item.size = probed.size;
    if (c.before_start) c.before_start(a, b);

    const Result r = f.run_one(std::move(job));
    // b.jpg is never read into an output nor moved into the store under a.jpg's name.
    EXPECT_EQ(test::read_file(b), b_bytes);
    if (c.fails) {
      EXPECT_EQ(r.state, JobState::failed);
      EXPECT_EQ(r.reason, "io");
      EXPECT_NE(r.message.value_or("").find("changed since it was added"), std::string::npos)
          << r.message.value_or("");
      EXPECT_FALSE(r.backup_id);
      EXPECT_EQ(stored_files(f.dir / "data" / "backups"), 0u);
      EXPECT_EQ(engine_calls.load(), c.during_engine ? 1 : 0);
    } else {
      EXPECT_EQ(r.state, JobState::done) << r.message.value_or("");
      EXPECT_TRUE(r.backup_id.has_value());
      // Replacing a link the user added replaces the link; its target stays where it is.
      if (c.added_as_link) EXPECT_FALSE(fs::is_symlink(a));
      EXPECT_EQ(engine_calls.load(), 1);
    }
    // Nothing hidden is left beside the files.
    for (const auto& e : fs::directory_iterator(f.dir.path()))
      EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
  }
}

}  // namespace
}  // namespace qm
