#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include <filesystem>
#include <latch>

#include "engine/image/metadata/png_chunks.h"
#include "engine/image/png/optimiser_thread.h"
#include "engine/image/png/png_candidates.h"
#include "engine/image/png/png_driver.h"
#include "engine/image/png/png_encode.h"
#include "support/png_images.h"
#include "support/image_fixtures.h"
#include "imagesource/raster/png_decode.h"
#include "support/runs_fixture.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

int colour_type(const std::string& png) {
  auto chunks = read_png_chunks(png);
  return chunks && !chunks->empty() && (*chunks)[0].type == "IHDR" ? uint8_t((*chunks)[0].data[9]) : -1;
}

ImageEncodeOptions options_for(QualityGoal goal) {
  ImageEncodeOptions o;
  o.goal = goal;
  o.cancel = never_cancelled;
  return o;
}

TEST(PngPath, ColourCounts) {
  for (auto [q, n] : {std::pair{0.0, 4}, {50.0, 32}, {75.0, 91}, {100.0, 256}, {-5.0, 4}, {150.0, 256}})
    EXPECT_EQ(palette_colours(q), n) << q;
}

TEST(PngPath, DriverCases) {
  const std::string graphic = test::rgba_png(64, 64, test::flat_graphic(64, 64));
  {  // An animation comes back byte for byte, even under strip.
    const std::string apng = test::png_insert_before(
        test::png_insert_before(graphic, "IDAT", test::png_chunk("acTL", std::string("\0\0\0\1\0\0\0\0", 8))),
        "IEND", test::png_chunk("tEXt", std::string("k\0v", 3)));
    auto o = options_for(QualityGoal::target_score(85));
    o.metadata = MetadataPolicy::strip;
    auto r = compress_png(o, apng);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->bytes, apng);
    EXPECT_EQ(r->score, 100.0);
  }
  {  // 16-bit: lossless candidates only, under a lossy goal too.
    const std::string deep = test::rgb16_png(40, 30, false);
    auto o = options_for(QualityGoal::target_score(75));
    auto r = compress_png(o, deep);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->score, 100.0);
    EXPECT_TRUE(pixels_identical(*decode_png(deep), *decode_png(r->bytes)));
  }
  {  // Lossless on an 8-bit photo: no palette candidate, one optimiser run (not graphics).
    const std::string photo = test::rgba_png(48, 48, test::photo_like(48, 48));
    auto o = options_for(QualityGoal::lossless());
    auto r = compress_png(o, photo);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->score, 100.0);
    EXPECT_EQ(o.probes, 1u);
    EXPECT_TRUE(pixels_identical(*decode_png(photo), *decode_png(r->bytes)));
  }
  {  // A 900 × 900 flat graphic under Lossless is optimised once, in the thorough mode.
    const std::string flat = test::rgba_png(900, 900, test::flat_graphic(900, 900));
    auto o = options_for(QualityGoal::lossless());
    auto r = compress_png(o, flat);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(o.probes, 1u);
    EXPECT_LT(r->bytes.size(), flat.size());
  }
  {  // A maximum edge re-encodes the fitted pixels.
    const std::string photo = test::rgba_png(48, 48, test::photo_like(48, 48));
    auto o = options_for(QualityGoal::lossless());
    o.max_edge = 24;
    auto r = compress_png(o, photo);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(decode_png(r->bytes)->width, 24u);
  }
  {
    auto o = options_for(QualityGoal::target_score(85));
    auto r = compress_png(o, "\x89PNG\r\n\x1a\n broken");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().error.code, ErrorCode::engine_failed);
    EXPECT_EQ(r.error().error.message, "The PNG file is cut short (libpng: the file is cut short)");
  }
}

// A job whose locator looks only in an empty engines folder (tests put fakes there).
struct PngJob {
  test::QueueFixture fx;
  Item item;
  Plan plan;
  Recipe recipe;
  fs::path tmp, scratch;
  CancelToken cancel;
  ProgressReporter progress{fx.queue, "i1", std::chrono::steady_clock::now()};
  ToolContext tools;
  std::optional<JobContext> ctx;

  PngJob() : tools(tool_context_new(EngineLocator{}, fx.roots)) {
    fs::create_directories(fx.dir / "engines");
    tools.locator.engines_dir = fx.dir / "engines";
    tmp = fx.dir / ".out.tmp";
    scratch = fx.dir / "scratch";
    ctx.emplace(JobContext{item, plan, recipe, tmp, scratch, cancel, progress, *fx.roots, tools});
  }
  ImageEncodeOptions options(QualityGoal goal) {
    ImageEncodeOptions o = options_for(goal);
    o.context = &*ctx;
    return o;
  }
};

void write_script(const fs::path& path, const std::string& body) {
  test::write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

TEST(PngPath, StillConversionTakesTheDriversEffort) {
  // Lossless photos get the standard optimiser, as the driver gives them; graphics the thorough.
  struct Case {
    const char* name;
    std::vector<uint8_t> pixels;
    QualityGoal goal;
    PngOptimiserMode mode;
  } cases[] = {
      {"photo", test::photo_like(64, 64), QualityGoal::lossless(), PngOptimiserMode::standard},
      {"graphic", test::flat_graphic(64, 64), QualityGoal::lossless(), PngOptimiserMode::thorough},
      {"graphic, score goal", test::flat_graphic(64, 64), QualityGoal::target_score(85),
       PngOptimiserMode::standard},
  };
  for (const Case& c : cases) {
    const RgbaImage image{c.pixels, 64, 64, false};
    auto options = options_for(c.goal);
    EXPECT_EQ(png_effort(options, image), c.mode) << c.name;
    if (c.goal.mode != QualityGoal::Mode::lossless) continue;
    const KeptMetadata none;
    auto made = png_still_candidates(options, StillInput{image, none, "", FileFormat::jpeg});
    ASSERT_TRUE(made.ok()) << c.name;
    ASSERT_EQ(made->size(), 1u);
    // The one candidate holds exactly the source's pixels.
    auto decoded = decode_png((*made)[0].bytes);
    ASSERT_TRUE(decoded.ok()) << c.name;
    ASSERT_TRUE(decoded->bits8()) << c.name;
    EXPECT_EQ(*decoded->bits8(), c.pixels) << c.name;
  }
}

TEST(PngPath, PaletteSourcesDownscaleInTheirPalette) {
  struct Case {
    const char* name;
    std::vector<uint8_t> pixels;
    bool dither;
  } cases[] = {
      {"photo", test::photo_like(128, 128), true},
      {"graphic", test::flat_graphic(128, 128), false},
  };
  // 128 × 128 palette sources fitted to 120 for a goal of 85: only the true-colour re-encode
  // reaches it, at more than twice the source's size; the source's palette (dithered for photos)
  // keeps the file smaller, a little under the goal for the photo.
  for (const Case& c : cases) {
    const std::string source = *encode_indexed_png(quantise_opaque(c.pixels, 128, 128, 256, c.dither));
    auto options = options_for(QualityGoal::target_score(85));
    options.max_edge = 120;
    auto r = compress_png(options, source);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_LT(r->bytes.size(), source.size()) << c.name;
    EXPECT_GE(r->score, 80.0) << c.name;
    EXPECT_EQ(colour_type(r->bytes), 3) << c.name;
    EXPECT_EQ(decode_png(r->bytes)->width, 120u);
  }
}

TEST(PngPath, Pngquant) {
  const RgbaImage photo = test::rgba8_image(64, 64, test::photo_like(64, 64));
  {  // Absent: our quantiser alone; the scratch folder is never made.
    PngJob job;
    auto o = job.options(QualityGoal::target_score(70));
    auto r = quantized_png_candidates(o, photo, {}, std::nullopt, false);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(colour_type((*r)[0].bytes), 3);
    EXPECT_FALSE(fs::exists(job.scratch));
  }
  {  // A fake that copies its input: its command line, and the input removed afterwards.
    PngJob job;
    const fs::path log = job.fx.dir / "args.txt";
    write_script(job.fx.dir / "engines/pngquant", "echo \"$@\" >> '" + log.string() + "'\ncp \"$8\" \"$6\"\n");
    auto o = job.options(QualityGoal::target_score(75));
    auto r = quantized_png_candidates(o, photo, {}, std::nullopt, false);
    ASSERT_TRUE(r.ok());
    ASSERT_GE(r->size(), 1u);
    EXPECT_EQ((*r)[0].score, 100.0);  // the copy is lossless, so it passes at once
    const std::string first = test::read_file(log).substr(0, test::read_file(log).find('\n'));
    EXPECT_EQ(first, "256 --force --speed 3 --output " + (job.scratch / "pq-out.png").string() +
                         " -- " + (job.scratch / "pq-in.png").string());
    EXPECT_FALSE(fs::exists(job.scratch / "pq-in.png"));
    EXPECT_FALSE(fs::exists(job.scratch / "pq-out.png"));
  }
  {  // Killed while writing through its own "<output>.tmp": the leftover lies in the scratch
     // folder (which goes with the job), never beside the user's file.
    PngJob job;
    write_script(job.fx.dir / "engines/pngquant", "echo part > \"$6.tmp\"\nkill -9 $$\n");
    auto o = job.options(QualityGoal::target_score(75));
    auto r = quantized_png_candidates(o, photo, {}, std::nullopt, false);
    ASSERT_FALSE(r.ok());
    for (const auto& e : fs::directory_iterator(job.fx.dir.path()))
      EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
    EXPECT_FALSE(fs::exists(job.scratch / "pq-out.png.tmp"));
  }
  {  // A failing pngquant fails the driver with the runner's error.
    PngJob job;
    write_script(job.fx.dir / "engines/pngquant", "echo boom >&2\nexit 3\n");
    auto o = job.options(QualityGoal::target_score(85));
    auto r = compress_png(o, test::rgba_png(48, 48, test::photo_like(48, 48)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().error.code, ErrorCode::engine_failed);
    EXPECT_NE(r.error().error.message.find("boom"), std::string::npos) << r.error().error.message;
    EXPECT_FALSE(fs::exists(job.scratch / "pq-in.png"));
  }
}

TEST(PngPath, PngquantSearchesALargePictureOnItsTiles) {
  // Over 4 MP the metric scores tiles: the search runs on them, the whole picture once at most.
  const uint32_t w = 2048, h = 2100;
  std::vector<uint8_t> px(size_t{w} * h * 4, 255);  // bands of two flat colours: a quick optimiser run
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t c = 0; c < 3; ++c) px[(size_t{y} * w + x) * 4 + c] = uint8_t((y / 128 % 2 + c) * 40);
  const RgbaImage picture = test::rgba8_image(w, h, px);
  const RgbaImage sample = palette_sample(picture, prepare_reference(picture).regions);
  EXPECT_EQ(sample.width, 512u);
  EXPECT_EQ(sample.height, 7u * 512);
  for (std::optional<uint64_t> to_beat : {std::optional<uint64_t>{}, std::optional<uint64_t>{1}}) {
    PngJob job;
    const fs::path log = job.fx.dir / "args.txt";
    write_script(job.fx.dir / "engines/pngquant",
                 "echo \"$8\" >> '" + log.string() + "'\ncp \"$8\" \"$6\"\n");
    auto o = job.options(QualityGoal::target_score(99));  // the copy's 100 ends the search at once
    auto r = quantized_png_candidates(o, picture, {}, std::nullopt, false, to_beat);
    ASSERT_TRUE(r.ok());
    std::vector<std::string> inputs;
    std::istringstream lines(test::read_file(log));
    for (std::string line; std::getline(lines, line);) inputs.push_back(fs::path(line).filename().string());
    ASSERT_GE(inputs.size(), 1u);
    const auto sampled = size_t(std::count(inputs.begin(), inputs.end(), "pq-sample.png"));
    if (to_beat) {  // a copy of the tiles is no smaller than one byte: the whole never runs
      EXPECT_EQ(sampled, inputs.size());
      EXPECT_TRUE(r->empty());
    } else {
      EXPECT_EQ(sampled, inputs.size() - 1);
      EXPECT_EQ(inputs.back(), "pq-in.png");
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ((*r)[0].score, 100.0);
    }
    for (const char* left : {"pq-in.png", "pq-sample.png", "pq-out.png"})
      EXPECT_FALSE(fs::exists(job.scratch / left)) << left;
  }
}

TEST(PngPath, PaletteQuantiserMeetsTheGoal) {
  // Alpha and opaque pictures: the search finds a palette candidate near the target.
  for (bool alpha : {false, true}) {
    const RgbaImage img = test::rgba8_image(64, 64, test::photo_like(64, 64, alpha));
    auto o = options_for(QualityGoal::target_score(70));
    auto r = quantized_png_candidates(o, img, {}, std::nullopt, false);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 1u) << alpha;
    EXPECT_GE((*r)[0].score, 69.5) << alpha;
    EXPECT_EQ(colour_type((*r)[0].bytes), 3);
    auto decoded = decode_png((*r)[0].bytes);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(has_translucent_pixel(*decoded), alpha);
  }
}

TEST(PngOptimiserThread, AnswersCancelsAndPanics) {
  EXPECT_EQ(optimiser_thread_name(), "quillmark-pngpr");
  {  // Cancelled while the thread still works; the thread is told to stop and ends later.
    std::latch release(1);
    std::atomic<bool> started{false}, saw_stop{false};
    auto done = std::make_shared<std::latch>(1);
    auto r = run_on_optimiser_thread(
        [&, done](const std::atomic<bool>& stop) -> Expected<std::string> {
          started = true;
          release.wait();
          saw_stop = stop.load();
          done->count_down();
          return std::string("late");
        },
        [&] { return started.load(); });
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_cancelled());
    release.count_down();
    done->wait();
    EXPECT_TRUE(saw_stop);
  }
  {
    auto r = run_on_optimiser_thread(
        [](const std::atomic<bool>&) -> Expected<std::string> { throw std::runtime_error("x"); },
        never_cancelled);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().error, core_error(ErrorCode::engine_panic, "pngpress stopped unexpectedly"));
  }
  {
    auto r = run_on_optimiser_thread(
        [](const std::atomic<bool>&) -> Expected<std::string> {
          return core_error(ErrorCode::engine_failed, "png data: bad");
        },
        never_cancelled);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().error, core_error(ErrorCode::engine_failed, "pngpress: png data: bad"));
  }
  auto cancelled = run_png_optimiser("x", PngOptimiserMode::standard, [] { return true; });
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().is_cancelled());
}

TEST(PngOptimiserThread, ReportsProgressOnTheCallingThread) {
  const std::string png = test::rgba_png(16, 16, test::photo_like(16, 16));
  for (PngOptimiserMode mode : {PngOptimiserMode::standard, PngOptimiserMode::thorough}) {
    std::vector<double> seen;
    bool elsewhere = false;
    const auto caller = std::this_thread::get_id();
    auto r = run_png_optimiser(png, mode, never_cancelled, [&](double f) {
      elsewhere = elsewhere || std::this_thread::get_id() != caller;
      seen.push_back(f);
    });
    ASSERT_TRUE(r.ok());
    ASSERT_FALSE(seen.empty());
    EXPECT_FALSE(elsewhere);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_DOUBLE_EQ(seen.back(), 1.0);
  }
}

// A large picture's PNG (the quantiser's input) is written a few MB of rows at a time, asking
// for the stop between them: a stop at any ask ends it as cancelled, and a run never stopped
// writes the bytes of one without a stop test.
TEST(EncodePng, AStopIsSeenBetweenSlicesOfRows) {
  for (const auto& [w, h] : {std::pair<uint32_t, uint32_t>{2000, 1500}, {20000, 150}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    std::vector<uint8_t> px = test::natural_photo(w, h, 5);
    for (size_t i = 3; i < px.size(); i += 4) px[i] = uint8_t(100 + i % 7);
    const RgbaImage image = test::rgba8_image(w, h, std::move(px));
    const std::string plain = *encode_png(image);
    int asked = 0;
    const auto all = encode_png(image, [&] { return ++asked < 0; });
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(*all, plain);
    EXPECT_GE(asked, 3);  // 12 MB of rows
    for (const int stop_at : {1, 2, asked}) {
      int seen = 0;
      const auto stopped = encode_png(image, [&] { return ++seen == stop_at; });
      ASSERT_FALSE(stopped.ok());
      EXPECT_EQ(stopped.error().code, ErrorCode::cancelled);
      EXPECT_EQ(seen, stop_at);
    }
  }
}

}  // namespace
}  // namespace qm
