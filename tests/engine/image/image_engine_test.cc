/*
 * Checks the path of a picture through the image engine, from the recipe to the written file.
 * Quality settings become a goal, formats and animation choose a route, and the engine reads the
 * job's input, hands it to a driver and writes the answer to the job's temporary path. Many tests
 * fill an ImageCodecs with lambdas in place of encoders, so that bytes and score come from the
 * test and the outcome shows the engine's own rules; others run the built-in codecs. Decoding
 * errors and the embedded-image path, which passes its driver no job context, are tested beside
 * it.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/image/embedded.h"
#include "engine/image/image_engine.h"
#include "engine/image/still_decode.h"
#include "engine/image/routes.h"
#include "engine/image/score_rules.h"
#include "support/engine_job.h"
#include "support/temp_dir.h"
#include "support/metadata_bytes.h"
#include "support/pictures_fixtures.h"
#include "support/png_bytes.h"
#include "support/png_images.h"
#include "support/image_fixtures.h"
#include "support/runs_fixture.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

TEST(QualityGoal, FromRecipe) {
  struct Case {
    const char* name;
    Quality q;
    double bonus;
    bool bytes_goal;
    QualityGoal::Mode mode;
    double score;
    uint64_t bytes;
  };
  // Both values are optional, so one helper can build a score target, a size target, both at once
  // or neither.
  auto custom = [](std::optional<double> v, std::optional<uint64_t> b) {
    Quality q;
    q.mode = QualityMode::custom;
    q.value = v;
    q.target_bytes = b;
    return q;
  };
  // The smart entry keeps the default mode, so the table also relies on a fresh Quality meaning
  // smart.
  Quality smart, smaller, lossless;
  smaller.mode = QualityMode::smaller;
  lossless.mode = QualityMode::lossless;
  using M = QualityGoal::Mode;
  // The base scores passed below are 85 for smart and 75 for smaller, and the bonus for lossy
  // sources is added on top: 85 + 2 = 87, 75 + 2 = 77. A custom 99.5 with the bonus is held at 100
  // but stays a score goal, whereas a custom value of exactly 100 turns into lossless. When size
  // targets are not allowed, the custom value of 50 is dropped too and the result is the smart
  // goal.
  const std::vector<Case> cases = {
      {"smart lossy", smart, 2.0, true, M::score, 87.0, 0},
      {"smart", smart, 0.0, true, M::score, 85.0, 0},
      {"smaller lossy", smaller, 2.0, true, M::score, 77.0, 0},
      {"lossless", lossless, 2.0, true, M::lossless, 0, 0},
      {"custom 100", custom(100.0, {}), 0.0, true, M::lossless, 0, 0},
      {"custom 25", custom(25.0, {}), 0.0, true, M::score, 30.0, 0},
      {"custom 25 lossy", custom(25.0, {}), 2.0, true, M::score, 32.0, 0},
      {"custom 99.5 lossy caps", custom(99.5, {}), 2.0, true, M::score, 100.0, 0},
      {"custom bytes wins", custom(50.0, 5000u), 0.0, true, M::bytes, 0, 5000},
      {"custom neither", custom({}, {}), 0.0, true, M::score, 85.0, 0},
      {"embedded size target is smart", custom(50.0, 5000u), 2.0, false, M::score, 87.0, 0},
  };
  for (const auto& c : cases) {
    const QualityGoal g = quality_goal(c.q, c.bonus, 85.0, 75.0, c.bytes_goal);
    EXPECT_EQ(g.mode, c.mode) << c.name;
    // The score and the byte count are compared just in the mode that uses them; the zeros in the
    // other rows are fillers.
    if (c.mode == M::score) {
      EXPECT_DOUBLE_EQ(g.score, c.score) << c.name;
    }
    if (c.mode == M::bytes) {
      EXPECT_EQ(g.bytes, c.bytes) << c.name;
    }
  }
}

TEST(QualityGoal, LossySourcesAndRounding) {
  EXPECT_TRUE(is_lossy_source(FileFormat::jpeg, ""));
  EXPECT_TRUE(is_lossy_source(FileFormat::heic, ""));
  EXPECT_FALSE(is_lossy_source(FileFormat::png, ""));
  // JPEG, HEIC and PNG are settled above by the format, with no bytes given. WebP can be either
  // kind, so the answer has to come from the file's contents.
  EXPECT_TRUE(is_lossy_source(FileFormat::webp, test::make_webp(8, 8, false, false)));
  EXPECT_FALSE(is_lossy_source(FileFormat::webp, test::make_webp(8, 8, true, false)));
  EXPECT_FALSE(is_lossy_source(FileFormat::webp, test::make_animated_webp(8, 8, 2)));
  // Scores are rounded to one decimal, with halves going away from zero. The value -3.25 is exact
  // in binary, and rounding by adding a half and taking the floor would give -3.2 instead of -3.3.
  for (auto [in, out] : {std::pair{84.96, 85.0}, {84.45, 84.5}, {84.94, 84.9}, {-3.25, -3.3}})
    EXPECT_DOUBLE_EQ(round_score(in), out) << in;
}

TEST(Routes, Table) {
  const std::string two_frames = test::make_gif(8, 8, 2, false);
  const std::string one_frame = test::make_gif(8, 8, 1, false);
  const std::string png = test::make_png(8, 8, PNG_FORMAT_RGBA);
  using F = FileFormat;
  struct Case {
    const char* name;
    F source, target;
    bool animated;
    std::string bytes;
    ImageRoad road;
  };
  // A GIF takes the animated road when either the flag is set or the bytes hold more than one
  // frame, so a flagged file with one frame still goes there. Bytes that cannot be read count as
  // still. The HEIC row has no bytes at all, so there the flag alone decides.
  const std::vector<Case> cases = {
      {"same format", F::jpeg, F::jpeg, false, "", ImageRoad::driver},
      {"svg to png", F::svg, F::png, false, "", ImageRoad::svg_conversion},
      {"gif flagged", F::gif, F::webp, true, one_frame, ImageRoad::animated_gif},
      {"gif two frames unflagged", F::gif, F::webp, false, two_frames, ImageRoad::animated_gif},
      {"gif one frame", F::gif, F::webp, false, one_frame, ImageRoad::still},
      {"gif unreadable", F::gif, F::webp, false, "GIF89a broken", ImageRoad::still},
      {"still png to webp", F::png, F::webp, false, png, ImageRoad::still},
      {"avif unflagged", F::avif, F::webp, false, "", ImageRoad::still},
      {"heic flagged", F::heic, F::webp, true, "", ImageRoad::animated_sequence},
      {"png to jpeg", F::png, F::jpeg, false, png, ImageRoad::still},
  };
  for (const auto& c : cases)
    EXPECT_EQ(route_image(c.source, c.target, c.animated, c.bytes), c.road) << c.name;
}

// An 8-bit RGBA PNG of w × h.
std::string png_of(uint32_t w, uint32_t h) {
  // Widening w first makes the whole product size_t, so large sizes do not wrap in 32 bits. The
  // fill value also goes into alpha, which makes the picture slightly transparent.
  std::vector<uint8_t> px(size_t{w} * h * 4, 200);
  return test::rgba_png(w, h, px);
}

using test::EngineJob;

// Sets the JPEG entry and leaves the other members of ImageCodecs at their defaults, so the engine
// under test meets the given function in place of a real encoder.
ImageCodecs jpeg_driver(std::function<StopOr<ImageDriverResult>(ImageEncodeOptions&, std::string_view)> f) {
  ImageCodecs c;
  c.drivers[FileFormat::jpeg] = std::move(f);
  return c;
}

TEST(ImageEngine, WritesTheDriversBytes) {
  const std::string input = test::jpeg_with({});
  const ImageCodecs codecs = jpeg_driver([](ImageEncodeOptions& o, std::string_view in) -> StopOr<ImageDriverResult> {
    EXPECT_EQ(o.goal.mode, QualityGoal::Mode::score);
    EXPECT_DOUBLE_EQ(o.goal.score, 87.0);  // a JPEG is lossy: 85 + 2
    // Inside a job the driver receives the job's context; the embedded-image test below expects a
    // null one.
    EXPECT_NE(o.context, nullptr);
    ImageDriverResult r;
    // Half a JPEG is not a complete picture. The engine is expected to write these bytes exactly
    // as the driver gave them, which the file comparison below confirms.
    r.bytes = std::string(in.substr(0, in.size() / 2));
    r.score = 84.96;
    r.format = FileFormat::jpeg;
    return r;
  });
  ImageEngine engine(codecs);
  EngineJob job(FileFormat::jpeg, FileFormat::jpeg, input);
  const EngineOutcome out = engine.compress(job.ctx());
  ASSERT_TRUE(std::holds_alternative<EngineDone>(out));
  const auto& done = std::get<EngineDone>(out);
  EXPECT_EQ(done.output, job.tmp);
  EXPECT_EQ(done.ext, "jpg");
  // The driver's 84.96 is reported as 85.0, rounded to one decimal.
  EXPECT_EQ(done.score->value, 85.0);
  EXPECT_EQ(done.score->metric, ScoreMetric::ssimulacra2);
  EXPECT_FALSE(done.changed);
  EXPECT_EQ(done.format, FileFormat::jpeg);
  EXPECT_EQ(test::read_file(job.tmp), input.substr(0, input.size() / 2));
  EXPECT_EQ(engine.name(), "image");
  EXPECT_EQ(engine.unavailable_reason(job.item, job.plan, EngineLocator{}), std::nullopt);
}

TEST(ImageEngine, CancelledAfterTheDriverWritesNothing) {
  // The driver has to reach the job's cancel token, but the job is made after the codecs. The
  // lambda captures this pointer by reference and reads it when called, so it must be set before
  // compress runs.
  EngineJob* current = nullptr;
  const ImageCodecs codecs = jpeg_driver([&](ImageEncodeOptions&, std::string_view in) -> StopOr<ImageDriverResult> {
    current->cancel.cancel();
    // The driver still returns a good result after the stop, so the engine has to look at the
    // token once more before it writes.
    return ImageDriverResult{std::string(in), {}, {}, 100.0, FileFormat::jpeg};
  });
  ImageEngine engine(codecs);
  EngineJob job(FileFormat::jpeg, FileFormat::jpeg, test::jpeg_with({}));
  current = &job;
  EXPECT_TRUE(std::holds_alternative<EngineCancelled>(engine.compress(job.ctx())));
  EXPECT_FALSE(fs::exists(job.tmp));
}

TEST(ImageEngine, AStopBeforeTheReadEndsCancelled) {
  // The input is read under the job's token: set before, the job ends at the read.
  bool driven = false;
  const ImageCodecs codecs = jpeg_driver([&](ImageEncodeOptions&, std::string_view in) -> StopOr<ImageDriverResult> {
    driven = true;
    return ImageDriverResult{std::string(in), {}, {}, 100.0, FileFormat::jpeg};
  });
  ImageEngine engine(codecs);
  EngineJob job(FileFormat::jpeg, FileFormat::jpeg, test::jpeg_with({}));
  job.cancel.cancel();
  EXPECT_TRUE(std::holds_alternative<EngineCancelled>(engine.compress(job.ctx())));
  EXPECT_FALSE(driven);
  EXPECT_FALSE(fs::exists(job.tmp));
}

TEST(ImageEngine, RequestedChange) {
  // Input 64 × 32; the driver answers 16 × 8. A maximum edge makes that a requested change.
  const ImageCodecs codecs;
  ImageCodecs c;
  c.drivers[FileFormat::png] = [](ImageEncodeOptions&, std::string_view) -> StopOr<ImageDriverResult> {
    return ImageDriverResult{png_of(16, 8), {}, {}, 90.0, FileFormat::png};
  };
  c.drivers[FileFormat::jpeg] = [](ImageEncodeOptions&, std::string_view) -> StopOr<ImageDriverResult> {
    return ImageDriverResult{test::jpeg_with({}), {}, {}, 90.0, FileFormat::jpeg};
  };
  ImageEngine engine(c);
  // The driver gives the same 16 × 8 answer in both rounds. Without a maximum edge the smaller
  // size is not reported as a change, so the flag follows the recipe and not the size alone.
  for (std::optional<uint32_t> edge : {std::optional<uint32_t>{}, std::optional<uint32_t>{16}}) {
    EngineJob job(FileFormat::png, FileFormat::png, png_of(64, 32));
    job.recipe.image.max_edge = edge;
    const auto out = engine.compress(job.ctx());
    ASSERT_TRUE(std::holds_alternative<EngineDone>(out));
    EXPECT_EQ(std::get<EngineDone>(out).changed, edge.has_value());
  }
  // Location removed under noLocation; with keep the same output is no change.
  const std::string with_gps = test::jpeg_with({test::exif_segment(test::tiff_le({{0x8825, 4, 1, 0}}))});
  for (auto policy : {MetadataChoice::noLocation, MetadataChoice::keep}) {
    EngineJob job(FileFormat::jpeg, FileFormat::jpeg, with_gps);
    job.recipe.image.metadata = policy;
    const auto out = engine.compress(job.ctx());
    ASSERT_TRUE(std::holds_alternative<EngineDone>(out));
    EXPECT_EQ(std::get<EngineDone>(out).changed, policy == MetadataChoice::noLocation);
  }
}

TEST(ImageEngine, OutputsUnderTheGoalAreNoted) {
  // The note follows the same half-point margin as the search: for a goal of 85, 84.4 is noted and
  // 84.5 is not. PNG is not a lossy source, so no bonus raises that goal.
  struct Case {
    QualityMode mode;
    double score;
    bool noted;
  } cases[] = {
      {QualityMode::smart, 84.4, true},     // goal 85 for a PNG source
      {QualityMode::smart, 84.5, false},
      {QualityMode::lossless, 97.3, true},  // for instance 16-bit samples written at 8 bits
      {QualityMode::lossless, 100.0, false},
  };
  for (const Case& c : cases) {
    ImageCodecs codecs;
    codecs.drivers[FileFormat::png] = [&](ImageEncodeOptions&, std::string_view) -> StopOr<ImageDriverResult> {
      return ImageDriverResult{png_of(16, 8), {}, {}, c.score, FileFormat::png};
    };
    ImageEngine engine(codecs);
    EngineJob job(FileFormat::png, FileFormat::png, png_of(64, 32));
    job.recipe.quality.mode = c.mode;
    const auto out = engine.compress(job.ctx());
    ASSERT_TRUE(std::holds_alternative<EngineDone>(out));
    // The whole list is compared, so an unexpected extra note would fail the test as well.
    EXPECT_EQ(std::get<EngineDone>(out).notes,
              c.noted ? std::vector<Note>{Note::belowTarget} : std::vector<Note>{})
        << c.score;
  }
}

TEST(ImageEngine, SixteenBitToAvifLosslessIsNotedWhenNotExact) {
  // No codecs are passed in, so the built-in decoder and encoder do the work.
  ImageEngine engine;
  EngineJob job(FileFormat::png, FileFormat::avif, test::rgb16_png(64, 64, false));
  job.recipe.quality.mode = QualityMode::lossless;
  const auto out = engine.compress(job.ctx());
  // A failed outcome is taken to mean that this machine cannot encode AV1, and the test is
  // skipped.
  if (std::holds_alternative<EngineFailed>(out)) GTEST_SKIP() << "no AV1 encoder";
  ASSERT_TRUE(std::holds_alternative<EngineDone>(out));
  const auto& done = std::get<EngineDone>(out);
  EXPECT_LT(done.score->value, 100.0);  // the 16-bit samples are not kept exactly
  EXPECT_EQ(done.notes, std::vector<Note>{Note::belowTarget});
}

TEST(ImageEngine, Failures) {
  ImageCodecs c;
  // The call succeeds but holds no animation, which is different from an error. The engine itself
  // has to turn it into the "not an animation" failure expected below.
  c.decode_image_sequence = [](std::string_view) -> StopOr<std::optional<Animation>> {
    return std::optional<Animation>{};
  };
  c.animated_webp = [](ImageEncodeOptions&, const Animation&, bool, const KeptMetadata&) -> StopOr<std::vector<Candidate>> {
    return std::vector<Candidate>{};
  };
  ImageEngine engine(c);
  auto failed = [&](EngineJob& job) -> CoreError {
    const auto out = engine.compress(job.ctx());
    EXPECT_TRUE(std::holds_alternative<EngineFailed>(out));
    // When the outcome is not a failure, an empty error is returned instead of letting std::get
    // throw, so the remaining blocks still run.
    return std::holds_alternative<EngineFailed>(out) ? std::get<EngineFailed>(out).error : CoreError{};
  };
  {
    EngineJob job(FileFormat::png, FileFormat::gif, png_of(8, 8));
    EXPECT_EQ(failed(job), core_error(ErrorCode::engine_failed, "cannot write gif images"));
  }
  {
    EngineJob job(FileFormat::avif, FileFormat::webp, "one still image");
    // The flag sends the job down the animated road, where the decoder above finds nothing to
    // play. The input text is never a real AVIF.
    job.item.info.animated = true;
    EXPECT_EQ(failed(job), core_error(ErrorCode::engine_failed, "not an animation"));
  }
  {
    EngineJob job(FileFormat::png, FileFormat::png, png_of(8, 8));
    // The input disappears after the job was set up, so the failure comes from reading it and
    // carries the io code instead of engine_failed.
    fs::remove(job.item.path);
    EXPECT_EQ(failed(job).code, ErrorCode::io);
  }
}

// The formats only read become JPEG pictures of their size; a camera raw is TIFF-shaped, so it
// is decoded as the raw its item says it is, not as a TIFF.
TEST(ImageEngine, ReadOnlySourcesConvert) {
  test::TempDir dir;
  // The fixture writes to a path, so the raw file goes through a temporary directory and is read
  // back as bytes for the table.
  test::write_dng((dir / "x.dng").string(), 64, 48, 1);
  struct Case {
    const char* name;
    FileFormat format;
    std::string bytes;
    uint32_t width, height;
  };
  const Case cases[] = {
      {"camera raw", FileFormat::raw, test::read_file(dir / "x.dng"), 64, 48},
      {"photoshop", FileFormat::psd, test::make_psd(40, 30), 40, 30},
      {"jpeg xl", FileFormat::jxl, test::make_jxl(40, 30, false), 40, 30},
  };
  ImageEngine engine;
  for (const Case& c : cases) {
    EngineJob job(c.format, FileFormat::jpeg, c.bytes);
    const EngineOutcome out = engine.compress(job.ctx());
    ASSERT_TRUE(std::holds_alternative<EngineDone>(out))
        << c.name << ": "
        << (std::holds_alternative<EngineFailed>(out) ? std::get<EngineFailed>(out).error.message : "");
    EXPECT_EQ(std::get<EngineDone>(out).format, FileFormat::jpeg) << c.name;
    // The output is decoded again, so the size is checked on the written picture and not on what
    // the engine reports.
    auto written = decode_still(test::read_file(job.tmp), false);
    ASSERT_TRUE(written.ok()) << c.name;
    EXPECT_EQ(written->image.width, c.width) << c.name;
    EXPECT_EQ(written->image.height, c.height) << c.name;
  }
}

TEST(DecodeWithImageio, TruncatedFilesFailInLinuxWords) {
  test::TempDir dir;
  test::write_tiff((dir / "page.tif").string(), 64, 64, 1, false);
  const std::string tiff_bytes = test::read_file(dir / "page.tif");
  const std::string heic = test::make_heic_with_alpha(64, 64);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each file is cut inside its contents, not emptied. For the PNG, 60 bytes hold the 8-byte
  // signature and the 25-byte header chunk, so its size can still be read and the file breaks off
  // 27 bytes later.
  const Case cases[] = {{"tiff", tiff_bytes.substr(0, tiff_bytes.size() / 3)},
                        {"heic", heic.substr(0, heic.size() / 2)},
                        {"png", png_of(64, 64).substr(0, 60)}};
  for (const Case& c : cases) {
    // The HEIC fixture is empty when it could not be encoded, and half of an empty string is empty
    // too, so that row is passed over.
    if (c.bytes.empty()) continue;  // no HEVC encoder here
    auto r = decode_still(c.bytes, false);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code, ErrorCode::engine_failed) << c.name;
    // The message may show up on Linux, where the names of Apple's frameworks would mean nothing
    // to the reader.
    for (const char* mac : {"ImageIO", "CoreGraphics", "LaunchServices", "macOS"})
      EXPECT_EQ(r.error().message.find(mac), std::string::npos) << c.name << ": " << r.error().message;
  }
}

TEST(ImageEngine, AvailabilityAndWeight) {
  ImageEngine engine;  // the built-in parts
  EngineJob job(FileFormat::jpeg, FileFormat::jpeg, test::jpeg_with({}));
  EXPECT_EQ(engine.unavailable_reason(job.item, job.plan, EngineLocator{}), std::nullopt);
  Item big;
  big.info.width = 10000;
  big.info.height = 5000;
  // The weight is judged from the recorded width and height; this item has no file behind it.
  // 10000 × 5000 is 50,000,000 pixels and heavy, while one row less, 49,990,000, is not, so the
  // limit lies between the two.
  EXPECT_TRUE(engine.is_heavy(big, job.plan));
  big.info.height = 4999;
  EXPECT_FALSE(engine.is_heavy(big, job.plan));
}

TEST(DecodeWithImageio, PixelsOrientationAndFailures) {
  auto ok = decode_still(png_of(5, 3), false);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->image.width, 5u);
  EXPECT_EQ(ok->orientation, 1);
  EXPECT_FALSE(ok->converted);
  EXPECT_FALSE(ok->icc);
  auto bad = decode_still("not a picture", false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), core_error(ErrorCode::engine_failed, "image source: no reader knows this file"));
  // A picture whose header reads but whose data does not: plain words, the decoder's text after.
  std::string damaged = png_of(5, 3);
  // The chunk type is four bytes long, so its data starts right after it. Overwriting the first
  // six bytes ruins the two-byte zlib header and the start of the stream, while the header chunk
  // with the picture's size stays whole.
  const size_t data = damaged.find("IDAT") + 4;
  for (size_t i = data; i < data + 6; ++i) damaged[i] = '\xff';
  auto undecodable = decode_still(damaged, false);
  ASSERT_FALSE(undecodable.ok());
  EXPECT_EQ(undecodable.error().code, ErrorCode::engine_failed);
  EXPECT_TRUE(undecodable.error().message.starts_with("The PNG file is damaged: "))
      << undecodable.error().message;
  // The decoder's own text has to follow the plain words in brackets, so the technical cause is
  // not lost.
  EXPECT_NE(undecodable.error().message.find(" (libpng: "), std::string::npos)
      << undecodable.error().message;
  // The file is valid and the callback asks to stop from its first call on, so the error must be
  // cancelled and not engine_failed.
  auto cancelled = decode_still(png_of(5, 3), false, [] { return true; });
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().code, ErrorCode::cancelled);
  ASSERT_TRUE(srgb_icc_profile());
  // An ICC profile opens with a fixed header of 128 bytes; anything longer has at least the start
  // of a tag table behind it.
  EXPECT_GT(srgb_icc_profile()->size(), 128u);
  EXPECT_EQ(format_extension(FileFormat::jpeg), "jpg");
  EXPECT_EQ(format_extension(FileFormat::heic), "heic");
}

TEST(EmbeddedImage, DeclinesAndAccepts) {
  EmbeddedImageSettings s;
  const std::string png = png_of(40, 30);
  // No driver built: declined; a GIF: declined at once.
  auto none = compress_embedded_image(png, FileFormat::png, s, never_cancelled, ImageCodecs{});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(std::holds_alternative<EmbeddedDeclined>(*none));
  ImageCodecs c;
  std::optional<QualityGoal> seen;
  std::string answer;
  double score = 90.0;
  // The driver reads answer and score by reference when it is called, so one driver serves all the
  // rows below, and it notes the goal it was given for the checks at the end.
  c.drivers[FileFormat::png] = [&](ImageEncodeOptions& o, std::string_view) -> StopOr<ImageDriverResult> {
    seen = o.goal;
    EXPECT_EQ(o.context, nullptr);
    return ImageDriverResult{answer, {}, {}, score, FileFormat::png};
  };
  auto gif = compress_embedded_image(test::make_gif(8, 8, 1, false), FileFormat::gif, s, never_cancelled, c);
  EXPECT_TRUE(std::holds_alternative<EmbeddedDeclined>(*gif));

  struct Case {
    const char* name;
    std::string answer;
    std::optional<uint32_t> max_edge;
    double score;
    bool accepted;
  };
  std::string smaller_same_size = png_of(40, 30);
  // An answer is taken when it is smaller in bytes, has the expected size and scores high enough.
  // The first row is one byte longer than the source. A 20 × 15 answer for a 40 × 30 picture is
  // refused until a maximum edge of 20 asks for just that size, and 80 falls short of the goal of
  // 85.
  const std::vector<Case> cases = {
      {"not smaller", png + "x", {}, 90.0, false},
      {"wrong size", png_of(20, 15), {}, 90.0, false},
      {"scaled as asked", png_of(20, 15), 20u, 90.0, true},
      {"score too low", png_of(20, 15), 20u, 80.0, false},
  };
  for (const auto& cs : cases) {
    answer = cs.answer;
    score = cs.score;
    s.max_edge = cs.max_edge;
    auto r = compress_embedded_image(png, FileFormat::png, s, never_cancelled, c);
    ASSERT_TRUE(r.ok()) << cs.name;
    EXPECT_EQ(std::holds_alternative<EmbeddedImageResult>(*r), cs.accepted) << cs.name;
  }
  ASSERT_TRUE(seen);
  // The source is a PNG, so the smart goal stays at 85 without the bonus for lossy sources.
  EXPECT_DOUBLE_EQ(seen->score, 85.0);
  s.mode = QualityMode::custom;
  s.value = 100.0;
  (void)compress_embedded_image(png, FileFormat::png, s, never_cancelled, c);
  // Just the goal matters in this last call, so its result is dropped. The settings still hold the
  // maximum edge of the final row, which plays no part in choosing lossless for a custom value of
  // 100.
  EXPECT_EQ(seen->mode, QualityGoal::Mode::lossless);
}

}  // namespace
}  // namespace qm
