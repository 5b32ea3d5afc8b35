// Jobs as background work, each keeping its threads to its processor share, seen from inside the
// jobs the queue runs: their own thread, a thread they start, the lanes lent to them, a tool they
// run, the thread options they build and the PNG optimiser's threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/image/png/optimiser/png_optimiser.h"
#include "engine/video/ffmpeg_args.h"
#include "engine/video/run_ffmpeg.h"
#include "jobs/processor_share.h"
#include "jobs/spare_lanes.h"
#include "platform/background_priority.h"
#include "platform/processors.h"
#include "support/fake_tool.h"
#include "support/png_bytes.h"
#include "support/png_images.h"
#include "support/process_state.h"
#include "support/runs_fixture.h"
#include "tools/media_input.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::QueueFixture;
using test::ScriptedEngine;
using test::thread_io_priority;
using test::thread_nice;

// A thread's priority as ionice and /proc/<pid>/stat show it.
struct Standing {
  std::optional<int> nice;
  std::string io;
  bool operator==(const Standing&) const = default;
  bool operator<(const Standing& o) const { return std::tie(nice, io) < std::tie(o.nice, o.io); }
};

Standing standing_of(pid_t tid) { return {thread_nice(tid), thread_io_priority(tid)}; }
Standing own_standing() { return standing_of(::gettid()); }

std::ostream& operator<<(std::ostream& os, const Standing& s) {
  return os << "nice " << (s.nice ? std::to_string(*s.nice) : "?") << ", " << s.io;
}

// The background priority from a thread that stood at `before`: never raised.
Standing lowered_from(const Standing& before) {
  return {std::max(before.nice.value_or(0), kBackgroundNice),
          before.io == "idle" ? "idle" : "best-effort: prio 7"};
}

// A fake ffmpeg that writes its niceness, its I/O priority and its arguments into the file
// named by its last argument.
constexpr const char* kReportingTool = R"(for a; do last=$a; done
io=$(ionice -p $$)
echo "$(cut -d' ' -f19 /proc/$$/stat)|$io|$*" > "$last")";

// The standings of the lanes `side` lent, each running one body: every slot's first body waits
// for the others'.
std::set<Standing> lent_lanes(SideBySide& side) {
  std::mutex mu;
  std::condition_variable all_in;
  unsigned entered = 0;
  std::set<Standing> lanes;
  side.run([&](size_t, unsigned slot) {
    std::unique_lock lock(mu);
    if (slot > 0) lanes.insert(own_standing());
    if (++entered <= side.slots()) {
      all_in.notify_all();
      all_in.wait(lock, [&] { return entered >= side.slots(); });
    }
  });
  return lanes;
}

// What a job saw of itself.
struct Seen {
  Standing job, started, tool;
  std::set<Standing> lanes;
  unsigned lanes_used = 0;
  std::string tool_args;
  std::set<std::thread::id> png_threads;
};

// Splits the fake tool's report.
void read_report(const std::string& text, Seen& seen) {
  const auto a = text.find('|'), b = text.find('|', a + 1);
  ASSERT_NE(b, std::string::npos) << text;
  seen.tool = {std::stoi(text.substr(0, a)), text.substr(a + 1, b - a - 1)};
  seen.tool_args = text.substr(b + 1);
  while (!seen.tool_args.empty() && seen.tool_args.back() == '\n') seen.tool_args.pop_back();
}

// Jobs on a queue of four lanes on four processors, with a folder of fake tools.
struct ShareFixture {
  ScopedProcessorCount processors{4};
  QueueFixture f{4};
  fs::path tools_dir = f.dir / "tools";
  ToolContext tools;

  ShareFixture() {
    fs::create_directories(tools_dir);
    test::write_tool(tools_dir, "ffmpeg", kReportingTool);
    tools = tool_context_new(EngineLocator{host_target_triple(), tools_dir, std::nullopt, {}},
                             f.roots);
  }
  ~ShareFixture() {
    EXPECT_TRUE(wait_until_idle(*f.queue, std::chrono::seconds(300)));
    set_spare_lanes(0);
  }

  // Runs an x264 encode of the job's file through the fake ffmpeg and reads its report.
  void run_tool(const JobContext& ctx, Seen& seen) const {
    media::Args a;
    media::push_common_args(a);
    push_media_input(a, ctx.item.path);
    media::append(a, media::build_encoder_args(media::VideoEncoder::libx264,
                                               media::QualityRate{23}, {}, FileFormat::mp4));
    const std::string report = (f.dir / (ctx.item.id + ".report")).string();
    media::push_arg(a, report);
    auto ran = media::run_ffmpeg(tools, ctx.cancel, a, {ctx.item.path, report}, {}, 1.0);
    ASSERT_TRUE(ran.ok()) << ran.error().message;
    read_report(test::read_file(report), seen);
  }

  // Queues `n` jobs running `body`; returns once all have ended.
  void run(int n, const std::function<void(const JobContext&, Seen&)>& body,
           std::map<std::string, Seen>& seen) {
    std::mutex mu;
    for (int i = 0; i < n; ++i) seen["j" + std::to_string(i)];
    auto engine = std::make_shared<ScriptedEngine>("image", [&](const JobContext& ctx) {
      Seen* mine;
      {
        std::lock_guard lock(mu);
        mine = &seen.at(ctx.item.id);
      }
      body(ctx, *mine);
      return EngineSkipped{"alreadyMinimal", std::nullopt};
    });
    std::vector<Job> jobs;
    for (int i = 0; i < n; ++i)
      jobs.push_back(f.job("j" + std::to_string(i), "f" + std::to_string(i) + ".jpg", "x", engine));
    enqueue_jobs(*f.queue, {}, std::move(jobs));
    ASSERT_TRUE(wait_until_idle(*f.queue, std::chrono::seconds(300)));
  }
};

// Holds `n` parties until all have come.
struct Meeting {
  explicit Meeting(int n) : left(n) {}
  void arrive() {
    std::unique_lock lock(mu);
    if (--left == 0) all.notify_all();
    all.wait(lock, [&] { return left == 0; });
  }
  std::mutex mu;
  std::condition_variable all;
  int left;
};

// A job's thread, a thread it starts, the lanes lent to it and a tool it runs are all background
// work; the thread that queued the job keeps its priority, and so do the lanes lent to it.
TEST(JobShare, AJobItsThreadsItsLanesAndItsToolsRunBelowTheWindow) {
  ShareFixture s;
  const Standing caller = own_standing();
  const Standing want = lowered_from(caller);
  std::map<std::string, Seen> seen;
  s.run(1, [&](const JobContext& ctx, Seen& me) {
    me.job = own_standing();
    std::thread([&] { me.started = own_standing(); }).join();
    // The idle lanes lent once the queue has nothing waiting.
    ASSERT_TRUE(eventually([] { return spare_lanes() == 3; }));
    SideBySide side(4);
    me.lanes_used = side.slots();
    me.lanes = lent_lanes(side);
    s.run_tool(ctx, me);
  }, seen);
  const Seen& me = seen.at("j0");
  EXPECT_EQ(me.job, want);
  EXPECT_EQ(me.started, want);
  EXPECT_EQ(me.tool, want);
  EXPECT_EQ(me.lanes_used, 4u);
  EXPECT_EQ(me.lanes, std::set<Standing>{want});
  EXPECT_EQ(own_standing(), caller);

  // The page's answers, at the caller's priority, borrow lanes that keep it.
  set_spare_lanes(3);
  SideBySide side(4);
  ASSERT_EQ(side.slots(), 4u);
  EXPECT_EQ(lent_lanes(side), std::set<Standing>{caller});
}

// The thread options a job builds and its PNG optimiser's threads follow its share: one lane
// each when four jobs fill the four processors, the idle lanes too when one runs alone.
TEST(JobShare, AJobsThreadOptionsFollowItsShare) {
  const std::string png = test::rgba_png(96, 96, test::natural_photo(96, 96));
  const struct {
    int jobs;
    const char* decoder;  // "-threads N" before the input
    const char* x264;     // its frame threads
    std::optional<size_t> png_threads;
  } cases[] = {{4, "-threads 1 -i", "-threads 1", 1}, {1, "-threads 4 -i", "-threads 6", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.jobs) + " jobs");
    ShareFixture s;
    Meeting started(c.jobs), measured(c.jobs);
    std::map<std::string, Seen> seen;
    s.run(c.jobs, [&](const JobContext& ctx, Seen& me) {
      started.arrive();
      // Alone, the job reads its share once the queue has lent its idle lanes.
      if (c.jobs == 1) ASSERT_TRUE(eventually([] { return spare_lanes() == 3; }));
      s.run_tool(ctx, me);
      std::mutex mu;
      auto optimised = optimise_png(png, PngOptimiserMode::standard, nullptr, [&](double) {
        std::lock_guard lock(mu);
        me.png_threads.insert(std::this_thread::get_id());
      });
      EXPECT_TRUE(optimised.ok());
      // No job ends (and lends its lane) before every job has measured.
      measured.arrive();
    }, seen);
    ASSERT_EQ(seen.size(), size_t(c.jobs));
    for (const auto& [id, me] : seen) {
      SCOPED_TRACE(id);
      EXPECT_NE(me.tool_args.find(c.decoder), std::string::npos) << me.tool_args;
      EXPECT_NE(me.tool_args.find("-c:v libx264 -preset slow -crf 23 -pix_fmt yuv420p -profile:v high " +
                                  std::string(c.x264)),
                std::string::npos)
          << me.tool_args;
      if (c.png_threads) EXPECT_EQ(me.png_threads.size(), *c.png_threads);
    }
  }
}

}  // namespace
}  // namespace qm
