/*
 * Gathers PNG candidates from a source file or from decoded pixels, and for a source file also
 * chooses among them. compress_png first works from the header and chunks, then decodes only when
 * a later step needs the pixels. A downscaled picture is encoded again from its pixels; an
 * unscaled one has its chunks rewritten and its own bytes optimised. Palette candidates join the
 * same list, with the smallest size so far as the mark to beat, before pick_candidate decides. The
 * still conversion functions hand their results back to the caller instead.
 */
#include "engine/image/png/png_driver.h"

#include "engine/image/jpeg/looks_like_graphics.h"
#include "engine/image/metadata/png_chunks.h"
#include "engine/image/metadata/png_metadata.h"
#include "engine/image/png/optimiser_thread.h"
#include "engine/image/png/png_candidates.h"
#include "imagesource/codec.h"
#include "imagesource/raster/png_decode.h"
#include "imagesource/raster/resize.h"

#include <limits>

namespace qm {

namespace {

// The bound is inclusive, so 1000 × 1000 still qualifies. png_effort and the test that skips
// decoding in compress_png must share it, or a picture could go undecoded although the thorough
// mode was open to it.
constexpr uint64_t kThoroughMaxPixels = 1'000'000;
// libpng's working memory while the header is read.
constexpr uint64_t kHeaderMemory = 67'108'864;

// The reader's words (libpng's failures already say they are the PNG's) as the engine's failure.
CoreError png_error(const CoreError& e) { return core_error(ErrorCode::engine_failed, e.message); }

}  // namespace

PngOptimiserMode png_effort(const ImageEncodeOptions& options, const RgbaImage& image) {
  if (options.goal.mode != QualityGoal::Mode::lossless ||
      uint64_t{image.width} * image.height > kThoroughMaxPixels)
    return PngOptimiserMode::standard;
  // 16-bit pictures have no 8-bit samples, so looks_like_graphics gets a temporary 8-bit copy of
  // them.
  const Bits8* samples = image.bits8();
  const bool graphics = samples ? looks_like_graphics(image)
                                : looks_like_graphics(RgbaImage{pixels_to_8bit(image), image.width,
                                                                image.height, image.grey});
  return graphics ? PngOptimiserMode::thorough : PngOptimiserMode::standard;
}

StopOr<ImageDriverResult> compress_png(ImageEncodeOptions& options, std::string_view source) {
  if (!imgsrc::sniff_png(source)) return Stop::fail(core_error(ErrorCode::engine_failed, "png: not a PNG file"));
  SourceLimits limits;
  limits.max_memory = kHeaderMemory;
  // No pixel limit applies while only the header is read. The result serves as a check: its error
  // ends the job, but size and depth come from the IHDR properties.
  limits.max_pixels = std::numeric_limits<uint64_t>::max();
  auto info = imgsrc::read_png_info(source, limits);
  if (!info.ok()) return Stop::fail(png_error(info.error()));
  const auto ihdr = imgsrc::png_ihdr_properties(source);
  const uint32_t depth = ihdr ? ihdr->depth : 8;
  bool animated = false;
  if (auto chunks = read_png_chunks(source))
    for (const PngChunk& c : *chunks) animated = animated || c.type == "acTL";

  ImageMetadata metadata = read_image_metadata(FileFormat::png, source);
  KeptMetadata kept = apply_metadata_policy(metadata, options.metadata, false);
  if (options.drop_icc) kept.icc.reset();
  const bool keep = options.metadata != MetadataPolicy::strip;

  if (animated) return ImageDriverResult{std::string(source), {}, {}, 100.0, FileFormat::png};

  // The pixels serve the effort's choice (small lossless pictures), a downscale and the palette
  // candidates (8-bit, not lossless): a picture that needs none of them is read by the optimiser
  // alone, never decoded whole beside it.
  const bool lossless = options.goal.mode == QualityGoal::Mode::lossless;
  // A lossless 2000 × 1000 picture within the edge limit has 2,000,000 pixels and is not decoded;
  // an 800 × 600 one is, because png_effort must look at it. Under a lossy goal only a depth above
  // 8 skips the decode. Without a readable IHDR the picture is decoded.
  const bool pixels_unused =
      ihdr && !fit_size(ihdr->width, ihdr->height, options.max_edge).changed &&
      (lossless ? uint64_t{ihdr->width} * ihdr->height > kThoroughMaxPixels : depth > 8);
  // The flag tells whether the picture was scaled. Its initial false sends an undecoded picture to
  // the optimiser branch.
  Expected<std::pair<RgbaImage, bool>> fitted = std::pair<RgbaImage, bool>{RgbaImage{}, false};
  bool thorough = false;
  if (!pixels_unused) {
    auto decoded = decode_png(source, options.cancel);
    if (!decoded.ok() && decoded.error().code == ErrorCode::cancelled) return Stop::cancel();
    if (!decoded.ok()) return Stop::fail(std::move(decoded).error());
    // The effort must be read before the pixels are moved into the fitting step. It is used only
    // when that step leaves the size alone.
    thorough = png_effort(options, *decoded) == PngOptimiserMode::thorough;
    fitted = fit_within_max_edge(options.max_edge, std::move(*decoded));
    if (!fitted.ok()) return Stop::fail(std::move(fitted).error());
  }
  // A reference into `fitted`, so releasing those pixels below empties `image` too.
  const RgbaImage& image = fitted->first;
  if (options.cancelled()) return Stop::cancel();

  std::vector<Candidate> candidates;
  std::optional<Candidate> in_palette;
  if (fitted->second) {
    auto c = encode_png_pixels(options, image, kept, source, keep, PngOptimiserMode::standard);
    if (!c.ok()) return std::move(c).error();
    candidates.push_back(std::move(*c));
    if (options.goal.mode != QualityGoal::Mode::lossless) {
      auto made = source_palette_candidate(options, image, kept, source, keep);
      if (!made.ok()) return std::move(made).error();
      in_palette = std::move(*made);
      // Copied, not moved, because the final choice may need it after the list has been given to
      // pick_candidate.
      if (in_palette) candidates.push_back(*in_palette);
    }
  } else {
    // The pixels serve only the palette candidates, which a lossless goal or 16-bit samples
    // never get: the optimiser does not hold them beside its own.
    if (lossless || depth > 8) fitted->first = RgbaImage{};
    const std::string rewritten = rewrite_png_chunks(source, kept, keep);
    auto standard = run_png_optimiser(rewritten, PngOptimiserMode::standard, options.cancel,
                                      optimiser_progress(options));
    if (!standard.ok()) return std::move(standard).error();
    candidates.push_back(Candidate{std::move(*standard), 100.0, kNoQuality});
    count_probe(options);
    if (thorough) {
      if (options.cancelled()) return Stop::cancel();
      auto deep = run_png_optimiser(rewritten, PngOptimiserMode::thorough, options.cancel,
                                    optimiser_progress(options));
      if (!deep.ok()) return std::move(deep).error();
      candidates.push_back(Candidate{std::move(*deep), 100.0, kNoQuality});
      count_probe(options);
    }
  }
  if (depth <= 8 && !pixels_unused) {
    if (options.cancelled()) return Stop::cancel();
    std::optional<uint64_t> to_beat;
    for (const Candidate& c : candidates)
      to_beat = std::min<uint64_t>(to_beat.value_or(UINT64_MAX), c.bytes.size());
    auto lossy = quantized_png_candidates(options, image, kept, source, keep, to_beat);
    if (!lossy.ok()) return std::move(lossy).error();
    append_candidates(candidates, std::move(*lossy));
  }
  // The swap after this needs both its size conditions: with a 40,000-byte source, a 55,000-byte
  // pick gives way to a 38,000-byte picture in the source's palette, but stays if that one has
  // 41,000 bytes.
  auto chosen = pick_candidate(options, std::move(candidates));
  if (!chosen.ok()) return Stop::fail(std::move(chosen).error());
  // The downscale the user asked for, met without growing the file: the source's palette wins
  // over a larger pick (the engine notes a score under the goal).
  if (in_palette && chosen->bytes.size() > source.size() && in_palette->bytes.size() <= source.size())
    chosen = std::move(*in_palette);
  return ImageDriverResult{std::move(chosen->bytes), {}, {}, chosen->score, FileFormat::png};
}

StopOr<std::vector<Candidate>> png_still_candidates(ImageEncodeOptions& options, const StillInput& input) {
  const RgbaImage& image = input.image;
  // There is no source file here, so no text chunks are carried over.
  auto first = encode_png_pixels(options, image, input.kept, std::nullopt, false, png_effort(options, image));
  if (!first.ok()) return std::move(first).error();
  count_probe(options);
  std::vector<Candidate> out;
  out.push_back(std::move(*first));
  if (options.cancelled()) return Stop::cancel();
  auto lossy = quantized_png_candidates(options, image, input.kept, std::nullopt, false, out[0].bytes.size());
  if (!lossy.ok()) return std::move(lossy).error();
  append_candidates(out, std::move(*lossy));
  return out;
}

StopOr<Candidate> png_still_fallback(ImageEncodeOptions& options, const StillInput& input) {
  if (options.cancelled()) return Stop::cancel();
  return encode_png_pixels(options, input.image, input.kept, std::nullopt, false,
                           PngOptimiserMode::standard);
}

}  // namespace qm
