#include "engine/image/image_engine.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/frame_cap.h"
#include "engine/image/jpeg/jpeg_sample.h"
#include "engine/image/metadata/file_facts.h"
#include "engine/image/png/optimiser/png_optimiser.h"
#include "engine/image/quality_search.h"
#include "engine/image/routes.h"
#include "engine/image/score_rules.h"
#include "engine/image/still_conversion.h"
#include "engine/image/still_decode.h"
#include "engine/image/svg/svg_scan.h"
#include "engine/image/whole_score.h"
#include "fs/checked_file.h"
#include "fs/allowed_roots.h"
#include "fs/guarded_calls.h"
#include "imagesource/image_source.h"
#include "imagesource/jpeg_block_cache.h"
#include "jobs/job_context.h"
#include "jobs/job_memory.h"
#include "model/quality_goal.h"
#include "platform/unique_fd.h"
#include "quality/banded_score.h"
#include "quality/metric_coverage.h"

namespace qm {

namespace {

// Decode, fit and encode an animation as animated WebP.
StopOr<ImageDriverResult> animated_road(const ImageCodecs& codecs, ImageEncodeOptions& options,
                                        std::string_view bytes, FileFormat source, ImageRoad road) {
  const AnimationDecoder& decode =
      road == ImageRoad::animated_gif ? codecs.decode_gif : codecs.decode_image_sequence;
  auto frames = decode(bytes);
  if (!frames.ok()) return std::move(frames).error();
  if (!*frames) return Stop::fail(core_error(ErrorCode::engine_failed, "not an animation"));
  auto fitted = downscale_frames(options, std::move(**frames));
  if (!fitted.ok()) return std::move(fitted).error();
  const bool lossless_allowed =
      source == FileFormat::gif || options.goal.mode == QualityGoal::Mode::lossless;
  auto candidates = codecs.animated_webp(options, fitted->first, lossless_allowed, KeptMetadata{});
  if (!candidates.ok()) return std::move(candidates).error();
  // Nothing lossy reached the goal: the lossless encode, as GIF sources have it from the start.
  bool fallback = false;
  if (!lossless_allowed && needs_top_quality_fallback(options, *candidates)) {
    const QualityGoal goal = options.goal;
    options.goal = QualityGoal::lossless();
    auto lossless = codecs.animated_webp(options, fitted->first, true, KeptMetadata{});
    options.goal = goal;
    if (!lossless.ok()) return std::move(lossless).error();
    for (Candidate& c : *lossless) candidates->push_back(std::move(c));
    fallback = true;
  }
  auto chosen = pick_candidate(options, std::move(*candidates));
  if (!chosen.ok()) return Stop::fail(std::move(chosen).error());
  // Larger than the source, even at a smaller size: the source stays as it is.
  if (chosen->bytes.size() > bytes.size())
    return ImageDriverResult{std::string(bytes), {Note::animatedKeepsFormat}, format_extension(source),
                             100.0, source};
  ImageDriverResult r;
  if (fallback && chosen->quality == kNoQuality) r.notes.push_back(Note::losslessFallback);
  r.bytes = std::move(chosen->bytes);
  r.score = chosen->score;
  r.format = FileFormat::webp;
  return r;
}

StopOr<ImageDriverResult> run_road(const ImageCodecs& codecs, ImageEncodeOptions& options,
                                   std::string_view bytes, FileFormat source, FileFormat target,
                                   bool animated) {
  const ImageRoad road = route_image(source, target, animated, bytes);
  switch (road) {
    case ImageRoad::driver: {
      auto result = codecs.drivers.at(source)(options, bytes);
      if (!result.ok()) return result;
      auto rescored = rescore_driver_result(options, source, bytes, *result);
      if (!rescored.ok()) return std::move(rescored).error();
      return result;
    }
    case ImageRoad::animated_gif:
    case ImageRoad::animated_sequence:
      return animated_road(codecs, options, bytes, source, road);
    case ImageRoad::svg_conversion: {
      auto pixels = codecs.rasterize_svg(bytes, options.max_edge, options.cancel);
      if (!pixels.ok()) return std::move(pixels).error();
      return encode_still(codecs, options, StillSource{std::move(*pixels), ImageMetadata{}}, bytes,
                          source, target);
    }
    case ImageRoad::still:
      return still_conversion(codecs, options, bytes, source, target);
  }
  return Stop::fail(core_error(ErrorCode::engine_failed, "no road"));
}

// The input's bytes, read a mebibyte at a time until the token is set. An SVG over its length cap
// is refused by its size before any read, and never read past the cap (a file that grew since is
// refused by its text's check).
Expected<std::string> read_input(const AllowedRoots& roots, const std::string& path,
                                 FileFormat format, const CancelToken& cancel) {
  if (format != FileFormat::svg) return read_allowed(roots, path, &cancel);
  QM_ASSIGN_OR_RETURN(CheckedFile file, CheckedFile::open(roots, path));
  QM_TRY(check_svg_length(file.metadata().size));
  return file.read_head(kMaxSvgBytes + 1);
}

bool metadata_removed(MetadataPolicy policy, FileFormat in_format, std::string_view in,
                      FileFormat out_format, std::string_view out) {
  switch (policy) {
    case MetadataPolicy::keep: return false;
    case MetadataPolicy::noLocation: return has_location(in_format, in) && !has_location(out_format, out);
    case MetadataPolicy::strip:
      return has_strippable_metadata(in_format, in) && !has_strippable_metadata(out_format, out);
  }
  return false;
}

// The kept output scores under the goal (a NaN score is not counted as under it).
bool below_goal(const QualityGoal& goal, double score) {
  return !std::isnan(score) && !goal.passes(score);
}

}  // namespace

Status check_work_size(FileFormat format, std::string_view bytes, const CancelToken* cancel) {
  if (format == FileFormat::svg) return {};
  SourceLimits limits;  // headers only: the stated size is read whatever it is
  limits.max_pixels = UINT64_MAX;
  if (cancel) limits.cancelled = [cancel] { return cancel->is_cancelled(); };
  const auto source = open_image_source(std::string(bytes), std::nullopt, limits);
  if (!source) {
    const CoreError& e = source.error();
    if (e.code == ErrorCode::cancelled || e == animation_too_many_frames()) return e;
    return {};
  }
  const auto size = image_source_pixel_size(*source, pick_primary_frame(*source));
  if (!size || uint64_t{size->width} * size->height <= kMaxWorkPixels) return {};
  return core_error(ErrorCode::engine_failed,
                    "image too large to process (" + std::to_string(size->width) + "\u00d7" +
                        std::to_string(size->height) + "; the limit is " +
                        std::to_string(kMaxWorkPixels / 1'000'000) + " megapixels)");
}

ImageEngine::ImageEngine(const ImageCodecs& codecs) : codecs_(codecs) {}

std::shared_ptr<Engine> make_image_engine() { return std::make_shared<ImageEngine>(); }

namespace {

// Bytes per pixel of the decoded picture and the trial encodes, by the source's format.
std::uint64_t work_per_pixel(FileFormat format) {
  switch (format) {
    case FileFormat::jpeg: case FileFormat::webp: return 16;
    case FileFormat::heic: case FileFormat::tiff: case FileFormat::jxl: case FileFormat::psd:
      return 26;
    case FileFormat::avif: case FileFormat::raw: return 36;
    // PNG's filter trials and pngquant's process beside them; the formats measured near it and
    // the others.
    default: return 60;
  }
}

// To PNG: the decoded picture and the palette candidates' work, then the optimiser's rows and
// filterings (14 + 8 + 32 bytes a pixel for small 8-bit pictures, the measured 54): its trials
// stop growing with the picture past its working memory.
std::uint64_t png_target_estimate(const Item& item) {
  std::uint64_t pixels = 0;
  if (item.info.width && item.info.height) pixels = std::uint64_t{*item.info.width} * *item.info.height;
  const std::uint64_t row_bytes_per_pixel = item.info.bit_depth.value_or(8) > 8 ? 8 : 4;
  return job_memory_estimate(item, {.per_pixel = 14}) + png_optimiser_memory(pixels, row_bytes_per_pixel);
}

}  // namespace

// One job's peak, measured by bench/job_memory_bench.py (one job alone in the harness, release
// build, the peak resident memory of the harness and its child processes over their idle figure;
// MiB; freed metric planes kept warm for the next job count until the kernel takes them back;
// figures marked * were taken once kept planes no longer added to a job's peak, the others
// before, so they are at most what they say):
// JPEG 1600×1200 167, 4032×3024 675*, 6000×4000 825, a photo of 10000×10000 1,261; WebP 1600×1200
// 158, 4032×3024 359; HEIC 2048×2048 483, 4096×4096 821; TIFF 2480×3508 222; AVIF 1600×1200 203,
// 4032×3024 583; PNG screenshots 1280×800 95, 2880×1800 352 (pngquant 43 of it), a PNG photo
// 2000×1500 285 (pngquant 69); BMP to PNG 1600×1200 181, BMP kept 1600×1200 7, 4032×3024 67; to
// JPEG: JPEG XL 1600×1200 173, 4032×3024 893, Photoshop 2000×1500 285, 4032×3024 826*, camera raws
// (Bayer DNGs) 4000×3000 1,041, 6000×4000 893*. Animations: GIF kept, 30 frames of 480×270 (190
// KB) 89, 60 of 640×360 (2.7 MB) 223, 100 of 1280×720 (16.8 MB) 1,183 (gifsicle 107 of it);
// animated WebP kept, 30 of 480×270 (0.2 MB) 79, 60 of 1280×720 (1.5 MB) 815; animated
// PNG kept as PNG (handed back as it is), 30 of 480×270 (5.4 MB) 18, 60 of 1280×720 (72 MB) 267; to
// WebP, a GIF of 60 × 640×360 (2.7 MB) 205, an animated PNG of 30 × 480×270 (5.4 MB) 119 (an
// earlier run). Drawings (SVG) kept as SVG, 800×600 to 4000×3000 (116 KB), 12. Every figure is
// under its estimate (0.38 to 0.8 of it). The scores take
// about 118 bytes per scored pixel (a translucent source is scored over black and over white:
// twice); the decoded picture and the trial encodes
// about 14 bytes per pixel from JPEG and WebP sources, up to 26 from HEIC, TIFF, JPEG XL and
// Photoshop, 36 from AVIF and camera raws, and about 53 in the PNG optimiser's filter trials with
// pngquant's process (up to 24 of them), which the other formats are given too (a PNG target counts
// its trials by png_optimiser_memory, bounded past 512 MiB). Over 4 MP the chosen output is also
// scored on the whole picture: about 28 bytes a pixel of kept planes and 16 of scratch (twice for
// a translucent source), and past kWholeKeepPixels a band of rows at a time (a JPEG of 6000×4000
// then peaks at 825, a drawing of 10000×10000 to JPEG at 1,519). A JPEG target's search also
// keeps libjpeg's large blocks, up to jpeg_block_cache_bytes (none past 50 MP), and the picture's
// bands, an eighth of its 8-bit pixels (jpeg_bands_bytes). gifsicle's process
// is part of an animation's figures. A BMP kept as BMP is only ever downscaled, unscored. The
// frames of an animation are not counted by the probe: its file's bytes stand for them, a coarse
// measure (a GIF of many small frames is estimated at up to four times its peak; an animated PNG's
// frames take many more bytes than a GIF's, so it counts fewer per byte). Drawings (SVG) are probed
// without a size and get the base: their render check is drawn under 1 MiB whatever their size.
std::uint64_t ImageEngine::memory_estimate(const Item& item, const Plan& plan) const {
  constexpr std::uint64_t kPerScoredPixel = 120;
  constexpr std::uint64_t kPerWholeVerdictPixel = 44;
  // A banded verdict holds about 40 bytes a sample of its largest cell (both pictures' linear
  // and XYB planes, the blur's rows, the rows the cell is made from); at least what a band of a
  // square picture took.
  constexpr std::uint64_t kBandedVerdict = std::uint64_t{192} << 20;
  constexpr std::uint64_t kPerBandedCellSample = 40;
  const std::uint64_t animation_per_input_byte = item.format == FileFormat::png ? 32 : 300;
  const bool animated = item.info.animated.value_or(false);
  const bool same_format = plan.target_format == item.format;
  if (animated && same_format && item.format == FileFormat::png)
    return job_memory_estimate(item, {.per_pixel = 0, .per_input_byte = 4});
  if (same_format && item.format == FileFormat::bmp)
    return job_memory_estimate(item, {.per_pixel = 16});
  std::uint64_t estimate = plan.target_format == FileFormat::png
                               ? png_target_estimate(item)
                               : job_memory_estimate(item, {.per_pixel = work_per_pixel(item.format)});
  if (animated) estimate += animation_per_input_byte * item.size;
  if (item.info.width && item.info.height) {
    const std::uint64_t scored = metric_scored_pixels(*item.info.width, *item.info.height);
    const std::uint64_t sides = item.info.has_alpha.value_or(false) ? 2 : 1;
    estimate += kPerScoredPixel * scored * sides;
    // A TIFF is rewritten losslessly, never scored.
    const std::uint64_t pixels = std::uint64_t{*item.info.width} * *item.info.height;
    if (!animated && plan.target_format != FileFormat::tiff &&
        !metric_scores_whole(*item.info.width, *item.info.height))
      estimate += pixels * sides <= kWholeKeepPixels
                      ? kPerWholeVerdictPixel * pixels * sides
                      : std::max(kBandedVerdict, kPerBandedCellSample *
                                                     banded_cell_samples(*item.info.width, *item.info.height));
    // A JPEG search keeps libjpeg's large blocks for its next encode, and the picture's bands
    // (their scans steer its progressive encodes) for its whole length.
    if (!animated && plan.target_format == FileFormat::jpeg)
      estimate += imgsrc::jpeg_block_cache_bytes(pixels) + jpeg_bands_bytes(*item.info.width, *item.info.height);
  }
  return estimate;
}

std::optional<std::string> ImageEngine::unavailable_reason(const Item& item, const Plan& plan,
                                                           const EngineLocator& locator) const {
  return image_unavailable_reason(item, plan, locator);
}

EngineOutcome ImageEngine::compress(const JobContext& ctx) const {
  ctx.progress.report(Phase::analyze, 0.0);
  auto input = read_input(ctx.roots, ctx.item.path, ctx.item.format, ctx.cancel);
  if (!input.ok()) return outcome_of(Stop::fail(std::move(input).error()));
  const std::string& bytes = *input;
  const FileFormat source = ctx.item.format;
  const FileFormat target = ctx.plan.target_format;
  if (auto fits = check_work_size(source, bytes, &ctx.cancel); !fits.ok())
    return outcome_of(Stop::fail(std::move(fits).error()));

  ImageEncodeOptions options;
  const double bonus = is_lossy_source(source, bytes) ? kLossyBonus : 0.0;
  constexpr ModeTargets targets = mode_targets(QualityKind::image);
  options.goal = quality_goal(ctx.recipe.quality, bonus, targets.smart, targets.smaller);
  options.max_edge = ctx.recipe.image.max_edge;
  const CancelToken* token = &ctx.cancel;
  options.cancel = [token] { return token->is_cancelled(); };
  options.context = &ctx;
  options.metadata = ctx.recipe.image.metadata;
  ctx.progress.report(Phase::analyze, 0.05);

  auto result = run_road(codecs_, options, bytes, source, target, ctx.item.info.animated.value_or(false));
  if (!result.ok()) return outcome_of(std::move(result).error());
  if (ctx.cancel.is_cancelled()) return EngineCancelled{};

  bool downscaled = false;
  if (ctx.recipe.image.max_edge) {
    const auto before = image_dimensions(source, bytes);
    const auto after = image_dimensions(result->format, result->bytes);
    downscaled = before && after && *after < *before;
  }
  const bool changed =
      downscaled || metadata_removed(options.metadata, source, bytes, result->format, result->bytes);

  ctx.progress.report(Phase::write, 0.95);
  const std::string tmp = ctx.tmp.string();
  auto out = guarded_create_file(ctx.roots, tmp);
  if (!out.ok()) return outcome_of(Stop::fail(std::move(out).error()));
  if (int rc = write_all(out->get(), result->bytes); rc != 0)
    return EngineFailed{io_core_error(tmp, rc)};
  if (int rc = out->close(); rc != 0) return EngineFailed{io_core_error(tmp, rc)};

  EngineDone done;
  done.output = ctx.tmp;
  done.ext = result->extension ? *result->extension : ctx.plan.target_ext;
  done.notes = std::move(result->notes);
  if (below_goal(options.goal, result->score)) done.notes.push_back(Note::belowTarget);
  done.score = Score{ScoreMetric::ssimulacra2, round_score(result->score)};
  done.changed = changed;
  done.format = result->format;
  return done;
}

}  // namespace qm
