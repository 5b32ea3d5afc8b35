// Held-out kinds section: generated pictures of the kinds the other sections lack (held_out_images.h),
// converted from PNG by our still conversion at targets 85 and 75, each beside the smallest output
// of the stock encoders scoring at least as well as ours (peers.h; our SSIMULACRA 2 scores both):
//   - a saturated photo whose colour needs 4:4:4, a dark smooth gradient and a low-poly drawing of
//     smooth gradients (the pastel wallpapers' kind), to JPEG: ours ÷ the smaller of cjpeg 4:2:0
//     and 4:4:4 (goal: none above 1.00);
//   - the same two and the terminal screenshot to AVIF: ours ÷ the best of avifenc 4:4:4 and
//     4:2:0 (goal: none above 1.10), and our landing, score − target (goal: within −0.5 to +1.0
//     on 90 % of the outputs).
// Each row shows our conversion's time. (The terminal screenshot to WebP is in the WebP goals
// section.) An argument "--formats=JPEG" keeps the JPEG rows and the photos only.
// Then real photos (the plasma wallpapers after Kite at 1280x800, and four of saturated colour
// edges fitted to 741 pixels) to JPEG at 85 and 75: the same ratio, geomean per target (goal <=
// 0.93), none above 1.00, and the share landing within +1.0. Files given as arguments are taken
// as the photos instead, fitted to 1280 pixels, and the generated rows are left out.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../bench_common.h"
#include "engine/image/avif/avif_codec.h"
#include "engine/image/image_codecs.h"
#include "engine/image/jpeg/jpeg_codec.h"
#include "engine/image/png/png_encode.h"
#include "engine/image/quality_search.h"
#include "engine/image/still_conversion.h"
#include "engine/image/still_decode.h"
#include "held_out_images.h"
#include "peers.h"
#include "quality/metric.h"
#include "search_precision.h"
#include "sections.h"
#include "support/png_images.h"

namespace qm::bench {

namespace {

struct HeldOutFormat {
  const char* name;
  FileFormat format;
  double goal;  // the worst ratio allowed
};

void held_out_rows(const std::string& stem, bool jpeg_only) {
  std::vector<std::pair<std::string, RgbaImage>> pictures = {
      {"saturated photo 1024x768", saturated_photo(1024, 768)},
      {"dark gradient 1280x800", dark_gradient(1280, 800)},
      {"low-poly drawing 1280x800", test::rgba8_image(1280, 800, test::low_poly_drawing(1280, 800, 2))},
  };
  const HeldOutFormat formats[] = {{"JPEG", FileFormat::jpeg, 1.00}, {"AVIF", FileFormat::avif, 1.10}};
  for (const HeldOutFormat& f : formats) {
    if (jpeg_only && f.format != FileFormat::jpeg) continue;
    if (f.format == FileFormat::avif) pictures.emplace_back("terminal 1280x800", terminal_screenshot(1280, 800));
    std::vector<double> ratios, landing;
    double worst = 0;
    for (const auto& [name, image] : pictures) {
      if (f.format == FileFormat::avif && name.starts_with("low-poly")) continue;  // JPEG's kind only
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

std::string read_held_out_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Real photographs no bench tunes on: the plasma wallpapers after Kite (photo_bench takes Altai to
// Kite), their 1280x800 files fitted within 1280 pixels, to JPEG at 85 and 75 against the smaller
// of cjpeg 4:2:0 and 4:4:4 at equal score (goal: geomean <= 0.93 at each target, none above 1.00,
// 95 % landing within +1.0). Beside them, photos of strong saturated colour edges and fine
// texture at the width of a stereo pair's frame (741 pixels), where cjpeg's 4:4:4 is the one to
// beat: four wallpapers' largest files (cups, a swirl, a landing craft, a shell) fitted to 741.
void held_out_photo_rows(const std::string& stem, const std::vector<std::string>& files) {
  namespace fs = std::filesystem;
  struct Photo {
    std::string name;
    fs::path file;
    uint32_t edge;  // the longest side it is fitted to
  };
  std::vector<Photo> found;
  std::error_code ec;
  for (const std::string& file : files) found.push_back({fs::path(file).filename().string(), file, 1280});
  if (files.empty()) {
    for (const auto& entry : fs::directory_iterator("/usr/share/wallpapers", ec)) {
      const std::string name = entry.path().filename().string();
      const fs::path file = entry.path() / "contents" / "images" / "1280x800.jpg";
      if (name > "Kite" && fs::exists(file, ec)) found.push_back({name, file, 1280});
    }
    for (const char* name : {"ColorfulCups", "Honeywave", "SafeLanding", "Shell"}) {
      const fs::path folder = fs::path("/usr/share/wallpapers") / name / "contents" / "images";
      std::optional<std::pair<uintmax_t, fs::path>> largest;
      for (const auto& entry : fs::directory_iterator(folder, ec))
        if (const uintmax_t size = entry.file_size(ec); !largest || size > largest->first)
          largest = std::pair{size, entry.path()};
      if (largest) found.push_back({std::string(name) + " 741", largest->second, 741});
    }
  }
  std::sort(found.begin(), found.end(), [](const Photo& a, const Photo& b) { return a.name < b.name; });
  if (found.empty()) {
    std::printf("  no wallpapers under /usr/share/wallpapers (plasma-workspace-wallpapers): photos skipped\n");
    return;
  }
  std::map<int, std::vector<double>> ratios;
  double worst = 0;
  int landed = 0, outputs = 0;
  for (const auto& [name, file, edge] : found) {
    auto decoded = decode_still(read_held_out_file(file), false);
    if (!decoded.ok()) continue;
    // The files named 1280x800 hold larger pictures on some releases: fitted to 1280 pixels.
    auto fitted = fit_within_max_edge(edge, std::move(decoded->image));
    if (!fitted.ok()) continue;
    RgbaImage image = std::move(fitted->first);
    if (!image.bits8()) image = RgbaImage{pixels_to_8bit(image), image.width, image.height, image.grey};
    auto png = encode_png(image);
    if (!png.ok()) continue;
    const MetricReference reference = prepare_reference(image);
    for (const int target : {85, 75}) {
      ImageEncodeOptions options;
      options.goal = QualityGoal::target_score(target);
      options.metadata = MetadataPolicy::strip;
      const auto t0 = Clock::now();
      auto ours = still_conversion(built_in_image_codecs(), options, *png, FileFormat::png, FileFormat::jpeg);
      const double seconds = seconds_since(t0);
      if (!ours.ok()) {
        std::printf("  %-26s JPEG @%d: ours failed\n", name.c_str(), target);
        continue;
      }
      auto out = decode_jpeg(ours->bytes);
      const auto score = out.ok() ? compare_images(reference, *out, never_cancelled) : std::nullopt;
      if (!score) continue;
      ++outputs;
      landed += *score >= target - 0.5 && *score <= target + 1.0;
      const auto theirs = smallest_peer_output("JPEG", image, reference, *score, stem);
      if (!theirs) {
        std::printf("  %-26s JPEG @%d  ours %8zu B at %.2f  theirs: none reaches it  %.1f s\n", name.c_str(), target,
                    ours->bytes.size(), *score, seconds);
        continue;
      }
      const double ratio = double(ours->bytes.size()) / double(theirs->bytes);
      ratios[target].push_back(ratio);
      worst = std::max(worst, ratio);
      std::printf("  %-26s JPEG @%d  ours %8zu B at %.2f  theirs %8llu B (%s)  ours/theirs %.3f  %.1f s\n",
                  name.c_str(), target, ours->bytes.size(), *score, (unsigned long long)theirs->bytes,
                  theirs->setting.c_str(), ratio, seconds);
      std::fflush(stdout);
    }
  }
  for (const auto& [target, r] : ratios)
    std::printf("  JPEG photos @%d: ours/theirs geomean %.3f over %zu  [goal <= 0.93]\n", target, geomean(r), r.size());
  std::printf("  JPEG photos: worst %.3f [goal: none above 1.00]; landing within [-0.5, +1.0]: %d of %d (%.0f %%) [goal >= 95 %%]\n",
              worst, landed, outputs, outputs ? 100.0 * landed / outputs : 0.0);
}

}  // namespace

void held_out_section(const std::vector<std::string>& args) {
  const bool jpeg_only = std::find(args.begin(), args.end(), "--formats=JPEG") != args.end();
  std::printf("\n== Held-out kinds: ours / the stock encoder's smallest output at equal score ==\n");
  for (const char* tool : {"cjpeg", "avifenc"})
    if (std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0) {
      std::printf("  %s not found (scripts/deps.sh installs it): skipped\n", tool);
      return;
    }
  const auto t0 = Clock::now();
  char dir[] = "/tmp/qm-held-out-bench-XXXXXX";
  if (!mkdtemp(dir)) return;
  std::vector<std::string> files;
  for (const std::string& arg : args)
    if (!arg.starts_with("--")) files.push_back(arg);
  if (files.empty()) held_out_rows(std::string(dir) + "/in", jpeg_only);
  held_out_photo_rows(std::string(dir) + "/photos", files);
  std::filesystem::remove_all(dir);
  std::printf("  (section time %.1f s)\n", seconds_since(t0));
}

}  // namespace qm::bench
