/*
 * Tests what surrounds an encode: the engines' fixed answers, the cleaning of scratch folders, and
 * the running of ffmpeg with progress, failure and cancellation. The scratch tests build real
 * folders with set times and look at what is left on disk. The run test puts a shell script in
 * place of ffmpeg, which picks its behaviour from words in its arguments and logs its command
 * line. Its runs share one cancel token and one log, so their order matters.
 */
#include "engine/video/media_engines.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "engine/video/run_ffmpeg.h"
#include "support/media_fixture.h"
#include "tools/media_input.h"

namespace qm::media {
namespace {

using Clock = std::chrono::system_clock;

// Sets both the access and the modification time, splitting the time into whole seconds and the
// nanoseconds left over. A link is stamped itself and not its target. A failed assertion leaves
// just this helper, and the calling test goes on.
void set_mtime(const fs::path& p, Clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(MediaEnginesTest, NamesAndLanes) {
  VideoEngine video("/nowhere/scratch");
  AudioEngine audio;
  const Item item;
  const Plan plan;
  EXPECT_EQ(video.name(), "video");
  EXPECT_EQ(audio.name(), "audio");
  EXPECT_TRUE(video.is_heavy(item, plan));
  EXPECT_FALSE(audio.is_heavy(item, plan));
  // An empty locator is enough here: neither engine reports a missing tool at this point.
  EXPECT_EQ(video.unavailable_reason(item, plan, EngineLocator{}), std::nullopt);
  EXPECT_EQ(audio.unavailable_reason(item, plan, EngineLocator{}), std::nullopt);
  // The two engines share one cache, so the addresses must be equal and not just the contents.
  EXPECT_EQ(&video.caps_cache(), &audio.caps_cache());
}

TEST(MediaEnginesTest, ScratchSweepOncePerEngineByAge) {
  test::MediaDir m;
  const fs::path scratch = m / "scratch";
  const auto now = Clock::now();
  auto folder = [&](const std::string& name, std::chrono::seconds age) {
    fs::create_directories(scratch / name / "inner");
    test::write_file(scratch / name / "inner" / "f", "x");
    // The time is set last because creating "inner" updates the folder's own. The contents stay
    // new, so "old" is swept by the age of the folder itself.
    set_mtime(scratch / name, now - age);
  };
  // The limit is 24 hours, or 86400 seconds, and is inclusive: one second less is kept. The sweep
  // gets the same "now" as the folders, so the age is exact.
  folder("young", std::chrono::seconds(86399));
  folder("old", std::chrono::seconds(86400));
  test::write_file(scratch / "file", "x");
  set_mtime(scratch / "file", now - std::chrono::hours(100));
  fs::create_directories(m / "elsewhere");
  set_mtime(m / "elsewhere", now - std::chrono::hours(100));
  // The link is new but its target is 100 hours old, so a sweep that followed it would put
  // "elsewhere" at risk.
  fs::create_directory_symlink(m / "elsewhere", scratch / "link");

  sweep_scratch(*m.roots, scratch, now);
  EXPECT_TRUE(fs::exists(scratch / "young" / "inner" / "f"));
  EXPECT_FALSE(fs::exists(scratch / "old"));
  EXPECT_TRUE(fs::exists(scratch / "file"));
  EXPECT_TRUE(fs::exists(m / "elsewhere"));

  VideoEngine engine(scratch);
  // Made after the engine, so its removal shows that sweep_once did the work and not the
  // constructor. This call takes no time argument, hence an age well past the limit.
  folder("old2", std::chrono::hours(30));
  EXPECT_TRUE(engine.sweep_once(*m.roots));
  EXPECT_FALSE(fs::exists(scratch / "old2"));
  folder("old3", std::chrono::hours(30));
  EXPECT_FALSE(engine.sweep_once(*m.roots));  // a second job does not sweep
  EXPECT_TRUE(fs::exists(scratch / "old3"));
  sweep_scratch(*m.roots, m / "missing", now);  // errors are ignored
}

TEST(MediaEnginesTest, ScratchGuardRemovesTheJobFolder) {
  test::MediaDir m;
  // The inner folder makes the removal recursive.
  fs::create_directories(m / "job" / "deep");
  {
    ScratchGuard guard(m / "job", *m.roots);
    // At the end of the block "moved" goes first and removes the folder, then the emptied "guard"
    // is destroyed.
    ScratchGuard moved(std::move(guard));
  }
  EXPECT_FALSE(fs::exists(m / "job"));
  test::write_file(m / "plain", "x");
  { ScratchGuard file_guard(m / "plain", *m.roots); }
  EXPECT_TRUE(fs::exists(m / "plain"));  // only a directory is removed
  { ScratchGuard outside("/etc", *m.roots); }
  EXPECT_TRUE(fs::exists("/etc"));
}

// An address is cut only with hex digits after 0x and a closing bracket behind them, so the third
// and fourth texts stay as they are. Two tags in one text both lose theirs.
TEST(RunFfmpegTest, FailureTextLosesPointerAddresses) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"[matroska,webm @ 0x5556c0a1b2c0] EBML header parsing failed",
       "[matroska,webm] EBML header parsing failed"},
      {"[libx264 @ 0xabc] a / [aac @ 0x1f] b", "[libx264] a / [aac] b"},
      {"no address @ 0x here", "no address @ 0x here"},
      {"[in @ 0x12", "[in @ 0x12"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(without_pointer_addresses(c.in), c.out) << c.in;
}

TEST(RunFfmpegTest, ProgressStopsAndStats) {
  test::MediaDir m;
  // The log is overwritten by each run, so it holds just the latest command line.
  m.tool("ffmpeg", R"(echo "$*" > "$(dirname "$0")/log"
case "$*" in
  *fail*) echo "[matroska,webm @ 0x5556c0a1b2c0] Invalid argument" >&2; exit 1 ;;
  *slow*) sleep 30 ;;
esac
printf 'frame=10\nout_time_us=500000\nprogress=continue\nout_time_us=1000000\nprogress=end\n')");
  const auto in = m / "in.wav";
  test::write_file(in, "x");
  std::vector<double> seen;
  CancelToken cancel;
  Args ok_args;
  push_media_input(ok_args, in.string());
  ok_args.emplace_back("ok");
  auto ok = run_ffmpeg(m.fake, cancel, ok_args, {in.string()},
                       [&seen](double f) { seen.push_back(f); }, 2.0);
  ASSERT_TRUE(ok.ok());
  // The total is 2 seconds, so 500000 microseconds give 0.25 and 1000000 give 0.5. The end marker
  // does not raise the last value to 1.
  EXPECT_EQ(seen, (std::vector<double>{0.25, 0.5}));
  EXPECT_TRUE(ok->last.ended);
  EXPECT_EQ(ok->last.out_time_us, 1000000);
  EXPECT_TRUE(ok->elapsed);
  // The silence at the end is timed from the last block before "progress=end".
  ASSERT_TRUE(ok->quiet_end);
  EXPECT_LE(*ok->quiet_end, *ok->elapsed);

  auto failed = run_ffmpeg(m.fake, cancel, {"fail"}, {in.string()}, {}, 1.0);
  ASSERT_FALSE(failed.ok());
  ASSERT_EQ(failed.error().kind, Stop::Kind::failed);
  EXPECT_EQ(failed.error().error.code, ErrorCode::engine_failed);
  EXPECT_NE(failed.error().error.message.find("[matroska,webm] Invalid argument"),
            std::string::npos);

  // The arguments are harmless and the refusal comes from the list of input files, whose path lies
  // outside the allowed roots.
  auto outside = run_ffmpeg(m.fake, cancel, {"ok"}, {"/etc/hostname"}, {}, 1.0);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().kind, Stop::Kind::failed);
  EXPECT_EQ(outside.error().error.code, ErrorCode::access_denied);

  // Stopped once the slow run has started (its command line is in the log).
  std::thread stopper([&cancel, log = m.engines / "log"] {
    // The log already exists from an earlier run, so its presence proves nothing and the thread
    // waits for the word "slow".
    while (test::read_file(log).find("slow") == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel.cancel();
  });
  auto slow = run_ffmpeg(m.fake, cancel, {"slow"}, {in.string()}, {}, 1.0);
  stopper.join();
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(slow.error().is_cancelled());

  // Removed so that a log found below could only come from the next run. The token is still
  // cancelled from the slow run.
  fs::remove(m.engines / "log");
  auto before = run_ffmpeg(m.fake, cancel, {"ok"}, {in.string()}, {}, 1.0);
  ASSERT_FALSE(before.ok());
  EXPECT_TRUE(before.error().is_cancelled());
  EXPECT_FALSE(fs::exists(m.engines / "log"));  // never started
}

}  // namespace
}  // namespace qm::media
