// Our VMAF through measure_vmaf's decoding against the reference tool's rows
// (tests/fixtures/vmaf): every frame's VMAF within 0.1, every feature within 5e-4, the pooled
// mean within 0.05; pictures from 17x17 to 200x40 against its portable code's rows
// (tests/fixtures/vmaf/small), every frame within 0.01.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "engine/video/verify_output.h"
#include "engine/video/vmaf_quality.h"
#include "support/media_fixture.h"
#include "support/temp_dir.h"

namespace qm::media {
namespace {

namespace fs = std::filesystem;

struct GoldenCase {
  std::string name;
  std::string reference;  // ffmpeg input arguments of the lavfi source
  std::string distorted;  // a committed file, or empty: encoded from the source with `encode`
  std::string encode;
  std::uint32_t width, height;
  std::string pix_fmt = "yuv420p";
  double frame_tolerance = 0.1;  // of each frame's VMAF
};

std::vector<std::vector<double>> read_rows(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);  // header
  std::vector<std::vector<double>> rows;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string first;
    f >> first;
    std::vector<double> v;
    for (double x; f >> x;) v.push_back(x);
    rows.push_back(v);
  }
  return rows;
}

// Scores each case's pair through score_vmaf against its rows in `dir`.
void expect_golden_rows(const fs::path& dir, const std::vector<GoldenCase>& cases) {
  test::MediaDir m;
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path ref = m.make(c.name + ".ref.mkv", c.reference + " -c:v ffv1");
    const std::string ext = fs::path(c.distorted).extension().string();
    fs::path dist = m / (c.name + ".dist" + (ext.empty() ? ".mp4" : ext));
    if (c.distorted.empty())
      m.make(dist.filename().string(), c.reference + " " + c.encode);
    else
      fs::copy_file(dir / c.distorted, dist);  // inside the allowed folder
    VmafOptions o;
    o.width = c.width;
    o.height = c.height;
    o.pix_fmt = c.pix_fmt;
    CancelToken never;
    auto r = score_vmaf(m.real, never, dist, ref, o, ignore_progress(), 1, 2);
    ASSERT_TRUE(r.ok()) << stop_text(r.error());
    const auto rows = read_rows(dir / (c.name + ".tsv"));
    ASSERT_EQ(r->frames.size() + 1, rows.size());
    for (const auto& f : r->frames) {
      const auto& g = rows[f.index];
      const double ours[7] = {f.features.adm2,   f.features.motion2, f.features.vif[0],
                              f.features.vif[1], f.features.vif[2],  f.features.vif[3], f.vmaf};
      for (int k = 0; k < 6; ++k) EXPECT_NEAR(ours[k], g[k], 5e-4) << "frame " << f.index << " feature " << k;
      EXPECT_NEAR(ours[6], g[6], c.frame_tolerance) << "frame " << f.index;
    }
    EXPECT_NEAR(r->pooled.mean, rows.back()[6], 0.05);
  }
}

TEST(VmafGoldenTest, EveryFrameAndFeatureMatchesTheReferenceTool) {
  if (!test::have_real_ffmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  const std::string testsrc = "-f lavfi -i testsrc2=s=320x240:r=30 -frames:v 24";
  const std::string noise = "-f lavfi -i testsrc2=s=320x240:r=30,noise=alls=30:allf=t -frames:v 16";
  expect_golden_rows(
      fs::path(QM_SOURCE_DIR) / "tests/fixtures/vmaf",
      {{"testsrc2-crf20", testsrc, "testsrc2-crf20.dist.mp4", "", 320, 240},
       {"testsrc2-crf38", testsrc, "testsrc2-crf38.dist.mp4", "", 320, 240},
       {"mandel-crf30", "-f lavfi -i mandelbrot=s=352x288:r=25 -frames:v 20 -pix_fmt yuv420p",
        "mandel-crf30.dist.mp4", "", 352, 288},
       // x264's output depends on its thread count, which "auto" takes from the machine's
       // processors: the reference file was encoded with four or more.
       {"noise-crf24", noise, "", "-c:v libx264 -crf 24 -preset medium -threads 6", 320, 240}});
}

// Pictures from 17x17 up, scored at their own size. Below 33 samples a side the reference's
// last DWT level reads outside its band (vmaf_adm.cc, Overreach); a mirrored border there
// moved frames by up to 5 points.
TEST(VmafGoldenTest, SmallPicturesMatchTheReferenceToolsPortableCode) {
  if (!test::have_real_ffmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  const std::string testsrc = "testsrc2=s=640x480:r=25,noise=alls=12:allf=t";
  const std::string mandel = "mandelbrot=s=640x480:r=25";
  // 12 frames of `source` scaled down to w × h, against the committed VP9 encode.
  auto small = [](const std::string& name, const std::string& source, std::uint32_t w,
                  std::uint32_t h, const std::string& pix_fmt) {
    const std::string size = std::to_string(w) + ":" + std::to_string(h);
    return GoldenCase{name,
                      "-f lavfi -i " + source + " -frames:v 12 -vf scale=" + size +
                          ":flags=area -pix_fmt " + pix_fmt,
                      name + ".dist.webm",
                      "",
                      w,
                      h,
                      pix_fmt,
                      0.01};
  };
  expect_golden_rows(fs::path(QM_SOURCE_DIR) / "tests/fixtures/vmaf/small",
                     {small("s17x17-444", testsrc, 17, 17, "yuv444p"),
                      small("s24x24", testsrc, 24, 24, "yuv420p"),
                      small("s31x31-444", mandel, 31, 31, "yuv444p"),
                      small("s32x32", testsrc, 32, 32, "yuv420p"),
                      small("s33x33-444", testsrc, 33, 33, "yuv444p"),
                      small("s35x35-444", mandel, 35, 35, "yuv444p"),
                      small("s36x36", testsrc, 36, 36, "yuv420p"),
                      small("s65x33-444", testsrc, 65, 33, "yuv444p"),
                      small("s100x64", mandel, 100, 64, "yuv420p"),
                      small("s200x40", testsrc, 200, 40, "yuv420p")});
}

// The luma planes of every frame of a yuv420p raw file of w × h pictures.
std::vector<std::string> luma_frames(const std::string& raw, std::uint32_t w, std::uint32_t h) {
  const std::size_t luma = std::size_t{w} * h;
  const std::size_t frame = luma + 2 * std::size_t{(w + 1) / 2} * ((h + 1) / 2);
  std::vector<std::string> out;
  for (std::size_t at = 0; at + frame <= raw.size(); at += frame) out.push_back(raw.substr(at, luma));
  return out;
}

// Odd and small sizes through the whole comparison (both pictures decoded, reduced to luma and
// stacked by ffmpeg) score exactly what the scorer gives for each stream's own luma planes, read
// from a plain decode of each file. Stacking 4:2:0 pictures of an odd height before taking the
// luma crashed ffmpeg (854x481) or mixed chroma rows into the luma (33x33).
TEST(VmafGoldenTest, OddAndSmallSizesScoreEachPicturesOwnLuma) {
  if (!test::have_real_ffmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  test::MediaDir m;
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
      {17, 17}, {31, 31}, {32, 32}, {33, 33}, {35, 35},  {65, 33},
      {34, 34}, {48, 48}, {853, 481}, {854, 481}};
  for (const auto& [w, h] : sizes) {
    const std::string name = std::to_string(w) + "x" + std::to_string(h);
    SCOPED_TRACE(name);
    const std::string frames = name == "853x481" || name == "854x481" ? "3" : "6";
    const fs::path ref = m.make(name + ".ref.mkv",
                                "-f lavfi -i testsrc2=s=96x64:r=25 -frames:v " + frames +
                                    " -vf scale=" + std::to_string(w) + ":" + std::to_string(h) +
                                    ",format=yuv420p -c:v ffv1");
    const fs::path dist = m.make(name + ".dist.mkv", "-i " + test::sh_quote(ref.string()) +
                                                         " -vf noise=alls=14:allf=t -c:v ffv1");
    VmafOptions o;
    o.width = w;
    o.height = h;
    o.pix_fmt = "yuv420p";
    CancelToken never;
    auto r = score_vmaf(m.real, never, dist, ref, o, ignore_progress(), 1, 2);
    ASSERT_TRUE(r.ok()) << stop_text(r.error());

    auto raw = [&, w = w, h = h](const fs::path& in) {
      const fs::path out = m.make(in.filename().string() + ".yuv",
                                  "-i " + test::sh_quote(in.string()) +
                                      " -f rawvideo -pix_fmt yuv420p");
      return luma_frames(test::read_file(out), w, h);
    };
    const auto dis_luma = raw(dist), ref_luma = raw(ref);
    ASSERT_EQ(dis_luma.size(), ref_luma.size());
    vmaf::ScorerOptions so;
    so.width = w;
    so.height = h;
    so.threads = 2;
    auto s = vmaf::Scorer::create(so);
    ASSERT_TRUE(s.ok());
    for (std::size_t i = 0; i < dis_luma.size(); ++i) {
      std::vector<std::uint8_t> f = (*s)->buffer();
      std::copy(dis_luma[i].begin(), dis_luma[i].end(), f.begin());
      std::copy(ref_luma[i].begin(), ref_luma[i].end(), f.begin() + dis_luma[i].size());
      ASSERT_TRUE((*s)->push(std::move(f), never));
    }
    auto direct = (*s)->finish(never);
    ASSERT_TRUE(direct.ok());
    ASSERT_EQ(r->frames.size(), direct->frames.size());
    for (std::size_t i = 0; i < direct->frames.size(); ++i)
      EXPECT_EQ(r->frames[i].vmaf, direct->frames[i].vmaf) << "frame " << i;
    EXPECT_GT(r->pooled.mean, 60.0);
  }
}

}  // namespace
}  // namespace qm::media
