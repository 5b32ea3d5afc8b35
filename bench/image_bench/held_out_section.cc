// Held-out kinds section: generated pictures of the kinds the other sections lack (held_out_images.h),
// converted from PNG by our still conversion at targets 85 and 75, each beside the smallest output
// of the stock encoders scoring at least as well as ours (peers.h; our SSIMULACRA 2 scores both):
//   - a saturated photo whose colour needs 4:4:4, and a dark smooth gradient, to JPEG: ours ÷ the
//     smaller of cjpeg 4:2:0 and 4:4:4 (goal: none above 1.00);
//   - the same two and the terminal screenshot to AVIF: ours ÷ the best of avifenc 4:4:4 and
//     4:2:0 (goal: none above 1.10), and our landing, score − target (goal: within −0.5 to +1.0
//     on 90 % of the outputs).
// Each row shows our conversion's time. (The terminal screenshot to WebP is in the WebP goals
// section.)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "../bench_common.h"
#include "engine/image/avif/avif_codec.h"
#include "engine/image/image_codecs.h"
#include "engine/image/jpeg/jpeg_codec.h"
#include "engine/image/png/png_encode.h"
#include "engine/image/still_conversion.h"
#include "held_out_images.h"
#include "peers.h"
#include "quality/metric.h"
#include "search_precision.h"
#include "sections.h"

namespace qm::bench {

namespace {

struct HeldOutFormat {
  const char* name;
  FileFormat format;
  double goal;  // the worst ratio allowed
};

void held_out_rows(const std::string& stem) {
  std::vector<std::pair<std::string, RgbaImage>> pictures = {
      {"saturated photo 1024x768", saturated_photo(1024, 768)},
      {"dark gradient 1280x800", dark_gradient(1280, 800)},
  };
  const HeldOutFormat formats[] = {{"JPEG", FileFormat::jpeg, 1.00}, {"AVIF", FileFormat::avif, 1.10}};
  for (const HeldOutFormat& f : formats) {
    if (f.format == FileFormat::avif) pictures.emplace_back("terminal 1280x800", terminal_screenshot(1280, 800));
    std::vector<double> ratios, landing;
    double worst = 0;
    for (const auto& [name, image] : pictures) {
      auto png = encode_png(image);
      if (!png.ok()) continue;
      const MetricReference reference = prepare_reference(image);
      for (const int target : {85, 75}) {
        ImageEncodeOptions options;
        options.goal = QualityGoal::target_score(target);
        options.metadata = MetadataPolicy::strip;
        const auto t0 = Clock::now();
        auto ours = still_conversion(built_in_image_codecs(), options, *png, FileFormat::png, f.format);
        const double seconds = seconds_since(t0);
        if (!ours.ok()) {
          std::printf("  %-26s %s @%d: ours failed\n", name.c_str(), f.name, target);
          continue;
        }
        auto decoded = f.format == FileFormat::jpeg ? decode_jpeg(ours->bytes) : decode_avif(ours->bytes);
        const auto score = decoded.ok() ? compare_images(reference, *decoded, never_cancelled) : std::nullopt;
        if (!score) continue;
        landing.push_back(*score - target);
        const auto theirs = smallest_peer_output(f.name, image, reference, *score, stem);
        if (!theirs) {
          std::printf("  %-26s %s @%d  ours %8zu B at %.2f  theirs: none reaches it  %.1f s\n", name.c_str(), f.name,
                      target, ours->bytes.size(), *score, seconds);
          continue;
        }
        const double ratio = double(ours->bytes.size()) / double(theirs->bytes);
        ratios.push_back(ratio);
        worst = std::max(worst, ratio);
        std::printf("  %-26s %s @%d  ours %8zu B at %.2f  theirs %8llu B (%s)  ours/theirs %.3f  %.1f s\n",
                    name.c_str(), f.name, target, ours->bytes.size(), *score, (unsigned long long)theirs->bytes,
                    theirs->setting.c_str(), ratio, seconds);
        std::fflush(stdout);
      }
    }
    if (!ratios.empty())
      std::printf("  %s held-out: ours/theirs geomean %.3f  worst %.3f  [goal: none above %.2f]\n", f.name,
                  geomean(ratios), worst, f.goal);
    if (f.format == FileFormat::avif && !landing.empty()) {
      const auto within = std::count_if(landing.begin(), landing.end(), [](double d) { return d >= -0.5 && d <= 1.0; });
      std::printf("  AVIF held-out landing (score - target): max %+.2f  within [-0.5, +1.0]: %.0f %% of %zu  [goal >= 90 %%]\n",
                  *std::max_element(landing.begin(), landing.end()), 100.0 * double(within) / double(landing.size()),
                  landing.size());
    }
  }
}

}  // namespace

void held_out_section(const std::vector<std::string>&) {
  std::printf("\n== Held-out kinds: ours / the stock encoder's smallest output at equal score ==\n");
  for (const char* tool : {"cjpeg", "avifenc"})
    if (std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0) {
      std::printf("  %s not found (scripts/deps.sh installs it): skipped\n", tool);
      return;
    }
  const auto t0 = Clock::now();
  char dir[] = "/tmp/qm-held-out-bench-XXXXXX";
  if (!mkdtemp(dir)) return;
  held_out_rows(std::string(dir) + "/in");
  std::filesystem::remove_all(dir);
  std::printf("  (section time %.1f s)\n", seconds_since(t0));
}

}  // namespace qm::bench
