// AVIF and GIF sections:
//   - AVIF search precision: at targets 85 and 75 (colour is 4:4:4, photos and graphics alike), the searched output's bytes
//     ÷ the smallest output of a sweep over qualities 20–95 at speed 6 scoring ≥ target − 0.5;
//     geometric mean beside the same ratio for the search replayed over sweeps at the probe speed
//     (8) and the final speed (6) (goal: ours ≤ replay + 0.01; every output ≥ target − 0.5). The
//     pictures are fitted within 512 pixels to keep the sweeps short;
//   - AVIF bytes at target 85 ÷ a JPEG 4:2:0 search at 85 on the same pictures;
//   - GIF → GIF through gifsicle (smart): output ÷ input bytes, score, time, probes. The whole
//     run (run_section.cc) takes this section's AVIF and GIF files too.
#include <avif/avif.h>
#include <gif_lib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <unistd.h>

#include "../bench_common.h"
#include "engine/image/avif/avif_codec.h"
#include "engine/image/avif/avif_driver.h"
#include "engine/image/gif/gif_driver.h"
#include "engine/image/jpeg/jpeg_search.h"
#include "engine/image/quality_search.h"
#include "support/gif_bytes.h"
#include "fs/allowed_roots.h"
#include "jobs/job_context.h"
#include "search_precision.h"
#include "sections.h"

namespace qm::bench {

namespace {

namespace fs = std::filesystem;

// Shared by the sweeps, the real search and its replay, so that all three cover the same 76
// qualities.
constexpr uint32_t kLow = 20, kHigh = 95, kStart = 60;

// Makes one candidate for each quality and keeps its size and score. A quality that fails to
// encode leaves no row, so it can't be mistaken for a tiny output. `final` chooses between the
// final and the probe speed.
Sweep sweep(const AvifSearchClosure& closure, bool final) {
  Sweep rows;
  for (uint32_t q = kLow; q <= kHigh; ++q) {
    auto made = avif_candidate(closure, q, final);
    if (made.ok()) rows[q] = {made->bytes.size(), made->score};
  }
  return rows;
}

// For each picture, sweeps all qualities at both speeds, then runs the real search once per target
// and sets its output against the best row of the final sweep. The table gathers the ratios and
// prints the summary; the JPEG comparison is gathered beside it.
void avif_precision(const std::vector<BenchImage>& images) {
  std::printf("AVIF search precision (bytes / smallest speed-6 sweep output scoring >= target - 0.5)\n");
  PrecisionTable table;
  std::vector<double> vs_jpeg;
  for (const auto& img : images) {
    const MetricReference reference = prepare_reference(img.image);
    for (const bool full : {false}) {
      ImageEncodeOptions sweep_options;
      const AvifSearchClosure sweeping{img.image, full, false, KeptMetadata{}, sweep_options, reference, avif_tuning(), nullptr};
      // Both sweeps are made once per picture and serve both targets, since together they take 152
      // encodes.
      const auto final_rows = sweep(sweeping, true), probe_rows = sweep(sweeping, false);
      for (const double target : {85.0, 75.0}) {
        const std::string setting = std::string("4:4:4 @") + std::to_string(int(target));
        const auto best = table.smallest_passing(final_rows, target, img.name, setting);
        // Without a passing row there is nothing to divide by, so this target is left out for the
        // picture.
        if (!best) continue;
        // Fresh options for each target, so the probe count handed to the table belongs to this
        // search and not to the sweeps or the other target.
        ImageEncodeOptions ours_options;
        ours_options.goal = QualityGoal::target_score(target);
        const AvifSearchClosure closure{img.image, full, false, KeptMetadata{}, ours_options, reference, avif_tuning(), nullptr};
        // The callback passes `final` on, which leaves it to the search to say which candidates
        // are made at the final speed.
        auto ours = search_quality(ours_options, kLow, kHigh, kStart,
                                   [&](uint32_t q, bool final) { return avif_candidate(closure, q, final); },
                                   Finish{SearchFinish::reencode, {}});
        // The replay gets the same range, start and finish as the real search but reads its sizes
        // and scores from the two sweeps.
        const bool found = table.add(img.name, setting, target, *best, ours, ours_options.probes,
                                     replay_search(final_rows, probe_rows, target, {kLow, kHigh, kStart},
                                                   Finish{SearchFinish::reencode, {}}));
        // `ours` is dereferenced below without another check, so table.add must return true only
        // when the search gave a candidate.
        if (found && !full && target == 85.0) {
          ImageEncodeOptions jpeg_options;
          jpeg_options.goal = QualityGoal::target_score(target);
          const RgbaImage& eight = img.image;
          const JpegSearchClosure jpeg{eight, KeptMetadata{}, jpeg_options, reference};
          // The JPEG search has its own range, 40 to 95 from 78. Its callback ignores the second
          // argument, so probes and final candidates are made alike.
          auto j = search_quality(jpeg_options, 40, 95, 78,
                                  [&](uint32_t q, bool) { return jpeg_candidate(jpeg, int32_t(q), JpegChroma::half); }, Finish{});
          // Below 1 means the AVIF is smaller: 30000 bytes against 50000 adds 0.600. A JPEG search
          // that fails or finds nothing adds no ratio.
          if (j.ok() && *j) vs_jpeg.push_back(double((*ours)->bytes.size()) / double((*j)->bytes.size()));
        }
      }
    }
  }
  table.print_summary();
  std::printf("  AVIF bytes at 85 / JPEG 4:2:0 bytes at 85: geomean %.3f over %zu pictures\n",
              geomean(vs_jpeg), vs_jpeg.size());
}

// A job context needs a progress receiver; this one drops the reports, so nothing is printed
// between the result lines.
struct NoProgress : JobProgress {
  void report(Phase, double) override {}
};

// Runs the GIF driver as a job would, with an item, plan and context built by hand, on two
// generated animations and the GIF files among `files`.
void gif_to_gif(const std::vector<std::string>& files) {
  std::printf("GIF -> GIF through gifsicle (smart, target 85)\n");
  // The process number keeps benchmarks running at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("qm-gif-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto roots = std::make_shared<AllowedRoots>();
  (void)add_allowed_root(*roots, dir.string());
  // The context shares `roots`, so the work folder is added to them before the context is built.
  const ToolContext tools = tool_context_new(engine_locator_new(), roots);
  if (!locate_tool(tools.locator, "gifsicle").ok()) {
    std::printf("  gifsicle not found: skipped\n");
    return;
  }
  std::vector<std::pair<std::string, std::string>> sources = {{"bands 320x240 x12", test::make_banded_gif(320, 240, 12)},
                                                              {"bands 480x360 x6", test::make_banded_gif(480, 360, 6)}};
  for (const auto& f : files)
    if (f.ends_with(".gif") || f.ends_with(".GIF")) {
      std::ifstream in(f, std::ios::binary);
      sources.emplace_back(f, std::string(std::istreambuf_iterator<char>(in), {}));
    }
  std::vector<double> ratios;
  for (const auto& [name, bytes] : sources) {
    const fs::path input = dir / "in.gif", tmp = dir / ".out.tmp", scratch = dir / "scratch";
    // The unnamed stream is closed at the end of this statement, so the whole input is on disk
    // before the driver runs. Each source overwrites the one before.
    std::ofstream(input, std::ios::binary) << bytes;
    Item item;
    item.path = input.string();
    item.format = FileFormat::gif;
    Plan plan;
    plan.target_format = FileFormat::gif;
    Recipe recipe;
    CancelToken cancel;
    NoProgress progress;
    const JobContext ctx{item, plan, recipe, tmp, scratch, cancel, progress, *roots, tools};
    ImageEncodeOptions options;
    options.goal = QualityGoal::target_score(85.0);
    // The options hold only a pointer, so `ctx` has to outlive the compress_gif call.
    options.context = &ctx;
    const auto t0 = Clock::now();
    auto out = compress_gif(options, bytes);
    const double s = seconds_since(t0);
    if (!out.ok()) {
      std::printf("  %-28s failed: %s\n", name.c_str(), out.error().error.message.c_str());
      continue;
    }
    // 80000 bytes from a source of 100000 gives 0.800. Failed sources have already been skipped
    // and don't enter the mean.
    const double ratio = double(out->bytes.size()) / double(bytes.size());
    ratios.push_back(ratio);
    std::printf("  %-28s in %8zu  out %8zu  out/in %.3f  score %.1f  %.2f s  %llu gifsicle runs\n", name.c_str(),
                bytes.size(), out->bytes.size(), ratio, out->score, s, (unsigned long long)options.probes);
  }
  std::printf("  out/in geomean %.3f\n", geomean(ratios));
  fs::remove_all(dir);
}

}  // namespace

// Writes the section's input files into an existing folder and returns how many were meant for it.
// The running count names the AVIF files, so a failed encode leaves no gap in the numbers. With
// all three generated pictures encoded the result is 5: three AVIF files and the two GIFs added at
// the end.
int write_avif_gif_run_inputs(const std::string& folder) {
  int files = 0;
  for (const BenchImage& b : generated_images()) {
    auto avif = encode_avif(b.image, {92, 6, b.graphic, false}, KeptMetadata{});
    if (!avif.ok()) continue;
    std::ofstream(folder + "/avif-" + std::to_string(files) + ".avif", std::ios::binary) << *avif;
    ++files;
  }
  std::ofstream(folder + "/bands-a.gif", std::ios::binary) << test::make_banded_gif(320, 240, 12);
  std::ofstream(folder + "/bands-b.gif", std::ios::binary) << test::make_banded_gif(480, 360, 6);
  return files + 2;
}

void avif_gif_section(const std::vector<std::string>& files) {
  std::printf("\n== AVIF (libavif %s) and GIF ==\n", avifVersion());
  const auto t0 = Clock::now();
  std::vector<BenchImage> images;
  // The vector is a temporary that lives as long as the loop, so its pictures can be moved out
  // instead of copied. One that can't be fitted is dropped.
  for (BenchImage& b : generated_images()) {
    auto fitted = fit_within_max_edge(512, std::move(b.image));
    if (fitted.ok()) images.push_back({b.name + " (fitted 512)", std::move(fitted->first), b.graphic});
  }
  avif_precision(images);
  gif_to_gif(files);
  std::printf("  (section time %.1f s)\n", seconds_since(t0));
}

}  // namespace qm::bench
