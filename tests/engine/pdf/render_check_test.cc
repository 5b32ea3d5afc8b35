// The render safety net over poppler: page choice, render sizes, scores, failures, cancelling,
// and the pipeline's score threshold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "engine/pdf/pdf_pipeline.h"
#include "engine/pdf/render_check.h"
#include "support/pdf_fixture.h"
#include "support/temp_dir.h"

namespace qm::pdf {
namespace {

using test::PdfMaker;

// Pages with a filled blue square; shapes only, so no font is needed.
std::string shapes_pdf(int pages, std::string_view square = "100 100 200 200 re f",
                       std::string_view media_box = "[0 0 612 792]", std::string_view rotate = "") {
  PdfMaker m;
  for (int i = 0; i < pages; ++i) {
    QPDFObjectHandle p = m.page("0 0 1 rg " + std::string(square), QPDFObjectHandle::newNull(), media_box);
    if (!rotate.empty()) p.replaceKey("/Rotate", QPDFObjectHandle::parse(std::string(rotate)));
  }
  return m.write();
}

std::string failure_text(const StopOr<double>& r) {
  if (r.ok()) return "score";
  if (r.error().is_cancelled()) return "cancelled";
  return std::string(error_code_name(r.error().error.code)) + ": " + r.error().error.message;
}

StopOr<double> check(const std::string& a, const std::string& b, uint32_t expected,
                     const CancelToken& cancel = CancelToken(),
                     const ProgressForwarder& progress = [](Phase, double) {}) {
  return pdf_render_check(a, b, expected, cancel, progress);
}

TEST(PdfRenderCheck, PageChoice) {
  EXPECT_EQ(pages_to_render(3), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(pages_to_render(13), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12}));
  EXPECT_EQ(pages_to_render(100), (std::vector<uint32_t>{0, 9, 18, 27, 36, 45, 54, 63, 72, 81, 90, 99}));
  EXPECT_TRUE(pages_to_render(0).empty());
}

TEST(PdfRenderCheck, RenderSizes) {
  struct Case {
    const char* name;
    std::string pdf;
    uint32_t width, height;
  } cases[] = {
      {"Letter", shapes_pdf(1), 816, 1056},
      {"Letter turned by Rotate 90", shapes_pdf(1, "100 100 200 200 re f", "[0 0 612 792]", "90"), 1056, 816},
      {"crop box", shapes_pdf(1, "100 100 200 200 re f", "[0 0 612 792] /CropBox [0 0 306 396]"), 408, 528},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = PdfRenderDocument::open(c.pdf);
    ASSERT_TRUE(doc);
    auto image = render_pdf_page(*doc, 0);
    ASSERT_TRUE(image.ok()) << image.error().message;
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    const Bits8& px = *image->bits8();
    // White paper, blue square at (100, 100)-(300, 300) points from the bottom left.
    EXPECT_EQ(px[0], 255);
    EXPECT_EQ(px[3], 255);
  }
  // Letter: the square's pixels are blue, with alpha 255.
  auto doc = PdfRenderDocument::open(shapes_pdf(1));
  auto image = render_pdf_page(*doc, 0);
  const size_t at = (size_t(1056 - 266) * 816 + 266) * 4;
  EXPECT_EQ(std::vector<uint8_t>(image->bits8()->begin() + at, image->bits8()->begin() + at + 4),
            (std::vector<uint8_t>{0, 0, 255, 255}));

  // A0 is scaled to about 3,000,000 pixels.
  auto a0 = PdfRenderDocument::open(shapes_pdf(1, "0 0 100 100 re f", "[0 0 2384 3370]"));
  auto big = render_pdf_page(*a0, 0);
  ASSERT_TRUE(big.ok());
  EXPECT_NEAR(double(big->width) * big->height, 3'000'000.0, 5000.0);
  EXPECT_NEAR(double(big->width) / big->height, 2384.0 / 3370.0, 0.002);

  EXPECT_EQ(render_pdf_page(*doc, 1).error().message, "poppler cannot read page 2");
  auto flat = PdfRenderDocument::open(shapes_pdf(1, "", "[0 0 0.4 100]"));
  ASSERT_TRUE(flat);
  EXPECT_EQ(render_pdf_page(*flat, 0).error().message, "page 1 has an empty box");
}

// The document renders after the caller's bytes are overwritten: it keeps its own.
TEST(PdfRenderCheck, DocumentKeepsItsBytes) {
  std::string pdf = shapes_pdf(2);
  auto doc = PdfRenderDocument::open(pdf);
  ASSERT_TRUE(doc);
  std::fill(pdf.begin(), pdf.end(), '\0');
  pdf.clear();
  pdf.shrink_to_fit();
  EXPECT_EQ(doc->page_count(), 2u);
  auto image = render_pdf_page(*doc, 1);
  ASSERT_TRUE(image.ok()) << image.error().message;
  EXPECT_EQ(image->width, 816u);
}

TEST(PdfRenderCheck, Scores) {
  const std::string a = shapes_pdf(2);
  auto same = check(a, shapes_pdf(2), 2);
  ASSERT_TRUE(same.ok()) << failure_text(same);
  EXPECT_EQ(*same, 100.0);
  auto moved = check(a, shapes_pdf(2, "300 400 200 200 re f"), 2);
  ASSERT_TRUE(moved.ok()) << failure_text(moved);
  EXPECT_LT(*moved, 70.0);
}

TEST(PdfRenderCheck, Failures) {
  const std::string two = shapes_pdf(2);
  test::TempDir dir;
  test::write_file(dir / "in.pdf", two);
  const std::string cmd = "qpdf --encrypt user owner 256 -- '" + (dir / "in.pdf").string() + "' '" +
                          (dir / "out.pdf").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string locked = test::read_file(dir / "out.pdf");
  struct Case {
    const char* name;
    std::string original, output;
    uint32_t expected;
    std::string text;
  } cases[] = {
      {"garbage original", "not a pdf", two, 2, "engine_failed: poppler cannot open the original"},
      {"locked output", two, locked, 2, "engine_failed: poppler cannot open the output"},
      {"page counts", two, shapes_pdf(3), 2, "engine_failed: poppler counts 2 / 3 pages, expected 2"},
      {"expected count", two, two, 3, "engine_failed: poppler counts 2 / 2 pages, expected 3"},
      {"another size", two, shapes_pdf(2, "100 100 200 200 re f", "[0 0 600 792]"), 2,
       "engine_failed: page 1 renders at another size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_text(check(c.original, c.output, c.expected)), c.text);
  }
}

TEST(PdfRenderCheck, CancelBetweenPages) {
  const std::string three = shapes_pdf(3);
  CancelToken cancel;
  std::vector<double> seen;
  auto r = check(three, three, 3, cancel, [&](Phase phase, double f) {
    EXPECT_EQ(phase, Phase::verify);
    seen.push_back(f);
    cancel.cancel();
  });
  EXPECT_EQ(failure_text(r), "cancelled");
  EXPECT_EQ(seen, std::vector<double>{0.82 + 0.15 / 3});
}

TEST(PdfRenderCheck, AChangedSampledPageIsNeverACleanHundred) {
  const std::string a = shapes_pdf(2);
  // A blue one step off.
  auto near = check(a, shapes_pdf(2, "0 0 0.996 rg 100 100 200 200 re f"), 2);
  ASSERT_TRUE(near.ok()) << failure_text(near);
  EXPECT_LE(*near, kChangedPageCeiling);
  // Pixels that differ where the metric sees nothing.
  struct Case {
    bool identical;
    double metric;
    double score;
  } cases[] = {{true, 100.0, 100.0},       {false, 100.0, kChangedPageCeiling},
               {false, 99.97, kChangedPageCeiling}, {false, 97.5, 97.5},
               {false, NAN, kChangedPageCeiling}};
  for (const Case& c : cases) EXPECT_EQ(page_score(c.identical, c.metric), c.score) << c.metric;
}

TEST(PdfRenderCheck, ScoreThreshold) {
  auto settings = [](QualityMode q, std::optional<double> v = {}, std::optional<uint64_t> t = {}) {
    PdfQualitySettings s;
    s.quality.mode = q;
    s.quality.value = v;
    s.quality.target_bytes = t;
    return s;
  };
  struct Case {
    const char* name;
    PdfQualitySettings settings;
    double threshold;
  } cases[] = {
      {"smart", settings(QualityMode::smart), 80},
      {"smaller", settings(QualityMode::smaller), 70},
      {"lossless", settings(QualityMode::lossless), 95},
      {"custom 100", settings(QualityMode::custom, 100), 95},
      {"custom 60", settings(QualityMode::custom, 60), 55},
      {"custom 10", settings(QualityMode::custom, 10), 25},
      {"custom with a target size", settings(QualityMode::custom, 60, 5000), 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(low_score_skip(c.threshold, c.settings));
    auto skip = low_score_skip(c.threshold - 0.01, c.settings);
    ASSERT_TRUE(skip);
    EXPECT_EQ(skip->reason, "alreadyMinimal");
  }
  auto skip = low_score_skip(69.95, settings(QualityMode::smaller));
  ASSERT_TRUE(skip);
  EXPECT_EQ(skip->message, "safety net: a page scores 70.0 < 70.0");
}

}  // namespace
}  // namespace qm::pdf
