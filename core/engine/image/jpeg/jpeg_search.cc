#include "engine/image/jpeg/jpeg_search.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "engine/image/jpeg/jpeg_codec.h"
#include "engine/image/jpeg/looks_like_graphics.h"

namespace qm {

namespace {

constexpr uint32_t kLow = 40, kLowBytes = 5, kHigh = 95, kStart = 78;
// A Score search may go up to 100: with mozjpeg's tables a grainy photo can need 96 to 99 to
// keep its grain at the target, still smaller than its source.
constexpr uint32_t kHighScore = 100;
// Best-profile encodes after a missed settle, each a few qualities higher.
constexpr int kSettleSteps = 3;
constexpr double kSettleSlope = 1.0;  // score points per quality step assumed by a settle step
constexpr double kSettleSlopeMin = 0.25;  // the flattest slope a settle step believes
constexpr double kSettleRiseMax = 12.0;   // qualities one settle step may climb
// The standard candidate's bytes ÷ its sequential probe's (optimised Huffman tables and searched
// progressive scans against the standard tables in one scan), a little high.
constexpr double kStandardShrink = 0.92;
// Pixels past which the standard tables get no try: its size search alone encodes the whole
// picture about eight times (over half a 100-megapixel photo's time), for a few percent at best.
// Cameras' photos stay below it.
constexpr uint64_t kStandardTryPixels = 64'000'000;

// The image itself when its samples are 8-bit (a copy would double the largest buffer), else an
// 8-bit copy held in `copy`.
const RgbaImage& eight_bit(const RgbaImage& image, std::optional<RgbaImage>& copy) {
  if (image.bits8()) return image;
  return copy.emplace(RgbaImage{pixels_to_8bit(image), image.width, image.height, image.grey});
}

// A codec's answer as a search step's: "cancelled" stops, other errors fail.
template <typename T>
StopOr<T> as_step(Expected<T> made) {
  if (made.ok()) return std::move(*made);
  if (made.error().code == ErrorCode::cancelled) return Stop::cancel();
  return Stop::fail(std::move(made).error());
}

// Encode, ask the cancel test, decode, compare.
StopOr<Encoded> encode_and_score(const RgbaImage& image8, const KeptMetadata& kept,
                                 const CancelTest& cancel, const MetricReference& reference,
                                 float quality, bool full_chroma, JpegProfile profile) {
  auto bytes = encode_jpeg(image8, full_chroma, kept, quality, profile, cancel);
  if (!bytes.ok()) {
    if (bytes.error().code == ErrorCode::cancelled) return Stop::cancel();
    return Stop::fail(std::move(bytes).error());
  }
  if (cancel && cancel()) return Stop::cancel();
  const CancelTest test = cancel ? cancel : CancelTest(never_cancelled);
  std::optional<double> score;
  const bool whole = reference.regions.size() == 1 &&
                     reference.regions[0] == MetricRegion{0, 0, reference.canvas_width, reference.canvas_height};
  if (whole) {
    auto decoded = decode_jpeg(*bytes, cancel);
    if (!decoded.ok()) {
      if (decoded.error().code == ErrorCode::cancelled) return Stop::cancel();
      return Stop::fail(std::move(decoded).error());
    }
    score = compare_images(reference, *decoded, test);
  } else {
    // A large picture is scored on tiles: only they are decoded, not the whole canvas.
    auto parts = decode_jpeg_regions(*bytes, reference.regions, reference.canvas_width,
                                     reference.canvas_height, cancel);
    if (!parts.ok()) {
      if (parts.error().code == ErrorCode::cancelled) return Stop::cancel();
      return Stop::fail(std::move(parts).error());
    }
    score = compare_region_images(reference, *parts, test);
  }
  if (!score) return Stop::cancel();
  return Encoded{std::move(*bytes), *score};
}

// A passing candidate of the quick profile and its chroma.
struct Probed {
  Candidate candidate;
  bool full_chroma;
};

// The chosen quality and chroma encoded with the best profile and scored. Trellis quantisation
// costs some score (a few points on flat graphics at low qualities), so a miss steps the quality
// up, at most kSettleSteps times, by the gap over the slope seen between the last two encodes
// (kSettleSlope at first); the last encode is returned either way.
StopOr<Candidate> settle(const JpegSearchClosure& closure, ImageEncodeOptions& options,
                         uint32_t quality, bool full_chroma) {
  double slope = kSettleSlope;
  std::optional<Candidate> last;
  for (int step = 0;; ++step) {
    if (options.cancelled()) return Stop::cancel();
    auto made = jpeg_candidate(closure, static_cast<int32_t>(quality), full_chroma);
    if (!made.ok()) return std::move(made).error();
    count_probe(options);
    Candidate out{std::move(made->bytes), made->score, quality};
    if (options.goal.passes(out.score) || quality >= 100 || step == kSettleSteps) return out;
    if (last && out.quality > last->quality) {
      const double seen = (out.score - last->score) / double(out.quality - last->quality);
      if (std::isfinite(seen)) slope = std::clamp(seen, kSettleSlopeMin, kSettleSlope);
    }
    const double gap = options.goal.score + 0.25 - out.score;
    const double rise = std::isfinite(gap) ? std::clamp(std::ceil(gap / slope), 1.0, kSettleRiseMax) : 1.0;
    quality = std::min<uint32_t>(100, quality + static_cast<uint32_t>(rise));
    last = std::move(out);
  }
}

// With the standard tables, no trellis and no deringing, an encode decodes to its sequential
// probe's pixels. The highest quality whose estimated size stays under `budget` (the settled
// candidate's bytes) is probed and scored once; when it passes, it is written in the standard
// profile. Where mozjpeg's tables need more bytes than the standard ones (high qualities, some
// graphics) it is the smaller candidate; none when it fails or does not fit.
StopOr<std::optional<Candidate>> standard_candidate(const JpegSearchClosure& closure, ImageEncodeOptions& options,
                                                    bool full_chroma, size_t budget) {
  const RgbaImage& image = closure.image8;
  auto estimate = [&](uint32_t quality) -> StopOr<size_t> {
    auto bytes = as_step(encode_jpeg(image, full_chroma, closure.kept, float(quality),
                                     JpegProfile::sequential, options.cancel));
    if (!bytes.ok()) return std::move(bytes).error();
    return size_t(double(bytes->size()) * kStandardShrink);
  };
  uint32_t lo = kLow, hi = kHighScore;  // the answer lies in [lo - 1, hi]
  while (lo <= hi) {
    if (options.cancelled()) return Stop::cancel();
    const uint32_t mid = (lo + hi) / 2;
    auto size = estimate(mid);
    if (!size.ok()) return std::move(size).error();
    if (*size <= budget) lo = mid + 1;
    else hi = mid - 1;
  }
  if (hi < kLow) return std::optional<Candidate>{};
  auto probe = jpeg_candidate(closure, int32_t(hi), full_chroma, JpegProfile::sequential);
  if (!probe.ok()) return std::move(probe).error();
  count_probe(options);
  if (!options.goal.passes(probe->score)) return std::optional<Candidate>{};
  auto bytes = as_step(encode_jpeg(image, full_chroma, closure.kept, float(hi), JpegProfile::standard,
                                   options.cancel));
  if (!bytes.ok()) return std::move(bytes).error();
  return std::optional<Candidate>{Candidate{std::move(*bytes), probe->score, hi}};
}

}  // namespace

StopOr<Encoded> jpeg_candidate(const JpegSearchClosure& closure, int32_t quality, bool full_chroma,
                               JpegProfile profile) {
  return encode_and_score(closure.image8, closure.kept, closure.options.cancel, closure.reference,
                          static_cast<float>(quality), full_chroma, profile);
}

StopOr<std::vector<Candidate>> search_jpeg(ImageEncodeOptions& options, const RgbaImage& image,
                                           const KeptMetadata& kept) {
  std::optional<RgbaImage> copy;
  const RgbaImage& image8 = eight_bit(image, copy);
  const MetricReference reference = prepare_reference(image);
  const bool full_chroma = looks_like_graphics(image8);
  const JpegSearchClosure closure{image8, kept, options, reference};

  if (options.goal.mode == QualityGoal::Mode::lossless) {
    auto made = jpeg_candidate(closure, 100, full_chroma);
    if (!made.ok()) return std::move(made).error();
    return std::vector<Candidate>{Candidate{std::move(made->bytes), made->score, 100}};
  }

  // A Bytes search measures every probe as written; a Score search probes with the quick
  // profile and settles its choice with the best one.
  const bool score_goal = options.goal.mode == QualityGoal::Mode::score;
  const JpegProfile profile = score_goal ? JpegProfile::probe : JpegProfile::best;
  const uint32_t low = score_goal ? kLow : kLowBytes;
  auto search = [&](bool full, JpegProfile with, uint32_t start = kStart) {
    const CandidateFunction probe = [&, full, with](uint32_t quality, bool) {
      return jpeg_candidate(closure, static_cast<int32_t>(quality), full, with);
    };
    return search_quality(options, low, score_goal ? kHighScore : kHigh, start, probe, Finish{});
  };
  auto winner = search(full_chroma, profile);
  if (!winner.ok()) return std::move(winner).error();
  if (!score_goal) {
    if (!*winner) return std::vector<Candidate>{};
    return std::vector<Candidate>{std::move(**winner)};
  }

  std::vector<Probed> passing;
  if (*winner) passing.push_back({std::move(**winner), full_chroma});
  if (!full_chroma && (passing.empty() || passing[0].candidate.quality >= kHigh)) {
    // Saturated colour that 4:2:0 blurs can keep a photo from the target below quality 95: the
    // search runs again at 4:4:4, from the 4:2:0 winner's quality when there is one (full chroma
    // scores at least as well there).
    if (options.cancelled()) return Stop::cancel();
    auto full = search(true, profile, passing.empty() ? kStart : passing[0].candidate.quality);
    if (!full.ok()) return std::move(full).error();
    if (*full) passing.push_back({std::move(**full), true});
  } else if (!passing.empty()) {
    // The other chroma at the winner's quality.
    if (options.cancelled()) return Stop::cancel();
    const uint32_t quality = passing[0].candidate.quality;
    auto other = jpeg_candidate(closure, static_cast<int32_t>(quality), !full_chroma, profile);
    if (!other.ok()) return std::move(other).error();
    count_probe(options);
    if (options.goal.passes(other->score))
      passing.push_back({Candidate{std::move(other->bytes), other->score, quality}, !full_chroma});
  }
  if (passing.empty()) {
    // Where no quick probe passes, trellis quantisation may still reach the goal (it can score
    // far above them on small saturated details): the best profile searches at 4:4:4 itself.
    if (options.cancelled()) return Stop::cancel();
    auto best = search(true, JpegProfile::best);
    if (!best.ok()) return std::move(best).error();
    if (!*best) return std::vector<Candidate>{};
    return std::vector<Candidate>{std::move(**best)};
  }
  const Probed& chosen = *std::min_element(passing.begin(), passing.end(), [](const Probed& a, const Probed& b) {
    return a.candidate.bytes.size() < b.candidate.bytes.size();
  });
  auto settled = settle(closure, options, chosen.candidate.quality, chosen.full_chroma);
  if (!settled.ok()) return std::move(settled).error();
  if (!options.goal.passes(settled->score) ||
      uint64_t{image.width} * image.height > kStandardTryPixels)
    return std::vector<Candidate>{std::move(*settled)};
  auto standard = standard_candidate(closure, options, chosen.full_chroma, settled->bytes.size() - 1);
  if (!standard.ok()) return std::move(standard).error();
  if (*standard && (*standard)->bytes.size() < settled->bytes.size())
    return std::vector<Candidate>{std::move(**standard)};
  return std::vector<Candidate>{std::move(*settled)};
}

StopOr<Candidate> jpeg_q100_scored(ImageEncodeOptions& options, const RgbaImage& image,
                                   const KeptMetadata& kept) {
  const MetricReference reference = prepare_reference(image);
  std::optional<RgbaImage> copy;
  auto made = encode_and_score(eight_bit(image, copy), kept, options.cancel, reference, 100.0f, true,
                               JpegProfile::best);
  if (!made.ok()) return std::move(made).error();
  return Candidate{std::move(made->bytes), made->score, 100};
}

StopOr<Candidate> jpeg_q100_candidate(ImageEncodeOptions& options, const RgbaImage& image,
                                      const KeptMetadata& kept) {
  auto made = jpeg_q100_scored(options, image, kept);
  if (made.ok()) count_probe(options);
  return made;
}

bool goal_met(const QualityGoal& goal, const std::vector<Candidate>& candidates) {
  for (const auto& c : candidates) switch (goal.mode) {
      case QualityGoal::Mode::lossless:
        return true;
      case QualityGoal::Mode::score:
        if (goal.passes(c.score)) return true;
        break;
      case QualityGoal::Mode::bytes:
        if (c.bytes.size() <= goal.bytes) return true;
        break;
    }
  return false;
}

}  // namespace qm
