/*
 * Tests GIF work at three depths: decoding into full canvases with delays and loop counts,
 * compression through gifsicle, and the scoring of animations by what is on screen at a given
 * time. The compression tests share a job whose engines folder starts empty, so each test decides
 * whether gifsicle is missing, a shell script or the installed program. The script logs its
 * arguments, which the tests compare as whole command lines. A tool has to be put in place before
 * compress_gif is called, except where its absence is the point, and the job has to outlive the
 * options taken from it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "engine/image/gif/gif_decode.h"
#include "engine/image/gif/gif_driver.h"
#include "engine/image/image_engine.h"
#include "support/encode_options.h"
#include "support/gif_bytes.h"
#include "engine/image/webp/webp_animation.h"
#include "support/runs_fixture.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::GifImageSpec;

// The RGBA of one canvas pixel.
std::array<uint8_t, 4> pixel(const Animation& a, size_t frame, uint32_t x, uint32_t y) {
  // Pixels are stored row by row, 4 bytes each: (3, 3) on a 4 × 4 canvas starts at byte (3 * 4 +
  // 3) * 4 = 60. The coordinates are not checked.
  const uint8_t* p = &a.frames[frame].pixels[(size_t{y} * a.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// In the cases below, fill 2 shows as kGreen, fill 3 as kBlue, and a rectangle with no fill given
// as kRed.
constexpr std::array<uint8_t, 4> kClear{0, 0, 0, 0}, kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255},
    kBlue{0, 0, 255, 255};

TEST(GifDecode, FramesDelaysAndDisposal) {
  struct Probe {
    // A probe looks at the canvas as it is while that frame is shown, before the frame's own
    // disposal. A disposal therefore shows up only in probes of the next frame.
    size_t frame;
    uint32_t x, y;
    std::array<uint8_t, 4> rgba;
  };
  struct Case {
    const char* name;
    std::string gif;
    std::vector<uint32_t> delays;
    // Counts total plays, with 0 for endless. A GIF without a loop entry plays once, and a stored
    // repeat count of 2 gives 3.
    uint32_t loop_count;
    std::vector<Probe> probes;
  };
  const GifImageSpec whole = test::gif_rect(0, 0, 4, 4);
  GifImageSpec no_control = whole;
  // Without a graphic control block the frame has no delay of its own, and the decoder has to
  // supply 100 ms.
  no_control.control = false;
  auto at = [](int x, int y, int w, int h, uint8_t fill, int disposal = 0) {
    return test::gif_rect(x, y, w, h, fill, disposal);
  };
  GifImageSpec d0 = whole, d1 = whole, d2 = whole;
  // Delays are in hundredths of a second. 0 and 1 are both raised to 100 ms, while 2 is the
  // smallest one taken as it stands, 20 ms.
  d0.delay_cs = 0, d1.delay_cs = 1, d2.delay_cs = 2;
  GifImageSpec holey = at(0, 0, 2, 1, 0);
  // Two pixels, green and then the transparent index 0. The second must let the red of the first
  // frame show through.
  holey.indices = {2, 0};
  holey.transparent = 0;
  // In the two disposal cases the middle frame is the one disposed of, and the small third frame
  // leaves most of the canvas free to show what came back: clear pixels or the first frame's red.
  // In the clipping case a 5 × 5 image at (2, 2) has only its 2 × 2 corner on the screen; the rest
  // must be dropped without touching other pixels.
  const std::vector<Case> cases = {
      {"one frame without delay", test::make_test_gif(4, 4, {no_control}), {100}, 1, {{0, 3, 3, kRed}}},
      {"delays 0, 1 and 2", test::make_test_gif(4, 4, {d0, d1, d2}, 0), {100, 100, 20}, 0, {}},
      {"finite loop", test::make_test_gif(4, 4, {whole}, 2), {100}, 3, {}},
      {"background leaves transparent black",
       test::make_test_gif(4, 4, {whole, at(1, 1, 2, 2, 2, DISPOSE_BACKGROUND), at(0, 0, 1, 1, 3)}),
       {100, 100, 100}, 1,
       {{1, 1, 1, kGreen}, {2, 1, 1, kClear}, {2, 2, 2, kClear}, {2, 0, 0, kBlue}, {2, 3, 3, kRed}}},
      {"previous restores the canvas",
       test::make_test_gif(4, 4, {whole, at(0, 0, 4, 4, 2, DISPOSE_PREVIOUS), at(3, 3, 1, 1, 3)}),
       {100, 100, 100}, 1, {{1, 2, 2, kGreen}, {2, 2, 2, kRed}, {2, 3, 3, kBlue}}},
      {"transparent index keeps the canvas", test::make_test_gif(4, 4, {whole, holey}), {100, 100}, 1,
       {{1, 0, 0, kGreen}, {1, 1, 0, kRed}}},
      {"clipped at the screen edge", test::make_test_gif(4, 4, {at(2, 2, 5, 5, 3)}), {100}, 1,
       {{0, 1, 1, kClear}, {0, 3, 3, kBlue}, {0, 2, 3, kBlue}}},
  };
  for (const Case& c : cases) {
    auto a = decode_gif(c.gif);
    ASSERT_TRUE(a.ok()) << c.name << ": " << a.error().message;
    EXPECT_EQ(a->width, 4u) << c.name;
    std::vector<uint32_t> delays;
    for (const auto& f : a->frames) delays.push_back(f.delay_ms);
    EXPECT_EQ(delays, c.delays) << c.name;
    EXPECT_EQ(a->loop_count, c.loop_count) << c.name;
    for (const Probe& p : c.probes) EXPECT_EQ(pixel(*a, p.frame, p.x, p.y), p.rgba) << c.name << " frame " << p.frame;
  }
}

TEST(GifDecode, LimitsAndFailures) {
  const std::string three = test::make_test_gif(4, 4, {test::gif_rect(0, 0, 4, 4), test::gif_rect(0, 0, 4, 4), test::gif_rect(0, 0, 4, 4)});
  // Returns the error message, or an empty string after a recorded failure, so that a decode that
  // wrongly succeeds also fails the caller's comparison.
  auto fails = [](const std::string& bytes, GifDecodeLimits limits = {}) {
    auto a = decode_gif(bytes, limits);
    EXPECT_FALSE(a.ok());
    return a.ok() ? std::string() : a.error().message;
  };
  // 4 × 4 canvases are 64 bytes: a third would pass 150.
  EXPECT_EQ(fails(three, {.max_canvas_bytes = 150}), "this animation is too large to process");
  // Three canvases need exactly 3 * 64 = 192 bytes, so the limit is inclusive. At 63 not even the
  // first one fits.
  EXPECT_TRUE(decode_gif(three, {.max_canvas_bytes = 192}).ok());
  EXPECT_EQ(fails(three, {.max_canvas_bytes = 63}), "this animation is too large to process");
  // The limit for a single frame is separate from the total and has its own message.
  EXPECT_EQ(fails(three, {.max_frame_bytes = 63}), "gif: frame larger than the memory limit");
  EXPECT_TRUE(fails("not a gif at all").starts_with("gif: "));
  // A file cut short must be an error, not a shorter animation.
  EXPECT_TRUE(fails(three.substr(0, three.size() - 12)).starts_with("gif: "));
  // Hand-made screens: 0 × 4, and 4 × 4 with no image before the trailer.
  const std::string zero("GIF89a\0\0\4\0\0\0\0;", 14), empty("GIF89a\4\0\4\0\0\0\0;", 14);
  // This screen has no image either, so the message shows that the size is checked before the
  // frames are counted.
  EXPECT_EQ(fails(zero), "image has no pixels");
  EXPECT_EQ(fails(empty), "GIF without frames");
}

TEST(GifPath, LossyLevels) {
  // The expected levels fit 1000 * (1 - q / 80)² rounded: 35 gives 0.5625² * 1000 = 316.4, so 316,
  // and 60 gives 62.5, so 63. At 79 the value is about 0.16 and rounds to 0. 200 checks that the
  // level stays 0 past 80, where the square would grow again.
  for (auto [q, level] : {std::pair{0u, 1000}, {35u, 316}, {60u, 63}, {78u, 1}, {79u, 0}, {80u, 0}, {200u, 0}})
    EXPECT_EQ(lossy_level(q), level) << q;
}

// A GIF job whose locator looks only in its engines folder (tests put gifsicle there).
struct GifFileJob {
  // Has to stay the first member: progress and tools are built from it, and members are
  // initialised in the order they are declared.
  test::QueueFixture fx;
  Item item;
  Plan plan;
  Recipe recipe;
  fs::path tmp, scratch, log;
  CancelToken cancel;
  ProgressReporter progress{fx.queue, "i1", std::chrono::steady_clock::now()};
  ToolContext tools;
  // Filled at the end of the constructor, once the item, plan and paths that go into it have their
  // values.
  std::optional<JobContext> ctx;

  explicit GifFileJob(const std::string& bytes) : tools(tool_context_new(EngineLocator{}, fx.roots)) {
    fs::create_directories(fx.dir / "engines");
    // The folder is empty at this point, so gifsicle counts as missing until a test calls
    // fake_gifsicle or real_gifsicle.
    tools.locator.engines_dir = fx.dir / "engines";
    item.path = (fx.dir / "in.gif").string();
    item.format = FileFormat::gif;
    plan.target_format = FileFormat::gif;
    // gifsicle reads this file while compress_gif is also handed the bytes, so tests pass the same
    // GIF to both.
    test::write_file(item.path, bytes);
    tmp = fx.dir / ".out.tmp";
    scratch = fx.dir / "scratch";
    log = fx.dir / "args.txt";
    ctx.emplace(JobContext{item, plan, recipe, tmp, scratch, cancel, progress, *fx.roots, tools});
  }
  ImageEncodeOptions options(QualityGoal goal, MetadataPolicy policy = MetadataPolicy::keep) {
    ImageEncodeOptions o = test::encode_options(goal, policy);
    // The options point into this job, so it must stay alive and in place for as long as they are
    // used.
    o.context = &*ctx;
    return o;
  }
  // A gifsicle that records its command line and copies the source (its last argument) to the
  // file after "-o".
  void fake_gifsicle(const std::string& then = "cp \"$prev\" \"$out\"\n") {
    const fs::path tool = fx.dir / "engines/gifsicle";
    // The log is appended to, one line per run. The loop keeps the previous argument in prev: when
    // that is -o, the current one is the output path, and after the loop prev holds the last
    // argument, the source. The then part runs last and can use both variables.
    test::write_file(tool, "#!/bin/sh\necho \"$@\" >> '" + log.string() +
                               "'\nout=; prev=\nfor a in \"$@\"; do [ \"$prev\" = -o ] && out=$a; prev=$a; done\n" +
                               then);
    fs::permissions(tool, fs::perms::owner_all);
  }
  void real_gifsicle() {
    // If gifsicle is not installed the folder stays empty. The link cannot be made over an
    // existing fake, so a job uses one or the other.
    if (fs::exists("/usr/bin/gifsicle")) fs::create_symlink("/usr/bin/gifsicle", fx.dir / "engines/gifsicle");
  }
  // One entry per gifsicle run, in the order they ran.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(test::read_file(log));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

TEST(GifPath, GifsicleCommandLines) {
  const std::string big = test::make_test_gif(640, 480, {test::gif_rect(0, 0, 640, 480)});
  {  // 640 × 480 at maximum edge 320: the resize arguments; Lossless runs once.
    GifFileJob job(big);
    job.fake_gifsicle();
    auto o = job.options(QualityGoal::lossless());
    o.max_edge = 320;
    auto r = compress_gif(o, big);
    ASSERT_TRUE(r.ok()) << r.error().error.message;
    EXPECT_EQ(r->format, FileFormat::gif);
    EXPECT_EQ(r->score, 0.0);  // the fake did not resize: its canvas is the wrong size
    // Comparing the whole list also proves that there was a single run. The crop to the full
    // screen comes before the resize, and the size is given as exact numbers, 640 × 480 halved.
    EXPECT_EQ(job.lines(), std::vector<std::string>{"-O3 --no-warnings --crop 0,0+640x480 --resize 320x240 "
                                                    "--resize-method=lanczos3 -o " + job.tmp.string() +
                                                    " " + job.item.path});
    EXPECT_EQ(o.probes, 1u);
  }
  {  // Maximum edge 640: no resize, and the lossless candidate scores 100 undecoded.
    GifFileJob job(big);
    // These six bytes are a bare signature that cannot be decoded, so a score of 100 shows that
    // the candidate was accepted without decoding it.
    job.fake_gifsicle("printf GIF89a > \"$out\"\n");
    auto o = job.options(QualityGoal::lossless());
    o.max_edge = 640;
    auto r = compress_gif(o, big);
    ASSERT_TRUE(r.ok()) << r.error().error.message;
    EXPECT_EQ(r->score, 100.0);
    EXPECT_EQ(r->bytes, "GIF89a");
    EXPECT_EQ(job.lines(), std::vector<std::string>{"-O3 --no-warnings -o " + job.tmp.string() + " " + job.item.path});
  }
  {  // Search qualities 79, 0 and 35; strip adds its flags to every run.
    const std::string small = test::make_test_gif(8, 8, {test::gif_rect(0, 0, 8, 8)});
    GifFileJob job(small);
    job.fake_gifsicle();
    auto o = job.options(QualityGoal::target_score(85), MetadataPolicy::strip);
    // Built by hand to call gifsicle_candidate directly, which lets the test pick the qualities
    // instead of the search.
    GifJob gj{o, job.item.path, job.tmp.string(), false, 8, 8, job.cancel, *job.fx.roots, job.tools, 8, 8};
    const AnimationReference reference = sample_gif_frames(*decode_gif(small));
    // 79 maps to level 0, which leaves the --lossy flag out altogether. 0 gives 1000 and 35 gives
    // 316.
    for (uint32_t q : {79u, 0u, 35u}) {
      auto c = gifsicle_candidate(gj, reference, q);
      ASSERT_TRUE(c.ok());
      // The fake copies the source, so the frames match whatever level was asked for.
      EXPECT_EQ(c->score, 100.0);
    }
    const std::string tail = " --no-comments --no-names --no-extensions -o " + job.tmp.string() + " " + job.item.path;
    EXPECT_EQ(job.lines(), (std::vector<std::string>{"-O3 --no-warnings" + tail, "-O3 --no-warnings --lossy=1000" + tail,
                                                    "-O3 --no-warnings --lossy=316" + tail}));
    EXPECT_EQ(o.probes, 3u);
  }
  for (MetadataPolicy policy : {MetadataPolicy::keep, MetadataPolicy::noLocation}) {
    // A Score search: the lossless run, then probes from quality 35; no strip flags.
    const std::string small = test::make_test_gif(8, 8, {test::gif_rect(0, 0, 8, 8)});
    GifFileJob job(small);
    job.fake_gifsicle();
    auto o = job.options(QualityGoal::target_score(85), policy);
    auto r = compress_gif(o, small);
    ASSERT_TRUE(r.ok());
    const auto lines = job.lines();
    // Only the first two runs are fixed. How many probes follow is left to the search.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "-O3 --no-warnings -o " + job.tmp.string() + " " + job.item.path);
    EXPECT_EQ(lines[1], "-O3 --no-warnings --lossy=316 -o " + job.tmp.string() + " " + job.item.path);
    for (const auto& line : lines) EXPECT_EQ(line.find("--no-"), line.find("--no-warnings"));
  }
}

TEST(GifPath, Failures) {
  const std::string gif = test::make_test_gif(8, 8, {test::gif_rect(0, 0, 8, 8)});
  {  // No job context: refused before anything is decoded.
    ImageEncodeOptions o;
    o.goal = QualityGoal::lossless();
    // The input is not a GIF, yet the error is about the missing job, which proves the order of
    // the two checks.
    auto r = compress_gif(o, "not a gif");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().error, core_error(ErrorCode::engine_failed, "this path needs a file job"));
  }
  {  // gifsicle missing, failing, or cancelled; output that does not decode.
    GifFileJob job(gif);
    auto o = job.options(QualityGoal::lossless());
    // Nothing has been put in the engines folder yet, so the tool cannot be found.
    auto r = compress_gif(o, gif);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().error.code, ErrorCode::engine_missing);

    // What the tool writes to stderr has to reach the error message, so that the user sees why it
    // failed.
    test::write_file(job.fx.dir / "engines/gifsicle", "#!/bin/sh\necho bad input >&2\nexit 1\n");
    fs::permissions(job.fx.dir / "engines/gifsicle", fs::perms::owner_all);
    r = compress_gif(o, gif);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().error.code, ErrorCode::engine_failed);
    EXPECT_NE(r.error().error.message.find("bad input"), std::string::npos);

    job.fake_gifsicle();
    // Cancels from the first call on. The script used before this one does not write the log, so
    // the file would exist only if the new fake had been started.
    o.cancel = [] { return true; };
    r = compress_gif(o, gif);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_FALSE(fs::exists(job.log));  // nothing ran

    job.fake_gifsicle("printf junk > \"$out\"\n");
    // Fresh options also drop the cancel callback set above.
    o = job.options(QualityGoal::target_score(85));
    o.max_edge = 4;  // the resized output is decoded for its score
    r = compress_gif(o, gif);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().error.message.starts_with("gif: ")) << r.error().error.message;
    GifJob gj{o, job.item.path, job.tmp.string(), false, 8, 8, job.cancel, *job.fx.roots, job.tools, 8, 8};
    // The level is capped at 1000. Index 2 is the first place after -O3 and --no-warnings.
    EXPECT_EQ(gifsicle_arguments(gj, 5000)[2], "--lossy=1000");
  }
}

TEST(GifPath, RealGifsicle) {
  if (!fs::exists("/usr/bin/gifsicle")) GTEST_SKIP() << "gifsicle is not installed";
  const std::string gif = test::make_banded_gif(64, 48, 3);
  {  // Resized to 32 × 24 and scored against the downscaled frames.
    GifFileJob job(gif);
    job.real_gifsicle();
    auto o = job.options(QualityGoal::target_score(75));
    o.max_edge = 32;
    auto r = compress_gif(o, gif);
    ASSERT_TRUE(r.ok()) << r.error().error.message;
    auto out = decode_gif(r->bytes);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->width, 32u);
    EXPECT_EQ(out->height, 24u);
    EXPECT_EQ(out->frames.size(), 3u);
    // A wrong-sized output scores 0 and an undecoded one 100, so a value strictly between them
    // shows that the frames were really compared.
    EXPECT_GT(r->score, 0.0);
    EXPECT_LT(r->score, 100.0);
  }
  // Downscales whose fitted width gifsicle's own fitting would round down: the output has the
  // exact size the frames are scored at.
  struct Size {
    // The longer side becomes edge and the other is scaled and rounded: 97 * 97 / 146 = 64.4 gives
    // 64, and 49 * 40 / 75 = 26.1 gives 26.
    uint32_t w, h, edge, out_w, out_h;
  } sizes[] = {{146, 97, 97, 97, 64}, {64, 48, 32, 32, 24}, {75, 49, 40, 40, 26}};
  for (const Size& s : sizes) {
    const std::string source = test::make_banded_gif(s.w, s.h, 2);
    GifFileJob job(source);
    job.real_gifsicle();
    auto o = job.options(QualityGoal::target_score(75));
    o.max_edge = s.edge;
    auto r = compress_gif(o, source);
    ASSERT_TRUE(r.ok()) << r.error().error.message;
    auto out = decode_gif(r->bytes);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->width, s.out_w) << s.w << "x" << s.h;
    EXPECT_EQ(out->height, s.out_h) << s.w << "x" << s.h;
    // An output even one pixel off would score 0, so this also guards the size.
    EXPECT_GT(r->score, 50.0) << s.w << "x" << s.h;
  }
  {  // Frames that reach past the 60 × 40 screen (66 × 50, 74 × 61) are clipped to it before the
     // downscale: every output frame fills the 30 × 20 screen and scores a real value.
    test::GifImageSpec second = test::gif_rect(0, 0, 66, 50), third = test::gif_rect(0, 0, 74, 61);
    for (test::GifImageSpec* s : {&second, &third}) {
      // Replaces the plain fill with 6 × 6 blocks of indices 1 to 3. The width shifts the pattern
      // (66 % 3 = 0, 74 % 3 = 2), so the two frames differ, and index 0 is never used.
      s->indices.resize(size_t(s->width) * s->height);
      for (int y = 0; y < s->height; ++y)
        for (int x = 0; x < s->width; ++x)
          s->indices[size_t(y) * s->width + x] = uint8_t((x / 6 + y / 6 + s->width) % 3 + 1);
    }
    const std::string past = test::make_test_gif(60, 40, {test::gif_rect(0, 0, 60, 40), second, third});
    GifFileJob job(past);
    job.real_gifsicle();
    auto o = job.options(QualityGoal::target_score(75));
    o.max_edge = 30;
    auto r = compress_gif(o, past);
    ASSERT_TRUE(r.ok()) << r.error().error.message;
    auto out = decode_gif(r->bytes);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->width, 30u);
    EXPECT_EQ(out->height, 20u);
    ASSERT_EQ(out->frames.size(), 3u);
    // Byte 599 * 4 + 3 = 2399 is the alpha of the bottom right pixel, (29, 19).
    for (size_t i = 0; i < 3; ++i)  // no transparent black margin where a shrunk frame would stop
      EXPECT_EQ(out->frames[i].pixels[(20 * 30 - 1) * 4 + 3], 255) << i;
    EXPECT_GT(r->score, 50.0);
  }
  {  // Lossless: every pixel and delay kept.
    GifFileJob job(gif);
    job.real_gifsicle();
    auto o = job.options(QualityGoal::lossless());
    auto r = compress_gif(o, gif);
    ASSERT_TRUE(r.ok()) << r.error().error.message;
    EXPECT_EQ(r->score, 100.0);
    // Lossless output that is not resized gets its 100 without being decoded, so the test decodes
    // both files and compares them itself.
    auto before = decode_gif(gif), after = decode_gif(r->bytes);
    ASSERT_TRUE(after.ok());
    ASSERT_EQ(after->frames.size(), before->frames.size());
    for (size_t i = 0; i < before->frames.size(); ++i) {
      EXPECT_EQ(after->frames[i].pixels, before->frames[i].pixels) << i;
      EXPECT_EQ(after->frames[i].delay_ms, before->frames[i].delay_ms) << i;
    }
  }
}

TEST(GifPath, UnavailableReason) {
  ImageEngine engine;
  GifFileJob job(test::make_test_gif(4, 4, {test::gif_rect(0, 0, 4, 4)}));
  // A GIF target needs gifsicle, and this job's folder has none.
  EXPECT_EQ(engine.unavailable_reason(job.item, job.plan, job.tools.locator), std::string(kGifsicleMissing));
  Plan to_png = job.plan;
  to_png.target_format = FileFormat::png;
  // Writing a PNG does not use gifsicle, so the same empty folder is no obstacle.
  EXPECT_EQ(engine.unavailable_reason(job.item, to_png, job.tools.locator), std::nullopt);
  job.fake_gifsicle();
  // The same engine object now gives another answer, so the earlier lack of the tool must not be
  // remembered.
  EXPECT_EQ(engine.unavailable_reason(job.item, job.plan, job.tools.locator), std::nullopt);
}

TEST(AnimationScore, ByDisplayTime) {
  // Fills the colour bytes from a small generator that gives the same frame for the same seed,
  // while each fourth byte, the alpha, stays 255. Different seeds give unrelated frames, so
  // showing the wrong one costs a lot of score.
  auto noise = [](uint32_t seed, uint32_t delay) {
    AnimationFrame f{std::vector<uint8_t>(16 * 16 * 4, 255), delay};
    for (size_t i = 0; i < f.pixels.size(); ++i)
      if (i % 4 != 3) f.pixels[i] = uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
    return f;
  };
  Animation source{{noise(1, 100), noise(2, 100)}, 16, 16, 0};
  const AnimationReference reference = sample_gif_frames(source);
  // The same frames, but the first shown for 200 ms: at 100 ms the wrong frame is on screen.
  Animation slow = source;
  // The source switches to its second frame at 100 ms, but this one holds the first until 200 ms.
  // The pixels are unchanged, so only the timing can lower the score.
  slow.frames[0].delay_ms = 200;
  EXPECT_EQ(compare_animation_frames(reference, source, 16, 16, never_cancelled), 100.0);
  EXPECT_LT(*compare_animation_frames(reference, slow, 16, 16, never_cancelled), 50.0);
  // A size that differs from the expected one scores 0 instead of being an error.
  EXPECT_EQ(compare_animation_frames(reference, source, 8, 16, never_cancelled), 0.0);
  // With no samples there is nothing that could differ, which counts as a full score.
  EXPECT_EQ(compare_animation_frames(AnimationReference{}, source, 16, 16, never_cancelled), 100.0);
  // Cancelling gives no score at all, which callers can tell apart from a score of 0.
  EXPECT_EQ(compare_animation_frames(reference, source, 16, 16, [] { return true; }), std::nullopt);
}

}  // namespace
}  // namespace qm
