// HEIC and TIFF section:
//   - HEIC search precision: at targets 85 and 75, the searched output's bytes ÷ the smallest of a
//     sweep over qualities 20–95 scoring ≥ target − 0.5; geometric mean beside the same ratio for
//     the search replayed over the sweep's own (quality, bytes, score) table (goal: ours ≤
//     replay + 0.01; every output ≥ target − 0.5). Pictures are fitted within 384 pixels first,
//     since each sweep is 76 HEVC encodes.
//   - TIFF rewrite: the driver's output ÷ the source, for uncompressed sources and the TIFF files
//     named on the command line.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>

#include "engine/image/still_decode.h"
#include "engine/image/still_write.h"
#include "engine/image/quality_search.h"
#include "engine/image/tiff/tiff_driver.h"
#include "imagesource/image_writer.h"
#include "imagesource/tiff_layout.h"
#include "search_precision.h"
#include "sections.h"

namespace qm::bench {

namespace {

// The sweep covers the whole range; the replay also needs the start. The real search is not given
// these values, as heic_candidates takes no range.
constexpr uint32_t kLow = 20, kHigh = 95, kStart = 60;

// A file that can't be opened gives an empty string, which the callers pass on to the decoder or
// driver like any other content.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Compares the text after the last dot in lower case, so "A.TIFF" matches "tiff". The entries of
// `exts` must themselves be lower case and without the dot.
bool has_extension(const std::string& path, std::initializer_list<const char*> exts) {
  auto dot = path.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = path.substr(dot + 1);
  for (auto& c : ext) c = char(std::tolower(c));
  for (const char* e : exts)
    if (ext == e) return true;
  return false;
}

// Sweeps each picture once, then sets the driver's pick for each target against the smallest
// passing row. Unlike the AVIF sweep, it encodes, decodes and scores here, so the scores come from
// the decoded file.
void heic_precision(const std::vector<BenchImage>& images) {
  std::printf("HEIC search precision (bytes / smallest sweep output scoring >= target - 0.5)\n");
  PrecisionTable table;
  for (const auto& img : images) {
    auto fitted = fit_within_max_edge(384, img.image);
    if (!fitted.ok()) continue;
    // A reference into `fitted`, which therefore has to stay alive for the whole pass.
    const RgbaImage& image = fitted->first;
    const MetricReference reference = prepare_reference(image);
    Sweep sweep;
    for (uint32_t q = kLow; q <= kHigh; ++q) {
      auto bytes = encode_heic(image, std::nullopt, int(q), 1, std::nullopt);
      // A failed encode is carried over as a failed decode, so the one check below covers both,
      // and `bytes` may be dereferenced after it.
      auto decoded = bytes.ok() ? decode_still(*bytes, false) : Expected<DecodedStill>(bytes.error());
      if (!decoded.ok()) continue;
      sweep[q] = {bytes->size(), *compare_images(reference, decoded->image, never_cancelled)};
    }
    for (const int target : {85, 75}) {
      const std::string setting = "@" + std::to_string(target);
      const auto best = table.smallest_passing(sweep, target, img.name, setting);
      if (!best) continue;
      ImageEncodeOptions ours_options;
      ours_options.goal = QualityGoal::target_score(target);
      auto candidates = heic_candidates(ours_options, image, std::nullopt, 1, std::nullopt);
      // The search's pick is the first candidate.
      StopOr<std::optional<Candidate>> ours = std::optional<Candidate>{};
      // The table takes one of three outcomes: the error, the first candidate, or the empty value
      // set above when the list is empty.
      if (!candidates.ok())
        ours = std::move(candidates).error();
      else if (!candidates->empty())
        ours = std::optional<Candidate>(candidates->front());
      // The same sweep is passed as both the final and the probe rows, because only one set of
      // HEIC encodes is made.
      table.add(img.name, setting, target, *best, ours, ours_options.probes,
                replay_search(sweep, sweep, target, {kLow, kHigh, kStart}, Finish{}));
    }
  }
  table.print_summary();
}

// The picture as an uncompressed RGB(A) TIFF, 16 rows per strip.
std::string uncompressed_tiff(const RgbaImage& image) {
  using namespace imgsrc;
  // The fourth sample is written only when some pixel is translucent; an opaque picture becomes
  // plain RGB, a quarter smaller.
  const bool alpha = has_translucent_pixel(image);
  const uint16_t n = alpha ? 4 : 3;
  const std::vector<uint8_t> px = pixels_to_8bit(image);
  TiffDirectory d;
  // The tags are in ascending order, as TIFF requires: size, 8 bits per sample, no compression
  // (259 = 1), RGB (262 = 2), samples per pixel and 16 rows per strip.
  d.entries = {tiff_long_entry(256, {image.width}, false), tiff_long_entry(257, {image.height}, false),
               tiff_short_entry(258, std::vector<uint16_t>(n, 8), false), tiff_short_entry(259, {1}, false),
               tiff_short_entry(262, {2}, false), tiff_short_entry(277, {n}, false),
               tiff_long_entry(278, {16}, false)};
  // Tag 338 with value 2 marks the extra sample as unassociated alpha. Being the highest tag, it
  // can go at the end.
  if (alpha) d.entries.push_back(tiff_short_entry(338, {2}, false));
  // Strip offsets and byte counts are only named here; their values depend on the chunks and where
  // they are placed in the file.
  d.offsets_tag = 273;
  d.counts_tag = 279;
  // The last strip holds what is left: 40 rows make strips of 16, 16 and 8. An opaque picture 1024
  // wide has 49152 bytes in a full strip.
  for (uint32_t y0 = 0; y0 < image.height; y0 += 16) {
    std::string strip;
    // The source has four bytes per pixel whatever `n` is, so the index steps by 4 while only the
    // first `n` are copied.
    for (uint32_t y = y0; y < std::min(image.height, y0 + 16); ++y)
      for (uint32_t x = 0; x < image.width; ++x)
        for (uint16_t c = 0; c < n; ++c) strip.push_back(char(px[(size_t{y} * image.width + x) * 4 + c]));
    d.chunks.push_back(std::move(strip));
  }
  return *write_tiff(d, false);
}

// Runs the driver on each source in memory and prints the size ratio and time. A source that fails
// gets a line of its own but stays out of the mean.
void tiff_rewrite(const std::vector<std::pair<std::string, std::string>>& sources) {
  std::printf("TIFF rewrite (output bytes / source bytes)\n");
  std::vector<double> ratios;
  for (const auto& [name, bytes] : sources) {
    ImageEncodeOptions options;
    options.goal = QualityGoal::target_score(85);
    const auto t0 = std::chrono::steady_clock::now();
    auto out = compress_tiff(options, bytes);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!out.ok()) {
      std::printf("  %-24s failed\n", name.c_str());
      continue;
    }
    const double r = double(out->bytes.size()) / double(bytes.size());
    ratios.push_back(r);
    std::printf("  %-24s in %9zu  out %9zu  ratio %.3f  (%.0f ms)\n", name.c_str(), bytes.size(), out->bytes.size(), r, ms);
  }
  std::printf("  geomean ratio %.4f\n", geomean(ratios));
}

}  // namespace

void heic_tiff_section(const std::vector<std::string>& files) {
  std::printf("== HEIC and TIFF\n");
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<BenchImage> images = generated_images();
  std::vector<std::pair<std::string, std::string>> tiffs;
  // Done before the command-line files are read, so pictures decoded from HEIC files join the HEIC
  // part only.
  for (const auto& img : images) tiffs.emplace_back(img.name, uncompressed_tiff(img.image));
  for (const auto& path : files) {
    // TIFF files go in as their original bytes, since the ratio is taken against the source file.
    // HEIC files are decoded instead and serve as new source pictures; those that don't decode are
    // passed over.
    if (has_extension(path, {"tif", "tiff"})) tiffs.emplace_back(path, read_all(path));
    if (!has_extension(path, {"heic", "heif"})) continue;
    auto decoded = decode_still(read_all(path), false);
    if (decoded.ok()) images.push_back({path, std::move(decoded->image), false});
  }
  // Without an HEVC encoder only the precision part is left out; the TIFF part still runs.
  if (heic_encoder_available())
    heic_precision(images);
  else
    std::printf("  HEIC: libheif has no HEVC encoder here\n");
  tiff_rewrite(tiffs);
  std::printf("  (section time %.1f s)\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

}  // namespace qm::bench
