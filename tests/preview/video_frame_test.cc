/*
 * Checks how a still frame is taken from a video: the time clamp, the ffmpeg command line, the
 * frame cache and the cancelling of older requests. The first two tests call the helpers directly.
 * The middle ones run extract_video_frame against a shell script in place of ffmpeg and read its
 * recorded arguments back. Files in the script's folder carry the shared state: filters.txt is
 * what it lists, hang makes a run wait. The last test needs a real ffmpeg on the PATH.
 */
#include "preview/video_frame.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/pictures_fixtures.h"
#include "service/picture_producers.h"
#include "tools/media_input.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(VideoFrame, ClampAndSeekText) {
  MediaInfo ten{};
  ten.duration_ms = 10'000;
  ten.fps = 25.0;
  MediaInfo no_rate{};
  no_rate.duration_ms = 10'000;
  MediaInfo odd_rate{};
  odd_rate.duration_ms = 1'000;
  odd_rate.fps = 30.0;  // ceil(33.3) = 34
  // The last usable time is the duration less one frame, rounded up to whole milliseconds: at 25
  // fps 10,000 - 40 = 9,960, at 30 fps 1,000 - 34 = 966. Without a rate a 40 ms frame is assumed;
  // without a duration the time passes unclamped.
  struct Case {
    MediaInfo info;
    std::uint64_t t, want;
  } cases[] = {
      {ten, 60'000, 9'960}, {ten, 9'990, 9'960}, {ten, 1'500, 1'500}, {no_rate, 60'000, 9'960},
      {odd_rate, 5'000, 966}, {MediaInfo{}, 60'000, 60'000},
  };
  for (const Case& c : cases) EXPECT_EQ(clamp_frame_time(c.t, c.info), c.want) << c.t;
  EXPECT_EQ(frame_seek_text(1500), "1.500");
  // The decimals are padded to three places; without the zeros 5 ms would read as half a second.
  EXPECT_EQ(frame_seek_text(5), "0.005");
  EXPECT_EQ(frame_seek_text(9960), "9.960");
}

TEST(VideoFrame, ArgumentsInOrder) {
  const auto png = grab_video_frame("/in.mp4", "/out.png", 1500, false, true);
  // -ss stands before -i, so ffmpeg seeks in the input instead of decoding up to the time; the
  // whitelists are input options and must precede it too. The filter first squares the pixels at
  // an even width, then limits the longer side to 3840, with -2 choosing an even partner.
  const std::vector<std::string> want = {
      "-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-ss", "1.500",
      "-protocol_whitelist", "file,pipe", "-format_whitelist", std::string(kMediaFormatWhitelist),
      "-i", "/in.mp4", "-map", "0:v:0", "-frames:v", "1", "-an", "-sn", "-dn", "-vf",
      "scale=w='trunc(iw*sar/2)*2':h=ih,setsar=1,"
      "scale=w='if(gte(iw,ih),min(3840,iw),-2)':h='if(gte(iw,ih),-2,min(3840,ih))'",
      "-c:v", "png", "-pix_fmt", "rgb24", "-f", "image2", "/out.png"};
  EXPECT_EQ(png, want);
  const auto jpeg = grab_video_frame("/in.mp4", "/out.jpg", 0, true, false);
  // Index 21 is the value after -vf. rfind from position 0 can match at the start only, so the
  // tone-map chain has to come before the scaling.
  EXPECT_EQ(jpeg[21].rfind("zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,"
                           "tonemap=tonemap=hable:desat=0,zscale=t=bt709:m=bt709:r=tv,"
                           "format=yuv420p,scale=",
                           0),
            0u);
  const std::vector<std::string> tail(jpeg.end() - 9, jpeg.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"-c:v", "mjpeg", "-q:v", "2", "-pix_fmt", "yuvj444p",
                                            "-f", "image2", "/out.jpg"}));
}

// A recording ffmpeg: answers the version and listings, records every other command line and
// writes a small file at the last argument; with "hang" present it waits first.
struct FakeFfmpeg {
  explicit FakeFfmpeg(const fs::path& dir, const std::string& filters) : dir(dir) {
    test::write_file(dir / "filters.txt", "Filters:\n ------\n" + filters);
    // The version is matched on the first argument, the listings on the second. A waiting run
    // deletes hang before it sleeps, so the next run does not wait, and creates started to show
    // that it has begun. The empty loop leaves the last argument, the output path, in `last`.
    test::write_file(dir / "ffmpeg",
                     "#!/bin/sh\n"
                     "d=$(dirname \"$0\")\n"
                     "case \"$1\" in -version) echo 'ffmpeg version 9.9'; exit 0;; esac\n"
                     "if [ \"$2\" = -filters ]; then cat \"$d/filters.txt\"; exit 0; fi\n"
                     "if [ \"$2\" = -encoders ]; then printf ' ------\\n V..... png x\\n'; exit 0; fi\n"
                     "echo \"$@\" >> \"$d/args.txt\"\n"
                     "if [ -e \"$d/hang\" ]; then rm -f \"$d/hang\"; : > \"$d/started\"; sleep 30; fi\n"
                     "for last; do :; done\n"
                     "printf frame > \"$last\"\n");
    fs::permissions(dir / "ffmpeg", fs::perms::owner_all);
  }
  std::string args() const { return fs::exists(dir / "args.txt") ? test::read_file(dir / "args.txt") : ""; }
  fs::path dir;
};

struct FrameFixture {
  FrameFixture(const std::string& filters) : fake(dir / "engines", filters) {
    roots = std::make_shared<AllowedRoots>();
    EXPECT_TRUE(add_allowed_root(*roots, dir.str()).ok());
    EngineLocator locator;
    locator.target_triple = host_target_triple();
    locator.engines_dir = dir / "engines";
    tools = tool_context_new(locator, roots);
    test::write_file(dir / "v.mp4", "not really a video");
    source.item_id = "i1";
    source.side = "original";
    source.path = *resolve_path((dir / "v.mp4").native());
    source.meta.size = 18;
    source.info.duration_ms = 10'000;
    source.info.fps = 25.0;
  }
  // Must stay the first member: fake and pictures build their paths from it, and it is destroyed
  // after them.
  TempDir dir;
  FakeFfmpeg fake;
  SharedRoots roots;
  ToolContext tools;
  PictureState pictures{dir / "cache", "1-00000000"};
  FrameSource source;
};

TEST(VideoFrame, FakeFfmpegSeesTheExactRequest) {
  FrameFixture f(" ... zscale V->V x\n ... tonemap V->V x\n");
  f.source.info.hdr = HdrKind::pq;
  auto frame = extract_video_frame(f.pictures, f.tools, f.source, 60'000);
  ASSERT_TRUE(frame.ok()) << frame.error().message;
  ASSERT_TRUE(*frame);
  EXPECT_EQ((*frame)->mime, "image/png");  // no recorded size counts as 1920 × 1080
  EXPECT_EQ(*(*frame)->bytes, "frame");
  std::string args = f.fake.args();
  EXPECT_NE(args.find("-ss 9.960 -protocol_whitelist file,pipe -format_whitelist "), std::string::npos)
      << args;
  EXPECT_NE(args.find("zscale=t=linear"), std::string::npos);
  EXPECT_NE(args.find("-c:v png"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(f.pictures.frames_folder));  // no frame file left

  // 9,990 ms clamps to the same frame: answered from the cache, ffmpeg not run again.
  fs::remove(f.fake.dir / "args.txt");
  // The argument record was deleted first, so an empty one proves that no new run took place.
  auto again = extract_video_frame(f.pictures, f.tools, f.source, 9'990);
  ASSERT_TRUE(again.ok() && *again);
  EXPECT_EQ(f.fake.args(), "");

  // 4K gives JPEG; an SDR side gets no tone-map chain.
  f.source.info.width = 3840;
  f.source.info.height = 2160;
  f.source.info.hdr.reset();
  auto big = extract_video_frame(f.pictures, f.tools, f.source, 1'000);
  ASSERT_TRUE(big.ok() && *big);
  EXPECT_EQ((*big)->mime, "image/jpeg");
  args = f.fake.args();
  EXPECT_NE(args.find("-c:v mjpeg"), std::string::npos);
  EXPECT_EQ(args.find("zscale"), std::string::npos);
}

TEST(VideoFrame, ToneMapNeedsBothFilters) {
  // With tonemap missing from the list, an HDR source still yields a frame, just without the
  // tone-map chain.
  FrameFixture f(" ... zscale V->V x\n");
  f.source.info.hdr = HdrKind::hlg;
  auto frame = extract_video_frame(f.pictures, f.tools, f.source, 0);
  ASSERT_TRUE(frame.ok()) << frame.error().message;
  EXPECT_EQ(f.fake.args().find("zscale"), std::string::npos);
}

TEST(VideoFrame, NewerRequestCancelsTheOlderOne) {
  FrameFixture f("");
  test::write_file(f.fake.dir / "hang", "");
  auto other = make_cancel_token();
  // A token for the item's other side, which must survive: the requests below are for "original".
  f.pictures.frame_tokens.insert("i1/output", 99, other);

  // The future is declared after f, so if a check below ends the test early, its destructor waits
  // for the thread before f goes away.
  auto first = std::async(std::launch::async, [&] {
    return extract_video_frame(f.pictures, f.tools, f.source, 1'000);
  });
  // Waits up to 5 s (500 × 10 ms) until the first run sleeps; a second request sent earlier might
  // find nothing to cancel.
  for (int i = 0; i < 500 && !fs::exists(f.fake.dir / "started"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(f.fake.dir / "started"));
  auto second = extract_video_frame(f.pictures, f.tools, f.source, 2'000);
  ASSERT_TRUE(second.ok() && *second);
  // The fake hangs until killed: only the cancel ends the older request.
  auto older = first.get();
  ASSERT_FALSE(older.ok());
  EXPECT_EQ(older.error().code, ErrorCode::cancelled);
  EXPECT_EQ(older.error().message, "a newer request replaced this one");
  EXPECT_FALSE(other->is_cancelled());
  EXPECT_TRUE(f.pictures.frame_tokens.is_current("i1/output", 99));
  // Both runs are over: no child process is still listed and no frame file is left.
  EXPECT_EQ(f.tools.children->size(), 0u);
  EXPECT_TRUE(fs::is_empty(f.pictures.frames_folder));
}

TEST(VideoFrame, RealFrameOfAGeneratedClip) {
  TempDir dir;
  const fs::path clip = dir / "in/clip.mp4";
  fs::create_directories(clip.parent_path());
  const std::string cmd = "ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=25 -t 1 "
                          "-pix_fmt yuv420p -y '" + clip.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  test::write_file(dir / "in/pic.png", "");
  auto core = test::make_core(dir);
  ASSERT_TRUE(core);
  auto ids = test::add_items(core, {clip.string()});
  ASSERT_EQ(ids.size(), 1u);
  auto frame = video_frame_picture(*core, ids[0], "original", 500);
  ASSERT_TRUE(frame.ok()) << frame.error().message;
  ASSERT_TRUE(*frame);
  const auto size = test::picture_size(**frame);
  EXPECT_EQ(size.width, 160u);
  EXPECT_EQ(size.height, 120u);
  EXPECT_EQ((*frame)->mime, "image/png");
  auto none = video_frame_picture(*core, ids[0], "output", 500);  // no output yet
  // Having no picture is a null pointer in a successful result, not an error.
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace qm
