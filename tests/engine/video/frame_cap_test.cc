// A clip whose frames are over the picture cap or beyond its encoder is refused before ffmpeg
// reads it: a canned ffprobe report, and a wrapper "ffmpeg" that logs its command lines.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "engine/video/media_engines.h"
#include "support/media_fixture.h"

namespace qm::media {
namespace {

namespace fs = std::filesystem;

// The frame size is the one thing that varies between reports, so it alone decides which refusal
// comes.
std::string canned_report(int width, int height) {
  return R"({"format": {"format_name": "matroska,webm", "duration": "1.000", "size": "500000",
  "bit_rate": "4000000", "probe_score": 100},
  "streams": [{"index": 0, "codec_type": "video", "codec_name": "png", "pix_fmt": "gray",
  "width": )" + std::to_string(width) + R"(, "height": )" + std::to_string(height) +
         R"(, "avg_frame_rate": "2/1", "r_frame_rate": "2/1", "duration": "1.000"}]})";
}

TEST(VideoFrameCap, RefusedBeforeAnyDecode) {
  if (!test::have_real_ffmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  struct Case {
    int width, height;
    const char* codec;
    std::string message;
  };
  // 16000 by 16000 is 256 megapixels, over the cap of 120, though each side fits the encoder's
  // 16384. 20000 by 100 is just 2 megapixels, so that case passes the cap and is stopped by its
  // width.
  const Case cases[] = {
      {16000, 16000, "h264",
       "video too large to process (16000\u00d716000; the limit is 120 megapixels)"},
      {20000, 100, "h264",
       "video too large for the h264 encoder (20000\u00d7100; its limit is 16384\u00d716384)"},
  };
  for (const Case& c : cases) {
    test::MediaDir m;
    VideoEngine engine{m.dir / "cache" / "scratch"};
    test::fake_ffprobe(m);
    // The log is written beside the wrapper, and the real ffmpeg then takes over the process, so
    // runs that do not concern the clip still give true answers.
    m.tool("ffmpeg", R"(d=$(dirname "$0")
echo "$*" >> "$d/ffmpeg.log"
exec /usr/bin/ffmpeg "$@")");
    std::ofstream(m.engines / "report.json") << canned_report(c.width, c.height);
    fs::create_directories(m.dir / "in");
    const fs::path in = m.dir / "in" / "v.mkv";
    // This text is no video, so the size in the expected message can come from the canned report
    // alone.
    std::ofstream(in) << "not read";
    test::JobFixture job(m);
    job.set_item(in, FileKind::video, FileFormat::mkv);
    job.set_plan(PlanAction::compress, FileFormat::mkv, "mkv", c.codec);
    job.plan.engine = "video";
    job.use_fake = true;
    const EngineOutcome out = engine.compress(job.context());
    const auto* f = std::get_if<EngineFailed>(&out);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->error.code, ErrorCode::engine_failed);
    EXPECT_EQ(f->error.message, c.message);
    // Runs that do not name the clip are allowed. Without a log the loop has no lines to check and
    // passes.
    std::ifstream ran(m.engines / "ffmpeg.log");
    for (std::string line; std::getline(ran, line);)
      EXPECT_EQ(line.find(in.string()), std::string::npos) << line;
    // A refusal must leave no scratch folder of the job behind.
    EXPECT_FALSE(fs::exists(job.scratch));
  }
}

}  // namespace
}  // namespace qm::media
