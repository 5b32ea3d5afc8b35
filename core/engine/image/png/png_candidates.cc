/*
 * Makes the PNG candidates for an image: its pixels as they are, the pixels put back on the
 * source's own palette, or a new palette of a searched size. A palette probe turns a quality into
 * a number of colours, quantises, gets RGBA pixels back and scores them against a reference.
 * quantized_png_candidates tries pngquant first, through files in the job's scratch folder, and
 * falls back on the built-in quantiser. Chosen bytes then get their metadata chunks and go through
 * the optimiser thread, in that order.
 */
#include "engine/image/png/png_candidates.h"

#include <algorithm>
#include <cmath>
#include <array>
#include <climits>
#include <filesystem>
#include <functional>
#include <unordered_map>

#include "engine/image/jpeg/looks_like_graphics.h"
#include "engine/image/metadata/png_chunks.h"
#include "engine/image/metadata/png_metadata.h"
#include "engine/image/png/optimiser_thread.h"
#include "engine/image/png/png_encode.h"
#include "engine/image/png/quantise/palette_quantiser.h"
#include "fs/allowed_roots.h"
#include "fs/file_moves.h"
#include "fs/guarded_calls.h"
#include "imagesource/raster/png_decode.h"
#include "jobs/job_context.h"
#include "jobs/processor_share.h"
#include "tools/run_tool.h"
#include "base/work_clock.h"

namespace qm {

namespace {

constexpr std::string_view kPngquantInput = "pq-in.png";
constexpr std::string_view kPngquantSample = "pq-sample.png";
// pngquant writes its output through "<output>.tmp" of its own: both lie in the scratch folder,
// which goes with the job (or at the next start after a kill), never beside the user's file.
constexpr std::string_view kPngquantOutput = "pq-out.png";

// Pairs a candidate's bytes with the score of the pixels they show. A comparison that gives no
// score is taken as a cancel.
StopOr<Encoded> scored(const MetricReference& reference, const RgbaImage& pixels,
                       const CancelTest& cancel, std::string bytes) {
  auto score = compare_images(reference, pixels, cancel);
  if (!score) return Stop::cancel();
  return Encoded{std::move(bytes), *score};
}

// One pngquant probe: the tool writes a file, which is read back, decoded and scored, so the score
// is that of the real output. Probes share one output name, so they must run one after another and
// each has to read its result before the next starts.
StopOr<Encoded> run_pngquant(const JobContext& ctx, const std::string& input,
                             const MetricReference& reference, const CancelTest& cancel,
                             uint32_t quality) {
  const WorkClock clock(TimedWork::encode);
  const std::string out = (ctx.scratch / kPngquantOutput).string();
  // The number in front is the most colours the palette may have. --force lets a probe overwrite
  // the last one's output, and -- ends the options, so a path is not read as one.
  const std::vector<std::string> args = {std::to_string(palette_colours(quality)), "--force",
                                         "--speed", "3", "--output", out, "--", input};
  // libimagequant's OpenMP threads keep to the job's processor share.
  auto ran = run_tool(ctx.tools, "pngquant", args, {out, input}, ctx.cancel, {}, nullptr,
                      {"OMP_NUM_THREADS=" + std::to_string(processor_share())});
  if (!ran.ok()) return Stop::fail(std::move(ran).error());
  auto bytes = read_allowed(ctx.roots, out);
  if (!bytes.ok()) return Stop::fail(std::move(bytes).error());
  if (cancel && cancel()) return Stop::cancel();
  auto pixels = decode_png(*bytes, cancel);
  // A decode cut off by the cancel test comes back as an error; it is turned into a cancel here so
  // that the job does not report a failure.
  if (!pixels.ok() && pixels.error().code == ErrorCode::cancelled) return Stop::cancel();
  if (!pixels.ok()) return Stop::fail(std::move(pixels).error());
  return scored(reference, *pixels, cancel, std::move(*bytes));
}

// The step up after the whole picture's palette missed the goal its sample met.
constexpr uint32_t kWholeStepUp = 10;
// Counts the first run as well: a sample that settled on 70 gives the whole picture 70 and then
// 80, and no more.
constexpr int kWholeTries = 2;

using WriteInput = std::function<StopOr<uint64_t>(const RgbaImage&, const std::string&)>;

// pngquant's search on the tiles the metric scores (`sample_input`), then the whole picture
// (`input`) at the quality found, one step up when it misses. None when the tiles found no
// passing quality, or their palette's bytes a pixel put the whole at least at `to_beat`.
StopOr<std::optional<Candidate>> sampled_pngquant(ImageEncodeOptions& options, const JobContext& ctx,
                                                  const RgbaImage& image, const MetricReference& reference,
                                                  const std::string& input, const std::string& sample_input,
                                                  const WriteInput& write_input, const Finish& finish,
                                                  std::optional<uint64_t> to_beat) {
  const RgbaImage sample = palette_sample(image, reference.regions);
  if (auto written = write_input(sample, sample_input); !written.ok()) return std::move(written).error();
  // The sample's probes are compared with the sample itself, so they need a reference of their
  // own; `reference` belongs to the whole picture and is used again further down.
  const MetricReference sample_reference = prepare_reference(sample);
  // The sample's file only steers and is never a candidate, so no finishing step is passed.
  auto steered = search_quality(
      options, 0, 100, 100,
      [&](uint32_t q, bool) { return run_pngquant(ctx, sample_input, sample_reference, options.cancel, q); },
      Finish{});
  if (!steered.ok()) return std::move(steered).error();
  if (!*steered || !options.goal.passes((*steered)->score)) return std::optional<Candidate>{};
  // Scales the sample's bytes by area: 50,000 bytes for a 1,000 × 500 sample stand for 400,000 in
  // a 2,000 × 2,000 picture. Padding beside narrow tiles counts as sample area. It is an estimate,
  // taken before the slow run on the whole picture.
  const double whole_bytes = double((*steered)->bytes.size()) * double(image.width) * double(image.height) /
                             (double(sample.width) * double(sample.height));
  if (to_beat && whole_bytes >= double(*to_beat)) return std::optional<Candidate>{};
  if (auto written = write_input(image, input); !written.ok()) return std::move(written).error();
  uint32_t q = (*steered)->quality;
  for (int tries = 1;; ++tries) {
    if (options.cancelled()) return Stop::cancel();
    auto made = run_pngquant(ctx, input, reference, options.cancel, q);
    if (!made.ok()) return std::move(made).error();
    count_probe(options);
    // The last try is returned even when it misses the goal, with its true score, so the caller
    // has to test the score again.
    if (options.goal.passes(made->score) || tries == kWholeTries || q >= 100) {
      auto post = finish.post(std::move(made->bytes));
      if (!post.ok()) return std::move(post).error();
      return std::optional<Candidate>{Candidate{std::move(*post), made->score, q}};
    }
    // The step stops at the top of the range: 95 goes to 100, not 105.
    q = std::min<uint32_t>(100, q + kWholeStepUp);
  }
}

// One probe of the built-in quantiser, with the same number of colours for a quality as pngquant
// gets. The indexes are expanded in memory for scoring, so the PNG just made need not be decoded
// again.
StopOr<Encoded> palette_quantiser_candidate(const std::vector<uint8_t>& rgba8, uint32_t width,
                                            uint32_t height, bool translucent, bool dither,
                                            const MetricReference& reference,
                                            const CancelTest& cancel, uint32_t quality) {
  const int colours = palette_colours(quality);
  const IndexedImage indexed = translucent ? quantise_with_alpha(rgba8, width, height, colours, dither)
                                           : quantise_opaque(rgba8, width, height, colours, dither);
  auto png = encode_indexed_png(indexed);
  if (!png.ok()) return Stop::fail(std::move(png).error());
  if (cancel && cancel()) return Stop::cancel();
  RgbaImage expanded;
  expanded.pixels = expand_indexed(indexed);
  expanded.width = width;
  expanded.height = height;
  return scored(reference, expanded, cancel, std::move(*png));
}

// The palette of a colour-type-3 PNG (PLTE with its tRNS alphas); none for other PNGs.
std::optional<std::vector<std::array<uint8_t, 4>>> source_palette(std::string_view png) {
  // IHDR has to come first with its 13 bytes; byte 9 of them is the colour type, and 3 means
  // indexed colour.
  auto chunks = read_png_chunks(png);
  if (!chunks || chunks->empty() || (*chunks)[0].type != "IHDR" || (*chunks)[0].data.size() < 13 ||
      (*chunks)[0].data[9] != 3)
    return std::nullopt;
  std::vector<std::array<uint8_t, 4>> palette;
  for (const PngChunk& c : *chunks) {
    // Entries are three bytes each and start out opaque. An incomplete entry at the end is
    // ignored, and so is anything past 256 entries, which keeps each index within a byte.
    if (c.type == "PLTE")
      for (size_t i = 0; i + 3 <= c.data.size() && palette.size() < 256; i += 3)
        palette.push_back({uint8_t(c.data[i]), uint8_t(c.data[i + 1]), uint8_t(c.data[i + 2]), 255});
    // tRNS may be shorter than the palette, and the entries it does not reach stay at 255. It
    // works only after PLTE, which is the order PNG prescribes: before it, the palette is still
    // empty.
    if (c.type == "tRNS")
      for (size_t i = 0; i < c.data.size() && i < palette.size(); ++i) palette[i][3] = uint8_t(c.data[i]);
  }
  if (palette.empty()) return std::nullopt;
  return palette;
}

// Each pixel's nearest palette entry (squared RGBA distance), with Floyd–Steinberg error
// diffusion (7/16, 3/16, 5/16, 1/16) when `dither`.
IndexedImage map_to_palette(const std::vector<uint8_t>& rgba8, uint32_t width, uint32_t height,
                            std::vector<std::array<uint8_t, 4>> palette, bool dither) {
  IndexedImage out;
  out.width = width;
  out.height = height;
  out.indices.resize(size_t{width} * height);
  // Remembers the answer for each colour already looked up, since the search below goes through
  // the whole palette and pictures repeat colours a lot.
  std::unordered_map<uint32_t, uint8_t> seen;
  auto nearest = [&](const std::array<int, 4>& p) {
    // Packs the four channels into one number, 8 bits each. That needs values from 0 to 255, which
    // the clamp in the pixel loop ensures.
    const uint32_t key = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
    if (auto it = seen.find(key); it != seen.end()) return it->second;
    int best = 0;
    int64_t best_d = INT64_MAX;
    for (size_t k = 0; k < palette.size(); ++k) {
      int64_t d = 0;
      for (int c = 0; c < 4; ++c) d += int64_t{p[c] - palette[k][c]} * (p[c] - palette[k][c]);
      // A strict comparison, so the first of several equally near entries wins and the result does
      // not depend on the order of the pixels.
      if (d < best_d) best_d = d, best = static_cast<int>(k);
    }
    return seen.emplace(key, static_cast<uint8_t>(best)).first->second;
  };
  // Errors carried to this row and the next, in 1/16 units.
  std::vector<std::array<int, 4>> row(size_t{width} + 2), next(size_t{width} + 2);
  // Pixel x finds its error in cell x + 1. The spare cell at each end takes what spreads past the
  // picture's edges, so the edge pixels need no tests of their own, and no pixel reads it.
  for (uint32_t y = 0; y < height; ++y) {
    // After the swap `next` still holds the errors of the row just used, which would otherwise be
    // added a second time.
    std::fill(next.begin(), next.end(), std::array<int, 4>{});
    for (uint32_t x = 0; x < width; ++x) {
      const size_t i = size_t{y} * width + x;
      std::array<int, 4> p;
      for (int c = 0; c < 4; ++c)
        p[c] = std::clamp(int(rgba8[i * 4 + c]) + (dither ? row[x + 1][c] / 16 : 0), 0, 255);
      const uint8_t index = nearest(p);
      out.indices[i] = index;
      if (!dither) continue;
      for (int c = 0; c < 4; ++c) {
        // Measured from the clamped value, so error that no pixel value could show is not passed
        // on. With 100 wanted and 92 in the palette, e is 8: the right neighbour gets 56, which it
        // reads as 56 / 16 = 3, and the row below gets 24, 40 and 8. Sums stay undivided until
        // they are read, so small errors from several pixels add up.
        const int e = p[c] - palette[index][c];
        row[x + 2][c] += e * 7;
        next[x][c] += e * 3;
        next[x + 1][c] += e * 5;
        next[x + 2][c] += e;
      }
    }
    std::swap(row, next);
  }
  // Moved only now, because the lookup and the error step both read `palette` until the last
  // pixel.
  out.palette = std::move(palette);
  return out;
}

}  // namespace

// Maps the image onto the palette its source PNG already had, instead of searching for a new one.
// There is no candidate when the source has no palette or the image has 16-bit samples. The goal
// is not tested here: the candidate comes back with whatever score it got.
StopOr<std::optional<Candidate>> source_palette_candidate(ImageEncodeOptions& options, const RgbaImage& image,
                                                          const KeptMetadata& kept, std::string_view source,
                                                          bool keep) {
  auto palette = source_palette(source);
  if (!palette || image.sixteen_bit()) return std::optional<Candidate>{};
  if (options.cancelled()) return Stop::cancel();
  Bits8 rgba8 = pixels_to_8bit(image);
  // Pictures that look like graphics are mapped without dithering, so that a flat area stays one
  // index throughout.
  const bool dither = !looks_like_graphics(RgbaImage{rgba8, image.width, image.height, image.grey});
  const IndexedImage indexed = map_to_palette(rgba8, image.width, image.height, std::move(*palette), dither);
  auto png = encode_indexed_png(indexed);
  if (!png.ok()) return Stop::fail(std::move(png).error());
  RgbaImage expanded;
  expanded.pixels = expand_indexed(indexed);
  expanded.width = image.width;
  expanded.height = image.height;
  auto made = scored(prepare_reference(image), expanded, options.cancel, std::move(*png));
  if (!made.ok()) return std::move(made).error();
  count_probe(options);
  auto finished = finish_png_candidate(options, kept, keep, source, std::move(made->bytes));
  if (!finished.ok()) return std::move(finished).error();
  return std::optional<Candidate>{Candidate{std::move(*finished), made->score, kNoQuality}};
}

// Stacks the regions in one column, in their order, as wide as the widest. Regions of 200 × 100
// and 150 × 50 make a 200 × 150 picture, whose last 50 rows each end in 50 transparent pixels.
RgbaImage palette_sample(const RgbaImage& image, const std::vector<MetricRegion>& regions) {
  RgbaImage out;
  out.grey = image.grey;
  // The full width has to be known before the first tile is copied, because each row is padded to
  // it.
  for (const MetricRegion& r : regions) out.width = std::max(out.width, r.width);
  Bits8 pixels;
  for (const MetricRegion& r : regions) {
    const RgbaImage tile = crop_region(image, r.x, r.y, r.width, r.height);
    const Bits8 tile8 = pixels_to_8bit(tile);
    for (uint32_t y = 0; y < r.height; ++y) {
      const auto row = tile8.begin() + ptrdiff_t{y} * r.width * 4;
      pixels.insert(pixels.end(), row, row + ptrdiff_t{r.width} * 4);
      pixels.resize(pixels.size() + size_t{out.width - r.width} * 4);  // transparent black
    }
    out.height += r.height;
  }
  out.pixels = std::move(pixels);
  return out;
}

// The number of colours doubles about every 16.7 steps of quality: 0 gives 4, 50 gives 32 and 100
// gives 256. Qualities outside the range count as its nearest end.
int palette_colours(double quality) {
  const double q = std::clamp(quality, 0.0, 100.0);
  const double n = std::round(4.0 * std::pow(2.0, 6.0 * q / 100.0));
  return int(std::clamp(n, 2.0, 256.0));
}

void append_candidates(std::vector<Candidate>& to, std::vector<Candidate> from) {
  for (auto& c : from) to.push_back(std::move(c));
}

// The returned function keeps a reference to `options`, which must outlive it. Without a job
// context it is empty, and run_png_optimiser then sets no hook on its waiting.
OptimiserProgress optimiser_progress(const ImageEncodeOptions& options) {
  if (!options.context) return {};
  return [&options](double share) { report_probe_share(options, share); };
}

// The last step for palette candidates. Metadata goes in before the optimiser runs, so the size of
// the returned bytes includes it. The source's own metadata is carried over only when `keep` is
// set and there is a source.
StopOr<std::string> finish_png_candidate(const ImageEncodeOptions& options, const KeptMetadata& kept,
                                         bool keep, std::optional<std::string_view> source,
                                         std::string bytes) {
  std::string rewritten = rewrite_png_chunks(bytes, kept, true);
  if (keep && source) rewritten = carry_png_metadata(*source, rewritten);
  return run_png_optimiser(rewritten, PngOptimiserMode::standard, options.cancel,
                           optimiser_progress(options));
}

// The candidate that keeps the pixels as they are: nothing is quantised, so the score is set to
// 100 without a comparison and there is no quality to report.
StopOr<Candidate> encode_png_pixels(ImageEncodeOptions& options, const RgbaImage& image,
                                    const KeptMetadata& kept,
                                    std::optional<std::string_view> source, bool keep,
                                    PngOptimiserMode mode) {
  auto png = encode_png(image);
  if (!png.ok()) return Stop::fail(std::move(png).error());
  std::string rewritten = rewrite_png_chunks(*png, kept, true);
  if (keep && source) rewritten = carry_png_metadata(*source, rewritten);
  auto optimised = run_png_optimiser(rewritten, mode, options.cancel, optimiser_progress(options));
  if (!optimised.ok()) return std::move(optimised).error();
  return Candidate{std::move(*optimised), 100.0, kNoQuality};
}

StopOr<std::vector<Candidate>> quantized_png_candidates(ImageEncodeOptions& options,
                                                        const RgbaImage& image,
                                                        const KeptMetadata& kept,
                                                        std::optional<std::string_view> source,
                                                        bool keep, std::optional<uint64_t> to_beat) {
  std::vector<Candidate> out;
  // An empty list, not an error: a palette entry has only 8 bits a channel, and a lossless goal
  // rules out quantising.
  if (options.goal.mode == QualityGoal::Mode::lossless || image.sixteen_bit()) return out;
  const MetricReference reference = prepare_reference(image);
  const CancelTest cancel = options.cancel;
  // The function holds references to this call's arguments, so `finish` must not be kept beyond
  // it.
  const Finish finish{SearchFinish::post_process, [&](std::string bytes) {
                        return finish_png_candidate(options, kept, keep, source, std::move(bytes));
                      }};

  const JobContext* ctx = options.context;
  if (ctx && locate_tool(ctx->tools.locator, "pngquant").ok()) {
    const std::string scratch = ctx->scratch.string();
    const std::string input = (ctx->scratch / kPngquantInput).string();
    const std::string sample_input = (ctx->scratch / kPngquantSample).string();
    // Clears both inputs, the output and pngquant's temporary file. Each is looked up first, since
    // which of them exist depends on how far the search came. A failed removal is ignored, as it
    // does not spoil the candidate found.
    auto remove_input = [&] {
      const std::string out = (ctx->scratch / kPngquantOutput).string();
      for (const std::string& left : {input, sample_input, out, out + ".tmp"})
        if (auto there = guarded_lstat(ctx->roots, left); there.ok() && *there)
          (void)guarded_remove_file(ctx->roots, left);
    };
    if (auto made = guarded_create_dir_all(ctx->roots, scratch); !made.ok())
      return Stop::fail(std::move(made).error());
    auto write_input = [&](const RgbaImage& pixels, const std::string& path) -> StopOr<uint64_t> {
      auto png = encode_png(pixels, cancel);
      if (!png.ok() && png.error().code == ErrorCode::cancelled) return Stop::cancel();
      if (!png.ok()) return Stop::fail(std::move(png).error());
      if (auto written = write_file_atomic(ctx->roots, path, *png); !written.ok())
        return Stop::fail(std::move(written).error());
      return uint64_t{png->size()};
    };
    // A picture the metric scores on tiles: each pngquant run of the search sees only those
    // tiles, and the whole picture is quantised once at the quality they chose (a few steps up
    // while it misses).
    const bool sampled = reference.regions.size() > 1 && options.goal.mode == QualityGoal::Mode::score;
    StopOr<std::optional<Candidate>> found = std::optional<Candidate>{};
    // `to_beat` counts on this path alone; the searches on the whole picture do not look at it.
    if (sampled) {
      found = sampled_pngquant(options, *ctx, image, reference, input, sample_input, write_input, finish,
                               to_beat);
    } else if (auto written = write_input(image, input); !written.ok()) {
      found = std::move(written).error();
    } else {
      found = search_quality(
          options, 0, 100, 100,
          [&](uint32_t q, bool) { return run_pngquant(*ctx, input, reference, cancel, q); }, finish);
    }
    // Comes before the result is examined, so a cancelled or failed search leaves no files behind
    // either.
    remove_input();
    if (!found.ok()) return std::move(found).error();
    if (*found) {
      // Read before the candidate is moved out. One that meets the goal ends the work; one that
      // misses is kept, and after a search on the whole picture the built-in quantiser still gets
      // its turn, so two candidates can come back.
      const bool enough = options.goal.passes((*found)->score);
      out.push_back(std::move(**found));
      if (enough) return out;
    }
    // Our quantiser would search the whole picture on every probe.
    if (sampled) return out;
  }

  // Reached without a job context, without pngquant, or when its search on the whole picture found
  // nothing that meets the goal.
  if (options.cancelled()) return Stop::cancel();
  const std::vector<uint8_t> rgba8 = pixels_to_8bit(image);
  RgbaImage copy8;
  copy8.pixels = rgba8;
  copy8.width = image.width;
  copy8.height = image.height;
  copy8.grey = image.grey;
  const bool dither = !looks_like_graphics(copy8);
  const bool translucent = has_translucent_pixel(image);
  auto found = search_quality(
      options, 0, 100, 100,
      [&](uint32_t q, bool) {
        return palette_quantiser_candidate(rgba8, image.width, image.height, translucent, dither,
                                           reference, cancel, q);
      },
      finish);
  if (!found.ok()) return std::move(found).error();
  // Added whether or not it meets the goal, so the caller has to compare scores as well as sizes.
  if (*found) out.push_back(std::move(**found));
  return out;
}

}  // namespace qm
