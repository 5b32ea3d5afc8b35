// WebP goals section:
//   - drawn pictures (a screenshot, a terminal screenshot, a graphic, PNG files named on the
//     command line) converted to WebP at target 85: our bytes ÷ the smaller of `cwebp -lossless
//     -z 9` and the smallest `cwebp -m 6 -sharp_yuv` output scoring at least ours (goal <= 1.05
//     each); of those that we make lossless, our bytes ÷ `cwebp -lossless -z 9` (goal <= 1.02
//     each); our time per picture beside cwebp's;
//   - animations through the image engine (smart): an AVIF sequence to WebP, an animated WebP
//     with a maximum edge of half its size, an animated GIF to WebP: output bytes ÷ source bytes
//     (goal <= 1.00 each); a GIF whose frames reach past its screen, downscaled (goal: score > 50).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "../bench_common.h"
#include "engine/image/gif/gif_driver.h"
#include "engine/image/image_codecs.h"
#include "engine/image/image_engine.h"
#include "engine/image/still_conversion.h"
#include "engine/image/still_decode.h"
#include "engine/image/webp/webp_codec.h"
#include "fs/allowed_roots.h"
#include "held_out_images.h"
#include "jobs/job_context.h"
#include "quality/metric.h"
#include "search_precision.h"
#include "sections.h"
#include "support/gif_bytes.h"
#include "support/png_bytes.h"
#include "support/webp_images.h"
#include "tools/tool_context.h"

namespace qm::bench {

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The empty braces make the end-of-stream iterator. A file that can't be opened reads as an
  // empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// cwebp's output size for `args` on `in`, and its score; none when it fails.
std::optional<std::pair<size_t, double>> cwebp(const std::string& args, const fs::path& in,
                                               const fs::path& out, const MetricReference& reference) {
  // The paths are quoted for the shell, but `args` goes in bare so that it splits into separate
  // options. Output is discarded, since only the exit status is used.
  const std::string cmd = "cwebp -quiet " + args + " " + quote(in.string()) + " -o " + quote(out.string()) +
                          " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  const std::string bytes = read_file(out);
  // The score comes from decoding the file just written, so it reflects what a viewer would see
  // and not the encoder's own estimate.
  auto decoded = decode_webp(bytes);
  if (!decoded.ok()) return std::nullopt;
  const auto score = compare_images(reference, *decoded, never_cancelled);
  if (!score) return std::nullopt;
  return std::pair{bytes.size(), *score};
}

// Each picture goes through our conversion first, because the score it reaches is the bar the
// lossy cwebp search must meet. Pictures that either side fails to convert are left out of the
// ratios.
void drawn_to_webp(const std::vector<std::string>& files, const fs::path& dir) {
  std::printf("drawn pictures to WebP at 85: ours / min(cwebp -lossless -z 9, cwebp lossy at ours' score)\n");
  std::vector<std::pair<std::string, RgbaImage>> pictures;
  pictures.emplace_back("screenshot 1024x640", RgbaImage{screenshot_pixels(1024, 640), 1024, 640, false});
  pictures.emplace_back("terminal 1280x800", terminal_screenshot(1280, 800));
  for (BenchImage& b : generated_images())
    if (b.graphic) pictures.emplace_back(b.name, std::move(b.image));
  // A named PNG that doesn't decode is passed over silently.
  for (const std::string& f : files)
    if (f.ends_with(".png") || f.ends_with(".PNG"))
      if (auto d = decode_still(read_file(f), false); d.ok()) pictures.emplace_back(f, std::move(d->image));
  std::vector<double> ratios, lossless_ratios;
  double worst = 0, worst_lossless = 0;
  const fs::path in = dir / "in.png", out = dir / "out.webp";
  for (auto& [name, image] : pictures) {
    // Reduced to 8 bits once, so that our conversion, cwebp and the metric's reference all start
    // from the same pixels.
    const RgbaImage image8{pixels_to_8bit(image), image.width, image.height, image.grey};
    const std::string png = test::rgba_png(image8.width, image8.height, *image8.bits8());
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before cwebp opens it.
    std::ofstream(in, std::ios::binary) << png;
    ImageEncodeOptions options;
    options.goal = QualityGoal::target_score(85.0);
    options.metadata = MetadataPolicy::strip;
    const auto t0 = Clock::now();
    auto ours = still_conversion(built_in_image_codecs(), options, png, FileFormat::png, FileFormat::webp);
    const double our_seconds = seconds_since(t0);
    if (!ours.ok()) continue;
    const MetricReference reference = prepare_reference(image8);
    // Spans the whole cwebp() call: the process itself, then reading back, decoding and scoring
    // its output.
    const auto t1 = Clock::now();
    const auto lossless = cwebp("-lossless -z 9", in, out, reference);
    const double their_seconds = seconds_since(t1);
    // The smallest lossy cwebp output scoring at least ours, by bisection over its quality.
    std::optional<size_t> lossy;
    // Tries 50 first, then 24 if that passed or 75 if it missed, and ends after at most seven runs
    // for the 101 qualities. It relies on the score rising with quality; a failed run counts as a
    // miss and moves the search up.
    int lo = 0, hi = 100;
    while (lo <= hi) {
      const int q = (lo + hi) / 2;
      const auto made = cwebp("-m 6 -sharp_yuv -q " + std::to_string(q), in, out, reference);
      if (made && made->second >= ours->score) {
        // Keeps the smallest passing size instead of the last one, since a lower quality need not
        // give a smaller file.
        if (!lossy || made->first < *lossy) lossy = made->first;
        hi = q - 1;
      } else {
        lo = q + 1;
      }
    }
    // SIZE_MAX stands for "no result", so any lossy size replaces it; if it is still there
    // afterwards, cwebp gave nothing to compare with.
    size_t theirs = lossless ? lossless->first : SIZE_MAX;
    if (lossy && *lossy < theirs) theirs = *lossy;
    if (theirs == SIZE_MAX) continue;
    const double r = double(ours->bytes.size()) / double(theirs);
    ratios.push_back(r);
    worst = std::max(worst, r);
    std::printf("  %-28s ours %8zu B at %.2f  cwebp lossless %8zu  cwebp lossy %8zu  ratio %.3f\n", name.c_str(),
                ours->bytes.size(), ours->score, lossless ? lossless->first : size_t{0}, lossy ? *lossy : size_t{0}, r);
    // A WebP file opens with a 12-byte RIFF header, so the first chunk's name sits at bytes 12 to
    // 15, and VP8L marks a lossless picture. The length test comes before the comparison that
    // needs those 16 bytes.
    const bool ours_lossless = decode_webp(ours->bytes).ok() && ours->bytes.size() >= 16 &&
                               ours->bytes.compare(12, 4, "VP8L") == 0;
    if (ours_lossless && lossless) {
      const double l = double(ours->bytes.size()) / double(lossless->first);
      lossless_ratios.push_back(l);
      worst_lossless = std::max(worst_lossless, l);
      std::printf("  %-28s lossless: ours / cwebp -lossless -z 9 %.3f  ours %.1f s (whole conversion)  cwebp -z 9 %.1f s\n",
                  "", l, our_seconds, their_seconds);
    } else {
      std::printf("  %-28s lossy: ours %.1f s\n", "", our_seconds);
    }
    // Shows each picture's rows as soon as they are ready, even when the output goes to a pipe or
    // file.
    std::fflush(stdout);
  }
  if (!ratios.empty())
    std::printf("  drawn to WebP: geomean %.3f, worst %.3f (goal <= 1.05 each)\n", geomean(ratios), worst);
  if (!lossless_ratios.empty())
    std::printf("  drawn to lossless WebP / cwebp -lossless -z 9: geomean %.3f, worst %.3f (goal <= 1.02 each)\n",
                geomean(lossless_ratios), worst_lossless);
}

// The job context needs a progress receiver; this one discards the reports.
struct NoProgress : JobProgress {
  void report(Phase, double) override {}
};

// Builds each source in memory, writes it to disk and runs it through the engine as a hand-made
// job, then compares the output file's size with the source's.
void animations(const fs::path& dir) {
  std::printf("animations through the engine (smart): output bytes / source bytes (goal <= 1.00 each)\n");
  // The same roots object serves the tool context and every job, and the working folder is
  // admitted before any job reads from it.
  auto roots = std::make_shared<AllowedRoots>();
  (void)add_allowed_root(*roots, dir.string());
  const ToolContext tools = tool_context_new(engine_locator_new(), roots);
  const bool gifsicle = locate_tool(tools.locator, "gifsicle").ok();
  const Animation photo = test::panning_photo(320, 240, 12);
  struct Case {
    std::string name;
    FileFormat from, to;
    std::string bytes;
    // None leaves the job without a size limit.
    std::optional<uint32_t> max_edge;
  };
  std::vector<Case> cases = {
      {"avif sequence -> webp", FileFormat::avif, FileFormat::webp, test::avif_sequence(photo, 30), std::nullopt},
      {"webp lossy, max edge 160", FileFormat::webp, FileFormat::webp, test::webp_animation(photo, false, 75.0f), 160},
      {"gif -> webp", FileFormat::gif, FileFormat::webp, test::make_banded_gif(320, 240, 12), std::nullopt},
  };
  // Frames of 662 × 500 and 740 × 610 on a 600 × 400 screen, downscaled to 300.
  test::GifImageSpec second = test::gif_rect(0, 0, 662, 500), third = test::gif_rect(0, 0, 740, 610);
  // Fills both frames with 24-pixel squares of palette indices 1 to 3. In the 662-wide frame the
  // corner gets 662 % 3 + 1 = 3, and the next square to the right gets 663 % 3 + 1 = 1.
  for (test::GifImageSpec* s : {&second, &third}) {
    s->indices.resize(size_t(s->width) * s->height);
    for (int y = 0; y < s->height; ++y)
      for (int x = 0; x < s->width; ++x)
        s->indices[size_t(y) * s->width + x] = uint8_t((x / 24 + y / 24 + s->width) % 3 + 1);
  }
  // Added only when gifsicle is found, so without it the GIF goal line isn't printed.
  if (gifsicle)
    cases.push_back({"gif past its screen, max edge 300", FileFormat::gif, FileFormat::gif,
                     test::make_test_gif(600, 400, {test::gif_rect(0, 0, 600, 400), second, third}), 300});
  std::vector<double> ratios;
  double worst = 0;
  ImageEngine engine;
  for (const Case& c : cases) {
    // A source that came out empty is skipped, which also keeps the division by its size valid.
    if (c.bytes.empty()) continue;
    // Every case reuses these paths, so the input is overwritten each time and the output must be
    // measured before the next case runs.
    const fs::path input = dir / "in.bin", tmp = dir / ".out.tmp", scratch = dir / "scratch";
    std::ofstream(input, std::ios::binary) << c.bytes;
    Item item;
    item.id = "i1";
    item.path = input.string();
    item.format = c.from;
    // No probe runs here, so the item must be told by hand that it is animated.
    item.info.animated = true;
    Plan plan;
    plan.target_format = c.to;
    plan.target_ext = format_extension(c.to);
    Recipe recipe;
    recipe.image.max_edge = c.max_edge;
    CancelToken cancel;
    NoProgress progress;
    const auto t0 = Clock::now();
    const EngineOutcome out = engine.compress(JobContext{item, plan, recipe, tmp, scratch, cancel, progress, *roots, tools});
    if (!std::holds_alternative<EngineDone>(out)) {
      std::printf("  %-34s failed\n", c.name.c_str());
      continue;
    }
    const EngineDone& done = std::get<EngineDone>(out);
    const size_t size = fs::file_size(tmp);
    const double r = double(size) / double(c.bytes.size());
    std::printf("  %-34s in %8zu  out %8zu (%s)  out/in %.3f  score %.1f  notes %zu  %.1f s\n", c.name.c_str(),
                c.bytes.size(), size, done.ext.c_str(), r, done.score ? done.score->value : 0.0, done.notes.size(),
                seconds_since(t0));
    // GIF to GIF is judged by score alone. Its size ratio stays out of `worst`, which covers just
    // the conversions to WebP.
    if (c.from == FileFormat::gif && c.to == FileFormat::gif)
      std::printf("  GIF past its screen, downscaled: score %.1f (goal > 50)\n", done.score ? done.score->value : 0.0);
    else
      ratios.push_back(r), worst = std::max(worst, r);
  }
  if (!ratios.empty())
    std::printf("  animations to WebP: out/in worst %.3f (goal <= 1.00 each)\n", worst);
}

}  // namespace

void webp_goals_section(const std::vector<std::string>& files) {
  std::printf("\n== WebP goals: drawn pictures and animations ==\n");
  // The shell's own lookup gives a non-zero status when cwebp isn't on the PATH; the section then
  // ends before creating its folder.
  if (std::system("command -v cwebp >/dev/null 2>&1") != 0) {
    std::printf("  cwebp not found (Debian package webp): section skipped\n");
    return;
  }
  const auto t0 = Clock::now();
  // The process id keeps two runs at the same time from sharing in.png, out.webp and the other
  // fixed names.
  const fs::path dir = fs::temp_directory_path() / ("qm-webp-goals-" + std::to_string(getpid()));
  fs::create_directories(dir);
  drawn_to_webp(files, dir);
  animations(dir);
  fs::remove_all(dir);
  std::printf("  (section time %.1f s)\n", seconds_since(t0));
}

}  // namespace qm::bench
