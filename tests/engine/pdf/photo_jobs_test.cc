// PDF jobs with photos end to end: through the harness's real engine, and the requested-change
// flag of the engine's answer.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/pdf/pdf_engine.h"
#include "support/jpeg_bytes.h"
#include "platform/deflate.h"
#include "support/pdf_fixture.h"
#include "support/runs_fixture.h"
#include "support/engine_job.h"
#include "support/harness_run.h"
#include "support/temp_dir.h"

namespace qm::pdf {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::PdfMaker;

// Tightly packed RGB rows, w × h × 3 bytes, as an 8-bit /DeviceRGB image needs them.
std::string photo_rgb(uint32_t w, uint32_t h) {
  std::string s;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t p[3];
      test::photo_pixel(x, y, p);
      s.append(reinterpret_cast<const char*>(p), 3);
    }
  return s;
}

// One page drawing a JPEG photo (quality 95) and a Flate-coded photo; `image_points` is the
// placed size of the Flate photo of `w` × `h` pixels.
std::string photo_pdf(uint32_t w, uint32_t h, double image_points_w, double image_points_h) {
  PdfMaker m;
  const std::string dims = " /Width " + std::to_string(w) + " /Height " + std::to_string(h);
  // Stored with Flate from the start, so any saving has to come from a better encoding and not
  // from compressing raw samples.
  QPDFObjectHandle flate = m.stream(zlib_compress_best(photo_rgb(w, h)),
                                    "<< /Type /XObject /Subtype /Image" + dims +
                                        " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode >>");
  QPDFObjectHandle jpeg = m.stream(test::make_test_jpeg({.width = 400, .height = 300, .quality = 95}),
                                   "<< /Type /XObject /Subtype /Image /Width 400 /Height 300"
                                   " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode >>");
  QPDFObjectHandle res = QPDFObjectHandle::parse("<< /XObject << >> >>");
  res.getKey("/XObject").replaceKey("/Im1", flate);
  res.getKey("/XObject").replaceKey("/Im2", jpeg);
  // An image fills the unit square, so the first and fourth numbers of `cm` are its drawn size in
  // points. Q undoes the first matrix before the second image is drawn. The JPEG's 400 pixels over
  // 300 points make 96 dpi, below the 150 limit.
  m.page("q " + std::to_string(image_points_w) + " 0 0 " + std::to_string(image_points_h) +
             " 50 400 cm /Im1 Do Q q 300 0 0 225 50 50 cm /Im2 Do Q",
         res);
  return m.write();
}

std::map<std::string, json> results_by_name(const json& list) {
  std::map<std::string, std::string> names;
  // Results carry just an id, so the file names are looked up in the items first. Two files with
  // the same name would share one entry, so the tests give theirs different names.
  for (const json& item : list["items"]) names[item["id"]] = item["name"];
  std::map<std::string, json> out;
  for (const json& r : list["results"]) out[names[r["id"]]] = r;
  return out;
}

// The Width of every image of a PDF file, ascending.
std::vector<int64_t> image_widths(const fs::path& path) {
  const std::string bytes = test::read_file(path);
  auto doc = test::read_pdf(bytes);
  std::vector<int64_t> widths;
  // Goes through all objects and not the pages, so images no page draws count too.
  for (QPDFObjectHandle o : doc->getAllObjects())
    if (o.isStream() && o.getDict().getKey("/Subtype").isName() &&
        o.getDict().getKey("/Subtype").getName() == "/Image")
      widths.push_back(o.getDict().getKey("/Width").getIntValue());
  // A rewrite may renumber objects; sorting makes the comparison independent of their order.
  std::sort(widths.begin(), widths.end());
  return widths;
}

TEST(PdfPhotoJobs, SmartAndSmallerThroughTheHarness) {
  test::TempDir dir;
  // 600 × 400 pixels drawn at 60 × 40 points: 720 dpi.
  const std::string pdf = photo_pdf(600, 400, 60, 40);
  // Each mode gets its own copy because the job replaces the file at its path.
  const fs::path smart = dir / "a" / "smart.pdf";
  const fs::path smaller = dir / "b" / "smaller.pdf";
  test::write_file(smart, pdf);
  test::write_file(smaller, pdf);

  auto r = results_by_name(test::run_paths(dir / "run-a", {smart.string()}));
  const json& done = r["smart.pdf"];
  EXPECT_EQ(done["state"], "done") << done.dump();
  EXPECT_EQ(done["kept"], "output") << done.dump();
  // 80 is five below the 85 that smart mode asks of an embedded image; the 70 further down stands
  // in the same way to the 75 of `smaller`.
  EXPECT_GE(done["score"]["value"].get<double>(), 80.0) << done.dump();
  EXPECT_LT(fs::file_size(smart), pdf.size());
  EXPECT_EQ(image_widths(smart), (std::vector<int64_t>{400, 600}));  // no downscale in smart

  // The recipe command switches the mode to `smaller` and sets no maxDpi, so the downscale comes
  // from the mode itself.
  r = results_by_name(test::run_paths(
      dir / "run-b", {smaller.string()},
      {{{"op", "recipeSet"}, {"args", {{"quality", {{"mode", "smaller"}}}}}}}));
  const json& small = r["smaller.pdf"];
  EXPECT_EQ(small["state"], "done") << small.dump();
  EXPECT_GE(small["score"]["value"].get<double>(), 70.0) << small.dump();
  // 720 dpi to 150: the long edge 600 × 150 / 720 = 125. The JPEG is drawn at 96 dpi.
  EXPECT_EQ(image_widths(smaller), (std::vector<int64_t>{125, 400}));
}

TEST(PdfPhotoJobs, RequestedChangeOnlyWithMaxDpi) {
  const std::string pdf = photo_pdf(600, 400, 60, 40);
  // Both rounds produce the same widths, since `smaller` uses 150 dpi anyway. What differs is
  // whether the user asked for it.
  for (std::optional<uint32_t> max_dpi : {std::optional<uint32_t>(), std::optional<uint32_t>(150)}) {
    SCOPED_TRACE(max_dpi ? "maxDpi 150" : "no maxDpi");
    test::EngineJob job(FileFormat::pdf, FileFormat::pdf, pdf);
    job.recipe.quality.mode = QualityMode::smaller;
    job.recipe.document.max_dpi = max_dpi;
    EngineOutcome out = PdfEngine().compress(job.ctx());
    ASSERT_TRUE(std::holds_alternative<EngineDone>(out));
    // A downscale the mode chose by itself is not a requested change; one covered by an explicit
    // maxDpi is.
    EXPECT_EQ(std::get<EngineDone>(out).changed, max_dpi.has_value());
    EXPECT_EQ(image_widths(job.tmp), (std::vector<int64_t>{125, 400}));
  }
}

}  // namespace
}  // namespace qm::pdf
