// JPEG section:
//   - search precision: at 4:2:0 and 4:4:4 and targets 85 and 75, the searched output's bytes ÷
//     the smallest of a sweep over qualities 40–95 scoring ≥ target − 0.5; geometric mean beside
//     the same ratio for the search replayed over the sweep's own (quality, bytes, score) table
//     (goal: ours ≤ replay + 0.01; every output ≥ target − 0.5);
//   - JPEG in and out: the driver's output ÷ our lossless transcode (goal ≤ 1.00 on every file),
//     and the transcode ÷ `jpegtran -optimize -progressive -copy all`;
//   - smart job time: a smart JPEG job (target 87) as built, whose probes use the quick profile
//     and whose choice is encoded again with the best one, ÷ the job before mozjpeg: libjpeg-turbo's
//     settings (`cjpeg -optimize -progressive`) on every probe and no final encode (goal ≤ 1.30),
//     beside ÷ the job with the best profile on every probe. Each the fastest of three runs, side
//     by side.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>

extern "C" {
#include <jpeglib.h>
}

#include "engine/image/jpeg/jpeg_codec.h"
#include "engine/image/jpeg/jpeg_driver.h"
#include "engine/image/jpeg/jpeg_search.h"
#include "engine/image/jpeg/jpeg_transcode.h"
#include "engine/image/jpeg/looks_like_graphics.h"
#include "support/plain_jpeg.h"
#include "../bench_common.h"
#include "engine/image/quality_search.h"
#include "search_precision.h"
#include "sections.h"

namespace qm::bench {

namespace {

constexpr uint32_t kLow = 40, kHigh = 95, kStart = 78;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool is_jpeg_name(const std::string& path) {
  auto dot = path.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = path.substr(dot + 1);
  for (auto& c : ext) c = char(std::tolower(c));
  return ext == "jpg" || ext == "jpeg";
}

// A camera-like JPEG: baseline, standard tables, 4:2:0, quality 92.
std::string baseline_jpeg(const RgbaImage& image) { return qm::test::plain_jpeg(image); }

std::optional<uint64_t> jpegtran_size(const std::string& jpeg) {
  char dir[] = "/tmp/qm-image-bench-XXXXXX";
  if (!mkdtemp(dir)) return std::nullopt;
  const std::string in = std::string(dir) + "/in.jpg", out = std::string(dir) + "/out.jpg";
  std::ofstream(in, std::ios::binary) << jpeg;
  const std::string cmd = "jpegtran -optimize -progressive -copy all -outfile '" + out + "' '" + in +
                          "' 2>/dev/null";
  std::optional<uint64_t> size;
  if (std::system(cmd.c_str()) == 0) size = read_all(out).size();
  std::remove(in.c_str());
  std::remove(out.c_str());
  rmdir(dir);
  return size;
}

void search_precision(const std::vector<BenchImage>& images) {
  std::printf("search precision (bytes / smallest sweep output scoring >= target - 0.5)\n");
  PrecisionTable table;
  for (const auto& img : images) {
    const MetricReference reference = prepare_reference(img.image);
    for (const bool full : {false, true}) {
      Sweep sweep;
      for (uint32_t q = kLow; q <= kHigh; ++q) {
        auto bytes = encode_jpeg(img.image, chroma_of(full), {}, float(q));
        auto decoded = decode_jpeg(*bytes);
        sweep[q] = {bytes->size(), *compare_images(reference, *decoded, never_cancelled)};
      }
      for (const double target : {85.0, 75.0}) {
        const std::string setting =
            std::string(full ? "4:4:4" : "4:2:0") + " @" + std::to_string(int(target));
        const auto best = table.smallest_passing(sweep, target, img.name, setting);
        if (!best) continue;
        ImageEncodeOptions ours_options;
        ours_options.goal = QualityGoal::target_score(target);
        const JpegSearchClosure closure{img.image, KeptMetadata{}, ours_options, reference};
        auto ours = search_quality(
            ours_options, kLow, kHigh, kStart,
            [&](uint32_t q, bool) { return jpeg_candidate(closure, int32_t(q), chroma_of(full)); }, Finish{});
        table.add(img.name, setting, target, *best, ours, ours_options.probes,
                  replay_search(sweep, sweep, target, {kLow, kHigh, kStart}, Finish{}));
      }
    }
  }
  table.print_summary();
}

void jpeg_in_out(const std::vector<std::pair<std::string, std::string>>& sources) {
  std::printf("JPEG in and out (smart, target 87)\n");
  bool all_within = true;
  std::vector<double> vs_jpegtran;
  for (const auto& [name, bytes] : sources) {
    const KeptMetadata kept =
        apply_metadata_policy(read_image_metadata(FileFormat::jpeg, bytes), MetadataPolicy::keep, false);
    auto transcoded = transcode_jpeg_lossless(bytes, MetadataPolicy::keep, kept);
    if (!transcoded.ok()) {
      std::printf("  %-24s transcode failed: %s\n", name.c_str(), transcoded.error().message.c_str());
      continue;
    }
    ImageEncodeOptions options;
    options.goal = QualityGoal::target_score(87.0);
    const auto t0 = std::chrono::steady_clock::now();
    auto out = compress_jpeg(options, bytes);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const auto tran = jpegtran_size(bytes);
    const double ratio = out.ok() ? double(out->bytes.size()) / double(transcoded->size()) : NAN;
    all_within = all_within && out.ok() && ratio <= 1.0;
    if (tran) vs_jpegtran.push_back(double(transcoded->size()) / double(*tran));
    std::printf("  %-24s in %8zu  transcode %8zu  out %8zu (score %.1f, %.0f ms)  out/transcode %.3f  transcode/jpegtran %s\n",
                name.c_str(), bytes.size(), transcoded->size(), out.ok() ? out->bytes.size() : 0,
                out.ok() ? out->score : NAN, ms, ratio,
                tran ? std::to_string(double(transcoded->size()) / double(*tran)).c_str() : "n/a (no jpegtran)");
  }
  std::printf("  [goal out/transcode <= 1.00 on every file: %s]  transcode/jpegtran geomean %.4f\n",
              all_within ? "met" : "MISSED", geomean(vs_jpegtran));
}

// A probe of the job before mozjpeg: libjpeg-turbo's settings as `cjpeg -optimize -progressive`
// writes them (standard tables, no trellis), decoded and scored.
StopOr<Encoded> libjpeg_turbo_probe(const RgbaImage& image, const MetricReference& reference,
                                    uint32_t quality, bool full_chroma) {
  std::string bytes = qm::test::plain_jpeg(
      image, {.quality = int(quality), .force_baseline = false, .progressive = true, .optimize = true,
              .full_chroma = full_chroma});
  auto decoded = decode_jpeg(bytes);
  if (!decoded.ok()) return Stop::fail(std::move(decoded).error());
  return Encoded{std::move(bytes), *compare_images(reference, *decoded, never_cancelled)};
}

// The smart job's search as it was before the quick probes (qualities 40 to 95): every probe
// made by `probe(quality, full chroma)`; a 4:2:0 search without a winner below 95 searched again
// at 4:4:4, else the other chroma encoded at the winner's quality. Answers the number of encodes.
using ProbeMaker = std::function<StopOr<Encoded>(const MetricReference&, uint32_t, bool)>;
int search_every_probe_in(const RgbaImage& image, const ProbeMaker& probe) {
  ImageEncodeOptions options;
  options.goal = QualityGoal::target_score(87.0);
  const MetricReference reference = prepare_reference(image);
  const bool full = looks_like_graphics(image);
  auto search = [&](bool chroma) {
    return search_quality(
        options, kLow, kHigh, kStart, [&](uint32_t q, bool) { return probe(reference, q, chroma); },
        Finish{});
  };
  auto winner = search(full);
  if (!winner.ok()) return int(options.probes);
  if (!full && (!*winner || (*winner)->quality >= kHigh)) {
    (void)search(true);
  } else if (*winner) {
    (void)probe(reference, (*winner)->quality, !full);
    ++options.probes;
  }
  return int(options.probes);
}

void smart_job_time(const std::vector<std::pair<std::string, std::string>>& sources) {
  std::printf("smart job time (target 87; fastest of 3 runs each, side by side)\n");
  std::vector<double> vs_plain, vs_best;
  for (const auto& [name, bytes] : sources) {
    double ours = 1e30, plain = 1e30, best = 1e30;
    int ours_encodes = 0, old_encodes = 0;
    for (int run = 0; run < 3; ++run) {
      auto t0 = Clock::now();
      ImageEncodeOptions options;
      options.goal = QualityGoal::target_score(87.0);
      (void)compress_jpeg(options, bytes);
      ours = std::min(ours, seconds_since(t0));
      ours_encodes = int(options.probes);
      // The job's other work (the lossless rewrite and the decode) is the same in every form.
      for (const bool old_job : {true, false}) {
        t0 = Clock::now();
        (void)transcode_jpeg_lossless(bytes, MetadataPolicy::keep, {});
        if (auto decoded = decode_jpeg(bytes); decoded.ok()) {
          const RgbaImage& image = *decoded;
          const ProbeMaker best_profile = [&](const MetricReference& reference, uint32_t q, bool full) {
            ImageEncodeOptions none;
            return jpeg_candidate({image, KeptMetadata{}, none, reference}, int32_t(q), chroma_of(full));
          };
          const ProbeMaker turbo = [&](const MetricReference& reference, uint32_t q, bool full) {
            return libjpeg_turbo_probe(image, reference, q, full);
          };
          const int encodes = 1 + search_every_probe_in(image, old_job ? turbo : best_profile);
          if (old_job) old_encodes = encodes;
        }
        double& slot = old_job ? plain : best;
        slot = std::min(slot, seconds_since(t0));
      }
    }
    vs_plain.push_back(ours / plain);
    vs_best.push_back(ours / best);
    std::printf("  %-28s ours %7.0f ms (%d encodes)  libjpeg-turbo job %7.0f ms (%d encodes)  best-profile "
                "probes %7.0f ms  ours/old %.2f  ours/best %.2f\n",
                name.c_str(), ours * 1e3, ours_encodes, plain * 1e3, old_encodes, best * 1e3, ours / plain,
                ours / best);
    std::fflush(stdout);
  }
  std::printf("  ours/old geomean %.2f (worst %.2f) [goal <= 1.30]  ours/best-profile probes geomean %.2f\n",
              geomean(vs_plain), *std::max_element(vs_plain.begin(), vs_plain.end()), geomean(vs_best));
}

}  // namespace

void jpeg_section(const std::vector<std::string>& files) {
  std::printf("== JPEG (mozjpeg %d)\n", LIBJPEG_TURBO_VERSION_NUMBER);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<BenchImage> images = generated_images();
  std::vector<std::pair<std::string, std::string>> sources;
  for (const auto& img : images) sources.emplace_back(img.name, baseline_jpeg(img.image));
  for (const auto& path : files) {
    if (!is_jpeg_name(path)) continue;
    std::string bytes = read_all(path);
    auto decoded = decode_jpeg(bytes);
    if (decoded.ok()) images.push_back({path, std::move(*decoded), false});
    sources.emplace_back(path, std::move(bytes));
  }
  smart_job_time(sources);
  search_precision(images);
  jpeg_in_out(sources);
  std::printf("  (section time %.1f s)\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

}  // namespace qm::bench
