#include "engine/image/avif/avif_driver.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "engine/image/avif/avif_codec.h"
#include "engine/image/heic/heic_driver.h"
#include "engine/image/jpeg/looks_like_graphics.h"

namespace qm {

namespace {

constexpr uint32_t kLow = 20, kLowBytes = 0, kHigh = 95, kStart = 60;
constexpr uint32_t kFinalSpeed = 6, kProbeSpeed = 8;
// Lossy finals of drawn pictures: with the screen-content tools, speed 5 makes a graphic 5 to
// 10 % smaller than speed 6 at the same score, and its scores fall evenly with the quantiser
// where speed 6's jump by 3 points, for half as much time again.
constexpr uint32_t kDrawnFinalSpeed = 5;
// Final encodes scoring more than this over the target try a coarser quantiser.
constexpr double kSettleBand = 0.75;

StopOr<Encoded> encode_and_score(const RgbaImage& image, const AvifSettings& settings,
                                 const KeptMetadata& kept, const CancelTest& cancel,
                                 const MetricReference& reference, AvifTuning& tuning,
                                 const AvifTransform* transform) {
  auto bytes = encode_avif(image, settings, kept, tuning, transform);
  if (!bytes.ok()) return Stop::fail(std::move(bytes).error());
  if (cancel && cancel()) return Stop::cancel();
  auto decoded = decode_avif(*bytes);
  if (!decoded.ok()) return Stop::fail(std::move(decoded).error());
  const CancelTest test = cancel ? cancel : CancelTest(never_cancelled);
  const auto score = compare_images(reference, *decoded, test);
  if (!score) return Stop::cancel();
  return Encoded{std::move(*bytes), *score};
}

bool looks_drawn(const RgbaImage& image) {
  if (image.bits8()) return looks_like_graphics(image);
  return looks_like_graphics(RgbaImage{pixels_to_8bit(image), image.width, image.height, image.grey});
}

ImageDriverResult unchanged(std::string_view bytes) {
  ImageDriverResult r;
  r.bytes = std::string(bytes);
  r.score = 100.0;
  r.format = FileFormat::avif;
  return r;
}

}  // namespace

bool few_colours_per_block(const RgbaImage& image) {
  constexpr uint32_t kBlock = 16, kMaxColours = 8;
  const uint32_t across = image.width / kBlock, down = image.height / kBlock;
  if (across == 0 || down == 0) return false;
  const uint64_t blocks = uint64_t{across} * down;
  const uint64_t step = std::max<uint64_t>(1, blocks / 4000);
  const std::vector<uint8_t> converted = image.bits8() ? std::vector<uint8_t>() : pixels_to_8bit(image);
  const uint8_t* px = image.bits8() ? image.bits8()->data() : converted.data();
  uint64_t flat = 0, seen = 0;
  for (uint64_t b = 0; b < blocks; b += step, ++seen) {
    const uint32_t bx = uint32_t(b % across) * kBlock, by = uint32_t(b / across) * kBlock;
    uint32_t colours[kMaxColours + 1];
    uint32_t n = 0;
    for (uint32_t y = by; y < by + kBlock && n <= kMaxColours; ++y)
      for (uint32_t x = bx; x < bx + kBlock && n <= kMaxColours; ++x) {
        const uint8_t* p = px + (size_t{y} * image.width + x) * 4;
        const uint32_t c = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
        if (std::find(colours, colours + n, c) == colours + n) colours[n++] = c;
      }
    flat += n <= kMaxColours;
  }
  return 2 * flat >= seen;
}

StopOr<Encoded> avif_candidate(const AvifSearchClosure& c, uint32_t quality, bool final) {
  const bool lossy = quality < 100;
  const uint32_t final_speed =
      (c.screen_content && lossy ? kDrawnFinalSpeed : kFinalSpeed) - (c.slower && lossy ? 1 : 0);
  const AvifSettings settings{quality,      final ? final_speed : kProbeSpeed,
                              c.graphics,   c.high_depth,
                              c.subsampled, c.screen_content, c.variant};
  return encode_and_score(c.image, settings, c.kept, c.options.cancel, c.reference, c.tuning, c.transform);
}

namespace {

// The lowest quality in lo..hi that libaom quantises at `quantizer`.
uint32_t quality_at(uint32_t quantizer, uint32_t lo, uint32_t hi) {
  for (uint32_t q = lo; q < hi; ++q)
    if (avif_quantizer(q) <= quantizer) return q;
  return hi;
}

// The search probes at speed 8, which scores 1 to 2 points under speed 6 at the same quantiser on
// colour photos and makes twice the bytes on grey ones; the output is made at speed 6. From
// `start`, encodes at the final speed search the quantiser grid for the coarsest one that passes
// the goal within the target's band: outward by the score a quantiser step gained so far until
// one side of the target is seen, then between the finest failing and the coarsest passing
// quantiser. The answer is the smallest passing encode, `best` included; none when nothing passes.
StopOr<std::optional<Candidate>> settle_at_final_speed(ImageEncodeOptions& options,
                                                       const AvifSearchClosure& closure, uint32_t start,
                                                       std::optional<Candidate> best, uint32_t lo,
                                                       uint32_t hi) {
  constexpr int kEncodes = 4;
  struct Point {
    uint32_t quantizer;
    double score;
  };
  const QualityGoal& goal = options.goal;
  const double aim = goal.score + 0.25;
  const uint32_t finest = avif_quantizer(hi), coarsest = avif_quantizer(lo);
  std::optional<Point> pass, fail, last;  // coarsest passing, finest failing, previous encode
  uint32_t quantizer = avif_quantizer(start);
  for (int made = 0; made < kEncodes; ++made) {
    if (options.cancelled()) return Stop::cancel();
    const uint32_t q = quality_at(quantizer, lo, hi);
    auto final_encode = avif_candidate(closure, q, true);
    if (!final_encode.ok()) return std::move(final_encode).error();
    count_probe(options);
    const double score = final_encode->score;
    if (goal.passes(score)) {
      if (!best || final_encode->bytes.size() <= best->bytes.size())
        best = Candidate{std::move(final_encode->bytes), score, q};
      if (!pass || quantizer > pass->quantizer) pass = Point{quantizer, score};
    } else if (!fail || quantizer < fail->quantizer) {
      fail = Point{quantizer, score};
    }
    double per_step = 1.0;  // score points per quantiser step, until two encodes tell
    if (last && last->quantizer != quantizer) {
      const double slope = (score - last->score) / (double(last->quantizer) - double(quantizer));
      if (slope > 0.05) per_step = slope;
    }
    last = Point{quantizer, score};
    if (pass && pass->score <= goal.score + kSettleBand) break;
    if (pass && fail) {
      if (fail->quantizer <= pass->quantizer + 1) break;  // neighbours, or scores out of order
      const double t = (pass->score - aim) / std::max(pass->score - fail->score, 1e-6);
      const double between = double(pass->quantizer) + t * double(fail->quantizer - pass->quantizer);
      quantizer = std::clamp(uint32_t(std::lround(between)), pass->quantizer + 1, fail->quantizer - 1);
    } else if (pass) {
      if (pass->quantizer >= coarsest) break;
      const double steps = std::clamp(std::floor((pass->score - aim) / per_step), 1.0, 8.0);
      quantizer = std::min(pass->quantizer + uint32_t(steps), coarsest);
    } else {
      if (fail->quantizer <= finest) break;
      const double steps = std::clamp(std::ceil((aim - fail->score) / per_step), 1.0, 8.0);
      quantizer = fail->quantizer - std::min(uint32_t(steps), fail->quantizer - finest);
    }
  }
  return best;
}

// A settled encode more than kLandBand over the target whose next coarser quantiser failed (or
// was not reached): that quantiser with each other variant, whose scores fall between the two;
// then, one speed slower (which scores higher and often makes fewer bytes), the settling again
// from there. The smallest passing encode is kept, `best` included; each step only while the
// kept one is still over the band.
constexpr double kLandBand = 1.0;
StopOr<Candidate> land_down(ImageEncodeOptions& options, const AvifSearchClosure& c, Candidate best,
                            uint32_t lo, uint32_t hi) {
  const QualityGoal& goal = options.goal;
  auto over = [&] { return best.score > goal.score + kLandBand; };
  const uint32_t quantizer = avif_quantizer(best.quality);
  if (best.quality >= 100 || quantizer >= avif_quantizer(lo) || !over()) return best;
  const uint32_t quality = quality_at(quantizer + 1, lo, hi);
  for (const AvifVariant variant : {AvifVariant::chroma_delta_q, AvifVariant::matrices}) {
    if (options.cancelled()) return Stop::cancel();
    AvifSearchClosure other = c;
    other.variant = variant;
    auto made = avif_candidate(other, quality, true);
    if (!made.ok()) return std::move(made).error();
    count_probe(options);
    if (goal.passes(made->score) && made->bytes.size() < best.bytes.size()) {
      best = Candidate{std::move(made->bytes), made->score, quality};
      if (!over()) return best;
    }
  }
  AvifSearchClosure slower = c;
  slower.slower = true;
  auto settled = settle_at_final_speed(options, slower, quality, best, lo, hi);
  if (!settled.ok()) return std::move(settled).error();
  return *settled ? std::move(**settled) : best;
}

}  // namespace

StopOr<std::vector<Candidate>> avif_candidates(ImageEncodeOptions& options, const RgbaImage& image,
                                               const KeptMetadata& kept, const AvifTransform* transform,
                                               bool few_colours) {
  const MetricReference reference = prepare_reference(image);
  AvifSearchClosure closure{image,     looks_drawn(image), image.sixteen_bit(), kept, options,
                            reference, avif_tuning(),      transform};
  const bool drawn = closure.graphics || few_colours;
  closure.screen_content = drawn;
  std::vector<Candidate> out;
  if (options.goal.mode == QualityGoal::Mode::lossless || drawn) {
    auto made = avif_candidate(closure, 100, true);
    if (!made.ok()) return std::move(made).error();
    out.push_back(Candidate{std::move(made->bytes), made->score, 100});
    if (options.goal.mode == QualityGoal::Mode::lossless) return out;
    count_probe(options);
  }
  closure.screen_content = drawn && few_colours_per_block(image);  // lossy encodes from here on
  const CandidateFunction probe = [&](uint32_t q, bool final) { return avif_candidate(closure, q, final); };
  if (options.goal.mode == QualityGoal::Mode::bytes) {
    auto winner = search_quality(options, kLowBytes, kHigh, kStart, probe, Finish{SearchFinish::reencode, {}});
    if (!winner.ok()) return std::move(winner).error();
    if (*winner) out.push_back(std::move(**winner));
    return out;
  }
  auto winner = search_quality(options, kLow, kHigh, kStart, probe, Finish{});
  if (!winner.ok()) return std::move(winner).error();
  if (!*winner) return out;
  const uint32_t quality = (*winner)->quality;
  auto settled = settle_at_final_speed(options, closure, quality, std::move(**winner), kLow, kHigh);
  if (!settled.ok()) return std::move(settled).error();
  const uint32_t settled_quality = (*settled)->quality;
  auto landed = land_down(options, closure, std::move(**settled), kLow, kHigh);
  if (!landed.ok()) return std::move(landed).error();
  out.push_back(std::move(*landed));
  if (every_pixel_grey(image)) return out;
  // The chroma not searched, from the chosen quality: at the same score 4:2:0 is the smaller on
  // some photos at lower targets, 4:4:4 elsewhere.
  AvifSearchClosure other = closure;
  other.subsampled = !closure.subsampled;
  auto made = settle_at_final_speed(options, other, settled_quality, std::nullopt, kLow, kHigh);
  if (!made.ok()) return std::move(made).error();
  if (!*made) return out;
  auto other_landed = land_down(options, other, std::move(**made), kLow, kHigh);
  if (!other_landed.ok()) return std::move(other_landed).error();
  out.push_back(std::move(*other_landed));
  return out;
}

StopOr<Candidate> avif_q100_scored(ImageEncodeOptions& options, const RgbaImage& image,
                                   const KeptMetadata& kept, const AvifTransform* transform) {
  const MetricReference reference = prepare_reference(image);
  const AvifSettings settings{100, kFinalSpeed, true, image.sixteen_bit()};
  auto made = encode_and_score(image, settings, kept, options.cancel, reference, avif_tuning(), transform);
  if (!made.ok()) return std::move(made).error();
  return Candidate{std::move(made->bytes), made->score, 100};
}

StopOr<Candidate> avif_lossless_candidate(ImageEncodeOptions& options, const RgbaImage& image,
                                          const KeptMetadata& kept, const AvifTransform* transform) {
  auto made = avif_q100_scored(options, image, kept, transform);
  if (made.ok()) count_probe(options);
  return made;
}

StopOr<ImageDriverResult> compress_avif(ImageEncodeOptions& options, std::string_view bytes) {
  return compress_avif_with(options, bytes, [](ImageEncodeOptions& o, const RgbaImage& image,
                                               const KeptMetadata& kept, const AvifTransform* transform) {
    return avif_candidates(o, image, kept, transform);
  });
}

StopOr<ImageDriverResult> compress_avif_with(ImageEncodeOptions& options, std::string_view bytes,
                                             const AvifCandidateMaker& make_candidates) {
  const ImageMetadata metadata = read_image_metadata(FileFormat::avif, bytes);
  const KeptMetadata kept = apply_metadata_policy(metadata, options.metadata, false);
  // A sequence stays whole: its first image alone would lose the animation.
  if (auto count = avif_image_count(bytes); count && *count > 1) return unchanged(bytes);
  auto decoded = decode_avif(bytes);
  if (!decoded.ok()) return unchanged(bytes);
  const std::optional<AvifTransform> transform = avif_transform(bytes);
  const AvifTransform* boxes = transform ? &*transform : nullptr;
  auto fitted = fit_within_max_edge(options.max_edge, std::move(*decoded));
  if (!fitted.ok()) return Stop::fail(std::move(fitted).error());
  const RgbaImage& image = fitted->first;
  const bool resized = fitted->second;
  const Candidate source_copy{std::string(bytes), 100.0, kNoQuality};

  std::vector<Candidate> candidates;
  const bool copy_allowed = options.metadata == MetadataPolicy::keep || (!metadata.exif && !metadata.xmp);
  if (!resized && copy_allowed) {
    candidates.push_back(source_copy);
  } else if (!resized) {
    // The metadata items edited in the source, its coded image untouched (AVIF keeps its
    // orientation in boxes, so no EXIF orientation needs to stay).
    if (auto edited = heic_source_copy(bytes, options.metadata, 1))
      candidates.push_back(Candidate{std::move(*edited), 100.0, kNoQuality});
  }
  auto found = make_candidates(options, image, kept, boxes);
  if (!found.ok()) return std::move(found).error();
  for (auto& c : *found) candidates.push_back(std::move(c));

  if (!resized && candidates.empty()) candidates.push_back(source_copy);
  if (resized && needs_top_quality_fallback(options, candidates)) {
    if (options.cancelled()) return Stop::cancel();
    auto lossless = avif_lossless_candidate(options, image, kept, boxes);
    if (!lossless.ok()) return std::move(lossless).error();
    candidates.push_back(std::move(*lossless));
  }
  auto chosen = pick_candidate(options, std::move(candidates));
  if (!chosen.ok()) return Stop::fail(std::move(chosen).error());
  ImageDriverResult result;
  result.bytes = std::move(chosen->bytes);
  result.score = chosen->score;
  result.format = FileFormat::avif;
  return result;
}

}  // namespace qm
