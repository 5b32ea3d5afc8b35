#include "engine/image/jpeg/jpeg_search.h"

#include <optional>

#include "engine/image/jpeg/jpeg_codec.h"
#include "engine/image/jpeg/looks_like_graphics.h"

namespace qm {

namespace {

constexpr uint32_t kLow = 40, kLowBytes = 5, kHigh = 95, kStart = 78;

// The image itself when its samples are 8-bit (a copy would double the largest buffer), else an
// 8-bit copy held in `copy`.
const RgbaImage& eight_bit(const RgbaImage& image, std::optional<RgbaImage>& copy) {
  if (image.bits8()) return image;
  return copy.emplace(RgbaImage{pixels_to_8bit(image), image.width, image.height, image.grey});
}

// Encode, ask the cancel test, decode, compare.
StopOr<Encoded> encode_and_score(const RgbaImage& image8, const KeptMetadata& kept,
                                 const CancelTest& cancel, const MetricReference& reference,
                                 float quality, bool full_chroma) {
  auto bytes = encode_jpeg(image8, full_chroma, kept, quality, true, cancel);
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

}  // namespace

StopOr<Encoded> jpeg_candidate(const JpegSearchClosure& closure, int32_t quality, bool full_chroma) {
  return encode_and_score(closure.image8, closure.kept, closure.options.cancel, closure.reference,
                          static_cast<float>(quality), full_chroma);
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

  const uint32_t low = options.goal.mode == QualityGoal::Mode::bytes ? kLowBytes : kLow;
  auto search = [&](bool full) {
    const CandidateFunction probe = [&, full](uint32_t quality, bool) {
      return jpeg_candidate(closure, static_cast<int32_t>(quality), full);
    };
    return search_quality(options, low, kHigh, kStart, probe, Finish{});
  };
  auto winner = search(full_chroma);
  if (!winner.ok()) return std::move(winner).error();
  // Saturated colour that 4:2:0 blurs can keep a photo from the target below the top quality:
  // the search runs again at 4:4:4.
  if (options.goal.mode == QualityGoal::Mode::score && !full_chroma &&
      (!*winner || (*winner)->quality >= kHigh)) {
    if (options.cancelled()) return Stop::cancel();
    auto full = search(true);
    if (!full.ok()) return std::move(full).error();
    if (*full) {
      std::vector<Candidate> out;
      out.push_back(std::move(**full));
      if (*winner) out.push_back(std::move(**winner));
      return out;
    }
  }
  if (!*winner) return std::vector<Candidate>{};
  if (options.goal.mode == QualityGoal::Mode::bytes) return std::vector<Candidate>{std::move(**winner)};

  if (options.cancelled()) return Stop::cancel();
  const uint32_t quality = (*winner)->quality;
  auto other = jpeg_candidate(closure, static_cast<int32_t>(quality), !full_chroma);
  if (!other.ok()) return std::move(other).error();
  count_probe(options);
  std::vector<Candidate> out;
  out.push_back(Candidate{std::move(other->bytes), other->score, quality});
  out.push_back(std::move(**winner));
  return out;
}

StopOr<Candidate> jpeg_q100_scored(ImageEncodeOptions& options, const RgbaImage& image,
                                   const KeptMetadata& kept) {
  const MetricReference reference = prepare_reference(image);
  std::optional<RgbaImage> copy;
  auto made = encode_and_score(eight_bit(image, copy), kept, options.cancel, reference, 100.0f, true);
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
