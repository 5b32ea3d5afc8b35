#include "engine/video/ffmpeg_caps.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "engine/video/media_engines.h"
#include "support/media_fixture.h"
#include "preview/picture_state.h"
#include "preview/video_frame.h"

namespace qm::media {
namespace {

const fs::path kFixtures = fs::path(QM_SOURCE_DIR) / "tests/tools/fixtures";

// A fake ffmpeg answering the captured Debian 5.1 listings; each run is logged, and the encoder
// listing is slow to start.
void fake_ffmpeg(const test::MediaDir& m) {
  m.tool("ffmpeg", "echo \"$*\" >> \"$(dirname \"$0\")/log\"\n"
                   "case \"$*\" in\n"
                   "  *-encoders*) sleep 0.2; cat '" + (kFixtures / "ffmpeg51_encoders.txt").string() + "' ;;\n"
                   "  *-filters*) cat '" + (kFixtures / "ffmpeg51_filters.txt").string() + "' ;;\n"
                   "  *) echo 'ffmpeg version 5.1.6-0+deb12u1 Copyright' ;;\n"
                   "esac");
}

TEST(FfmpegCapsTest, ListingsCachedPerEngineAndFailuresNot) {
  test::MediaDir m;
  CapsCache cache;
  const CancelToken never;
  auto missing = ffmpeg_caps(cache, m.fake, never);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ErrorCode::engine_missing);

  fake_ffmpeg(m);
  SharedCaps seen[2];
  std::thread other([&] { seen[1] = *ffmpeg_caps(cache, m.fake, never); });
  seen[0] = *ffmpeg_caps(cache, m.fake, never);
  other.join();
  EXPECT_EQ(seen[0], seen[1]);
  // One query of two runs, the listings only; the second caller waited for it.
  EXPECT_EQ(m.log(), (std::vector<std::string>{"-hide_banner -encoders", "-hide_banner -filters"}));
  const FfmpegCaps& caps = *seen[0];
  for (const char* e : {"libx264", "libx265", "libsvtav1", "libvpx-vp9", "libopus", "libmp3lame",
                        "aac", "flac", "alac"})
    EXPECT_TRUE(caps.encoders.count(e)) << e;
  EXPECT_FALSE(caps.encoders.count("aac_at"));
  EXPECT_FALSE(caps.encoders.count("hevc_videotoolbox"));
  EXPECT_TRUE(caps.filters.count("zscale"));
  EXPECT_TRUE(caps.filters.count("tonemap"));
  EXPECT_FALSE(caps.filters.count("libvmaf"));
}

// Waits (bounded) until the fake tools logged a line.
bool logged(const test::MediaDir& m) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (m.log().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return !m.log().empty();
}

// An ffmpeg that never answers its version query; a stop ends the job at once, as cancelled
// (a check that stop cannot reach would end on its time bound, as a failure).
TEST(FfmpegCapsTest, AStopDuringTheCheckEndsTheJobCancelledAndCachesNothing) {
  test::MediaDir m;
  m.tool("ffmpeg", "echo \"$*\" >> \"$(dirname \"$0\")/log\"; exec sleep 600");
  test::write_file(m / "in/a.mp4", std::string(4096, 'v'));
  const VideoEngine video(m / "cache" / "scratch");
  const AudioEngine audio;
  for (const Engine* engine : {static_cast<const Engine*>(&video),
                               static_cast<const Engine*>(&audio)}) {
    SCOPED_TRACE(engine->name());
    fs::remove(m.engines / "log");
    test::JobFixture job(m);
    job.use_fake = true;
    job.set_item(m / "in/a.mp4", engine == &video ? FileKind::video : FileKind::audio,
                 FileFormat::mp4);
    job.set_plan(PlanAction::compress, FileFormat::mp4, "mp4", std::nullopt);
    EngineOutcome out;
    std::thread run([&] { out = engine->compress(job.context()); });
    const bool asked = logged(m);
    job.cancel.cancel();
    run.join();
    ASSERT_TRUE(asked);
    EXPECT_TRUE(std::holds_alternative<EngineCancelled>(out));
    EXPECT_EQ(m.fake.children->size(), 0u);
  }
  EXPECT_FALSE(cached_ffmpeg_caps(video.caps_cache(), m.fake));
}

// One query per ffmpeg file: a second caller waits for the first's, ticking its context and
// ending the wait on its own stop without asking; the record is then kept; a replaced file is
// asked again. The first query's encoder listing is held on a FIFO until the waiter has stopped.
TEST(FfmpegCapsTest, OneQueryPerFileAndAWaiterStopsOnItsOwn) {
  test::MediaDir m;
  const fs::path gate = m.engines / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  const std::string listings =
      "  *-encoders*) echo \"$*\" >> \"$(dirname \"$0\")/log\"; read x < '" + gate.string() +
      "'; cat '" + (kFixtures / "ffmpeg51_encoders.txt").string() + "' ;;\n"
      "  *-filters*) cat '" + (kFixtures / "ffmpeg51_filters.txt").string() + "' ;;\n";
  m.tool("ffmpeg", "case \"$*\" in\n" + listings + "esac");
  CapsCache cache;
  const CancelToken never;
  Expected<SharedCaps> first = SharedCaps{};
  std::thread asking([&] { first = ffmpeg_caps(cache, m.fake, never); });
  const bool asked = logged(m);

  std::mutex mu;
  std::condition_variable ticked;
  int ticks = 0;
  ToolContext waiting = m.fake;
  waiting.tick = [&] {
    std::lock_guard lock(mu);
    ++ticks;
    ticked.notify_all();
  };
  CancelToken stop;
  Expected<SharedCaps> second = SharedCaps{};
  std::thread waiter([&] { second = ffmpeg_caps(cache, waiting, stop); });
  {
    std::unique_lock lock(mu);
    ticked.wait_for(lock, std::chrono::seconds(60), [&] { return ticks >= 3; });
  }
  stop.cancel();
  waiter.join();
  if (asked) std::ofstream(gate) << "go\n";
  asking.join();
  ASSERT_TRUE(asked);
  EXPECT_GE(ticks, 3);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code, ErrorCode::cancelled);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_TRUE((*first)->encoders.count("libx264"));
  EXPECT_EQ(m.log().size(), 1u);

  auto again = ffmpeg_caps(cache, m.fake, never);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(cached_ffmpeg_caps(cache, m.fake), *first);
  EXPECT_EQ(m.log().size(), 1u);

  // A new program in its place (another size) is asked.
  fake_ffmpeg(m);
  EXPECT_EQ(cached_ffmpeg_caps(cache, m.fake), nullptr);
  auto replaced = ffmpeg_caps(cache, m.fake, never);
  ASSERT_TRUE(replaced.ok());
  EXPECT_NE(*replaced, *first);
  EXPECT_EQ(m.log().size(), 3u);  // the replacement's two runs
}

// The preview's tone-map check: a stopped check answers false and is asked again.
TEST(FfmpegCapsTest, AStoppedToneMapCheckIsNotKept) {
  test::MediaDir m;
  m.tool("ffmpeg", "echo \"$*\" >> \"$(dirname \"$0\")/log\"; exec sleep 600");
  PictureState pictures(m / "cache", "p1");
  CancelToken stop;
  bool answer = true;
  std::thread ask([&] { answer = tonemap_filters_available(pictures, m.fake, stop); });
  const bool asked = logged(m);
  stop.cancel();
  ask.join();
  ASSERT_TRUE(asked);
  EXPECT_FALSE(answer);
  EXPECT_FALSE(pictures.tonemap_available);

  fake_ffmpeg(m);
  const CancelToken never;
  EXPECT_TRUE(tonemap_filters_available(pictures, m.fake, never));
}

TEST(FfmpegCapsTest, PickVideoEncoder) {
  const std::set<std::string> all = {"libx264", "libx265", "libsvtav1", "libvpx-vp9",
                                     "hevc_videotoolbox", "h264_videotoolbox"};
  const std::set<std::string> debian = {"libx264", "libx265", "libsvtav1", "libvpx-vp9"};
  const std::set<std::string> vt_hevc_only = {"hevc_videotoolbox", "libvpx-vp9"};
  using E = VideoEncoder;
  struct Case {
    const char* codec;
    bool hardware, hdr;
    const std::set<std::string>* encoders;
    std::optional<E> want;
  } cases[] = {
      {"hevc", true, false, &debian, E::libx265},
      {"hevc", true, false, &all, E::hevc_videotoolbox},
      {"hevc", false, false, &all, E::libx265},
      {"h264", true, true, &all, E::libx265},
      {"h264", true, true, &vt_hevc_only, E::hevc_videotoolbox},
      {"h264", true, false, &all, E::h264_videotoolbox},
      {"h264", true, false, &debian, E::libx264},
      {"h264", false, false, &all, E::libx264},
      {"vp9", false, false, &debian, E::libvpx_vp9},
      {"vp9", false, true, &debian, E::libsvtav1},
      {"vp9", false, true, &vt_hevc_only, std::nullopt},
      {"av1", true, false, &all, E::libsvtav1},
      {"mpeg4", false, false, &all, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.codec) + (c.hardware ? " hw" : "") + (c.hdr ? " hdr" : ""));
    auto got = pick_video_encoder(c.codec, c.hardware, c.hdr, *c.encoders);
    if (c.want) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), core_error(ErrorCode::engine_missing, std::string("the bundled ffmpeg has no "
                                                                      "encoder for ") + c.codec));
    }
  }
  EXPECT_EQ(encoder_name(E::libvpx_vp9), "libvpx-vp9");
}

}  // namespace
}  // namespace qm::media
