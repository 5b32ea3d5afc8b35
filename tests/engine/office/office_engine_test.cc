/*
 * Runs the whole office engine on package files and checks its outcome, the output file, the
 * progress reports and the two figures a scheduler can ask for, heaviness and memory. EngineRun
 * supplies the job's surroundings: a test sets up its recipe or progress hook first, then calls
 * run, and afterwards inspects the outcome, the file at tmp and the recorded reports. Skipped and
 * cancelled runs must leave nothing at tmp.
 */
#include "engine/office/office_engine.h"

#include <gtest/gtest.h>

#include "support/png_images.h"
#include "support/office_fixture.h"

namespace qm::office {
namespace {

using test::OfficeDir;

// One compress call of the engine over a package file.
struct EngineRun {
  OfficeDir d;
  Item item;
  Plan plan;
  Recipe recipe;
  // Built from d, so it has to be declared after it.
  std::filesystem::path tmp = d.media.dir / ".out.tmp";

  // Writes the bytes to in.pkg, whose extension says nothing about the format; item.format carries
  // it. The target extension is docx whatever format is passed.
  EngineOutcome run(const Engine& engine, const std::string& bytes, FileFormat format) {
    const auto path = d.media.dir / "in.pkg";
    test::write_file(path, bytes);
    item.id = "i1";
    item.path = path.string();
    item.format = format;
    plan.target_format = format;
    plan.target_ext = "docx";
    const JobContext ctx{item, plan, recipe, tmp, d.scratch, d.cancel, d.progress, *d.media.roots,
                         d.media.real};
    return engine.compress(ctx);
  }
};

// Adds whole 36-byte paragraphs, so the result can run past n: text(3000) gives 84 of them, 3024
// bytes.
std::string text(size_t n) {
  std::string s;
  while (s.size() < n) s += "<w:p>some text of the document</w:p>";
  return s;
}

TEST(OfficeEngine, DoneWritesTheOutputWithTheLowestScore) {
  EngineRun r;
  int calls = 0;
  const ImageCodecs codecs = test::flat_codecs(calls, 87.25);
  // The settings hold a pointer to codecs, so codecs must outlive the engine.
  const OfficeEngine engine(nullptr, nullptr, RepackSettings{.codecs = &codecs});
  const std::string pkg = r.d.package({{"word/document.xml", text(3000), "-0"},
                                       {"word/media/image1.png", test::noisy_png(16, 16), "-0"}});
  const EngineOutcome o = r.run(engine, pkg, FileFormat::docx);
  const auto* done = std::get_if<EngineDone>(&o);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->output, r.tmp);
  EXPECT_EQ(done->ext, "docx");
  EXPECT_EQ(done->format, FileFormat::docx);
  EXPECT_FALSE(done->changed);
  ASSERT_TRUE(done->score.has_value());
  // The codecs' 87.25 is reported to one decimal, with the half rounded up.
  EXPECT_EQ(done->score->value, 87.3);
  EXPECT_TRUE(r.d.unzip_ok(test::read_file(r.tmp)));
  EXPECT_EQ(r.d.progress.reports.front(), std::make_pair(Phase::analyze, 0.0));
  // The engine's own reports end at 0.97, not at 1.
  EXPECT_EQ(r.d.progress.reports.back(), std::make_pair(Phase::write, 0.97));
  EXPECT_EQ(engine.name(), "office");
}

TEST(OfficeEngine, Zip64PackageWithAnInterlacedPhotoShrinks) {
  // Forced ZIP64 records, and a picture stored as libpng writes an interlaced photo: the lossless
  // optimiser's plain rows take well over the keep rule's 5 % off the package.
  EngineRun r;
  r.recipe.quality.mode = QualityMode::lossless;
  test::PngSpec s;
  s.width = s.height = 128;
  s.colour_type = PNG_COLOR_TYPE_RGB;
  s.interlaced = true;
  const auto px = test::natural_photo(128, 128);
  // Copies three bytes of every four, dropping alpha, because the PNG is written as RGB: 128 * 128
  // * 3 = 49,152 bytes of rows.
  for (size_t i = 0; i < px.size(); i += 4) s.rows.insert(s.rows.end(), {px[i], px[i + 1], px[i + 2]});
  const OfficeEngine engine(nullptr, nullptr);
  const std::string pkg = r.d.package({{"[Content_Types].xml", "<Types/>", "-fz"},
                                       {"word/document.xml", text(300), "-fz"},
                                       {"word/media/image1.png", test::write_png(s), "-fz"}});
  // This is the signature of the ZIP64 end of central directory record. Without it the test would
  // be running on an ordinary ZIP and prove nothing about ZIP64.
  ASSERT_NE(pkg.find("PK\x06\x06"), std::string::npos);
  const EngineOutcome o = r.run(engine, pkg, FileFormat::docx);
  const auto* done = std::get_if<EngineDone>(&o);
  ASSERT_TRUE(done) << (std::holds_alternative<EngineSkipped>(o) ? std::get<EngineSkipped>(o).message.value_or("") : "");
  const std::string out = test::read_file(r.tmp);
  EXPECT_LT(double(out.size()), 0.95 * double(pkg.size())) << out.size() << " of " << pkg.size();
  EXPECT_TRUE(r.d.unzip_ok(out));
}

TEST(OfficeEngine, EncryptedIsSkippedAfterOneReport) {
  EngineRun r;
  const OfficeEngine engine(nullptr, nullptr);
  const EngineOutcome o =
      r.run(engine, std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "rest", FileFormat::docx);
  const auto* s = std::get_if<EngineSkipped>(&o);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->reason, "officeEncrypted");
  // Comparing the whole list shows that the engine stops after its first report, before any later
  // phase.
  EXPECT_EQ(r.d.progress.reports, (std::vector<std::pair<Phase, double>>{{Phase::analyze, 0.0}}));
  EXPECT_FALSE(std::filesystem::exists(r.tmp));
}

TEST(OfficeEngine, CancelledLeavesNoOutput) {
  EngineRun r;
  const OfficeEngine engine(nullptr, nullptr);
  // Cancels from inside a verify report, so the run is already well under way. The engine has to
  // check the token after that report and still leave no file at tmp.
  r.d.progress.hook = [&](Phase p, double) {
    if (p == Phase::verify) r.d.cancel.cancel();
  };
  const EngineOutcome o = r.run(engine, r.d.package({{"word/document.xml", text(3000), "-0"}}),
                                FileFormat::docx);
  EXPECT_TRUE(std::holds_alternative<EngineCancelled>(o));
  EXPECT_FALSE(std::filesystem::exists(r.tmp));
}

TEST(OfficeEngine, HeavyWithEmbeddedVideo) {
  const OfficeEngine engine(nullptr, nullptr);
  Item item;
  EXPECT_FALSE(engine.is_heavy(item, Plan{}));
  item.info.embedded_video = true;
  EXPECT_TRUE(engine.is_heavy(item, Plan{}));
}

// The estimate against the peaks bench/job_memory_bench.py measured (one job alone, release
// build, MiB over the idle harness): never below a peak, and within 3.5 times it plus 64 MiB when
// the probe read the largest picture's size; with that size unknown, the largest measured peak is
// covered whatever the package holds.
TEST(OfficeEngine, MemoryEstimateCoversTheMeasuredPeaks) {
  struct Measured {
    const char* name;
    FileFormat format;
    std::uint64_t size;
    std::uint64_t largest;  // the largest picture's pixels
    std::uint64_t peak_mib;
    bool whole;  // false: the run was stopped, the peak is a floor
  };
  constexpr std::uint64_t k12mp = 4032 * 3024, k5mp = 2880 * 1800;
  // Package size alone says little about memory: the 5,365-byte PNG package peaks at 981 MiB,
  // while a JPEG package of over 3 MB with as many pixels peaks at 400.
  const Measured rows[] = {
      {"one 2880x1800 PNG", FileFormat::docx, 4'224, k5mp, 519, true},
      {"one 4032x3024 PNG", FileFormat::docx, 5'365, k12mp, 981, true},
      {"one 4032x3024 JPEG", FileFormat::docx, 3'477'326, k12mp, 400, true},
      {"one 1280x800 PNG", FileFormat::xlsx, 3'422, 1280 * 800, 159, true},
      {"two 2880x1800 PNGs", FileFormat::xlsx, 6'817, k5mp, 515, true},
      {"one 1600x1200 JPEG", FileFormat::pptx, 570'350, 1600 * 1200, 225, true},
      {"three 4032x3024 JPEGs", FileFormat::pptx, 10'428'750, k12mp, 410, false},
      {"one 1600x1200 JPEG", FileFormat::epub, 570'052, 1600 * 1200, 226, true},
      {"a 4032x3024 JPEG and a 1280x800 PNG", FileFormat::epub, 3'478'878, k12mp, 479, true},
  };
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  const OfficeEngine engine(nullptr, nullptr);
  for (const Measured& m : rows) {
    Item item;
    item.format = m.format;
    item.size = m.size;
    // Must stay ahead of the line that sets largest_picture_pixels, since it tests the estimate
    // for an item whose picture size was not read.
    EXPECT_GE(engine.memory_estimate(item, Plan{}), m.peak_mib * kMiB) << m.name << ", size unknown";
    item.info.largest_picture_pixels = m.largest;
    const std::uint64_t estimate = engine.memory_estimate(item, Plan{});
    EXPECT_GE(estimate, m.peak_mib * kMiB) << m.name << ": " << estimate / kMiB << " MiB";
    // A stopped run gives only a floor for the peak, so an upper bound drawn from it would mean
    // nothing. For a 519 MiB peak the bound is 519 * 7 / 2 + 64 = 1880.5 MiB; multiplying before
    // dividing keeps the factor 3.5 exact in integers.
    if (m.whole)
      EXPECT_LE(estimate, m.peak_mib * kMiB * 7 / 2 + 64 * kMiB)
          << m.name << ": " << estimate / kMiB << " MiB";
  }
  // A package without pictures shares the budget with others.
  Item text;
  text.format = FileFormat::docx;
  text.size = 20'000;
  // Zero says that there are no pictures, which differs from leaving the field unset: unset must
  // cover 981 MiB for a small docx, zero must stay within 160.
  text.info.largest_picture_pixels = 0;
  EXPECT_LE(engine.memory_estimate(text, Plan{}), 160 * kMiB);
}

}  // namespace
}  // namespace qm::office
