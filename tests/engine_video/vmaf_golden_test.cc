// Our VMAF through measure_vmaf's decoding against the reference tool's rows
// (tests/fixtures/vmaf): every frame's VMAF within 0.1, every feature within 5e-4, the pooled
// mean within 0.05.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "engine/video/verify_output.h"
#include "engine/video/vmaf_quality.h"
#include "media_fixture.h"

namespace qm::media {
namespace {

namespace fs = std::filesystem;

struct GoldenCase {
  std::string name;
  std::string reference;  // ffmpeg input arguments of the lavfi source
  std::string distorted;  // a committed file, or empty: encoded from the source with `encode`
  std::string encode;
  std::uint32_t width, height;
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

TEST(VmafGoldenTest, EveryFrameAndFeatureMatchesTheReferenceTool) {
  if (!test::have_real_ffmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  test::MediaDir m;
  const fs::path dir = fs::path(QM_SOURCE_DIR) / "tests/fixtures/vmaf";
  const std::string testsrc = "-f lavfi -i testsrc2=s=320x240:r=30 -frames:v 24";
  const std::string noise = "-f lavfi -i testsrc2=s=320x240:r=30,noise=alls=30:allf=t -frames:v 16";
  for (const GoldenCase& c : std::vector<GoldenCase>{
           {"testsrc2-crf20", testsrc, "testsrc2-crf20.dist.mp4", "", 320, 240},
           {"testsrc2-crf38", testsrc, "testsrc2-crf38.dist.mp4", "", 320, 240},
           {"mandel-crf30", "-f lavfi -i mandelbrot=s=352x288:r=25 -frames:v 20 -pix_fmt yuv420p",
            "mandel-crf30.dist.mp4", "", 352, 288},
           // x264's output depends on its thread count, which "auto" takes from the machine's
           // processors: the reference file was encoded with four or more.
           {"noise-crf24", noise, "", "-c:v libx264 -crf 24 -preset medium -threads 6", 320, 240}}) {
    SCOPED_TRACE(c.name);
    const fs::path ref = m.make(c.name + ".ref.mkv", c.reference + " -c:v ffv1");
    fs::path dist = m / (c.name + ".dist.mp4");
    if (c.distorted.empty())
      m.make(c.name + ".dist.mp4", c.reference + " " + c.encode);
    else
      fs::copy_file(dir / c.distorted, dist);  // inside the allowed folder
    VmafOptions o;
    o.width = c.width;
    o.height = c.height;
    o.pix_fmt = "yuv420p";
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
      EXPECT_NEAR(ours[6], g[6], 0.1) << "frame " << f.index;
    }
    EXPECT_NEAR(r->pooled.mean, rows.back()[6], 0.05);
  }
}

}  // namespace
}  // namespace qm::media
