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

// The image itself when its samples are 8-bit (a copy would double the largest buffer), else an
// 8-bit copy held in `copy`.
const RgbaImage& eight_bit(const RgbaImage& image, std::optional<RgbaImage>& copy) {
  if (image.bits8()) return image;
  return copy.emplace(RgbaImage{pixels_to_8bit(image), image.width, image.height, image.grey});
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
// costs a little score, so a miss steps the quality up, at most kSettleSteps times; the last
// encode is returned either way.
StopOr<Candidate> settle(const JpegSearchClosure& closure, ImageEncodeOptions& options,
                         uint32_t quality, bool full_chroma) {
  for (int step = 0;; ++step) {
    if (options.cancelled()) return Stop::cancel();
    auto made = jpeg_candidate(closure, static_cast<int32_t>(quality), full_chroma);
    if (!made.ok()) return std::move(made).error();
    count_probe(options);
    Candidate out{std::move(made->bytes), made->score, quality};
    if (options.goal.passes(out.score) || quality >= 100 || step == kSettleSteps) return out;
    const double gap = options.goal.score + 0.25 - out.score;
    const double rise = std::isfinite(gap) ? std::clamp(std::ceil(gap / kSettleSlope), 1.0, 3.0) : 1.0;
    quality = std::min<uint32_t>(100, quality + static_cast<uint32_t>(rise));
  }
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
  auto search = [&](bool full, JpegProfile with) {
    const CandidateFunction probe = [&, full, with](uint32_t quality, bool) {
      return jpeg_candidate(closure, static_cast<int32_t>(quality), full, with);
    };
    return search_quality(options, low, score_goal ? kHighScore : kHigh, kStart, probe, Finish{});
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
    // search runs again at 4:4:4.
    if (options.cancelled()) return Stop::cancel();
    auto full = search(true, profile);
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
