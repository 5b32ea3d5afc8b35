/*
 * Turns each request of a quality search into JPEG bytes and then a score. An encode goes straight
 * to the codec or, when scans would be searched, borrows the progression found on the bands,
 * encoding those first at a new setting. A score decodes the bytes and compares them with the
 * whole picture or with the reference's tiles. The closure is const, yet the band maps and decode
 * buffers behind its pointers are written here and carry over from one probe to the next.
 */
#include "engine/image/jpeg/jpeg_steps.h"

#include <algorithm>

#include "engine/image/jpeg/jpeg_trace.h"

namespace qm {

namespace {

// Band results are keyed by whole quality and by a DC quality that counts only above it: at
// quality 80, dc 0 and dc 75 share one entry, dc 90 has its own and dc 120 is kept as 100.
StopOr<std::string> encode_step_untraced(const JpegSearchClosure& closure, float quality, JpegChroma chroma,
                                         JpegProfile profile, int dc) {
  const CancelTest& cancel = closure.options.cancel;
  JpegBandScans* scans = closure.band_scans;
  // Settled first, from this picture's size, greyness and chroma, because both the route and the
  // map key depend on it.
  const JpegProfile written = affordable_profile(profile, closure.image8.width, closure.image8.height,
                                                 closure.image8.grey, chroma);
  const bool searched = !closure.fixed_scans && written != JpegProfile::probe && written != JpegProfile::sequential;
  if (!scans || !scans->bands || !searched)
    return jpeg_step(
        encode_jpeg(closure.image8, chroma, closure.kept, quality, profile, cancel, dc, closure.fixed_scans));
  // The bands encode as the picture does (its profile, not theirs).
  const JpegBandScans::Settings key{int(quality), dc > int(quality) ? std::min(dc, 100) : 0, chroma, written};
  const RgbaImage& bands = *scans->bands;
  // The bands' own encode, its scans and bytes kept for the setting.
  const auto encode_bands = [&] {
    auto made = jpeg_step(encode_jpeg(bands, chroma, closure.kept, quality, written, cancel, dc));
    if (made.ok()) {
      scans->chosen.try_emplace(key, read_jpeg_scans(*made));
      scans->bytes.try_emplace(key, made->size());
    }
    return made;
  };
  // The bands are recognised by address. Their own closure needs the bytes, so it encodes even
  // when the setting is already known.
  if (&closure.image8 == &bands) return encode_bands();
  if (!scans->chosen.contains(key)) {
    auto made = encode_bands();
    if (!made.ok()) return std::move(made).error();
  }
  // The lookup cannot miss: the setting was either present or just recorded by a successful encode
  // of the bands.
  return jpeg_step(encode_jpeg(closure.image8, chroma, closure.kept, quality, written, cancel, dc, false,
                               scans->chosen.at(key)));
}

// The whole scorer is used only when the reference is tiled; a reference covering its canvas is
// compared directly, even with a scorer set.
StopOr<double> score_step_untraced(const JpegSearchClosure& closure, const std::string& bytes) {
  const CancelTest& cancel = closure.options.cancel;
  const MetricReference& reference = closure.reference;
  if (cancel && cancel()) return Stop::cancel();
  // An empty std::function throws when called, so the comparisons get a test that can be called
  // either way.
  const CancelTest test = cancel ? cancel : CancelTest(never_cancelled);
  std::optional<double> score;
  const bool whole = jpeg_scores_whole(reference);
  if (closure.whole && !whole && closure.decoded) {
    auto decoded = decode_jpeg_into(bytes, *closure.decoded, cancel);
    if (!decoded.ok()) {
      if (decoded.error().code == ErrorCode::cancelled) return Stop::cancel();
      return Stop::fail(std::move(decoded).error());
    }
    // Scoring must come before the release below. A picture of 8000 x 8000 is exactly at the limit
    // and keeps its buffer; 8001 x 8000 gives it up.
    score = closure.whole->score(*closure.decoded, test);
    // A huge picture's decode is not kept for the next: the whole encode between two verdicts
    // is the job's peak.
    if (uint64_t{closure.decoded->width} * closure.decoded->height > kStandardTryPixels)
      *closure.decoded = RgbaImage{};
  } else if (closure.whole && !whole) {
    auto decoded = jpeg_step(decode_jpeg(bytes, cancel));
    if (!decoded.ok()) return std::move(decoded).error();
    score = closure.whole->score(*decoded, test);
  } else if (whole && closure.decoded) {
    auto decoded = decode_jpeg_into(bytes, *closure.decoded, cancel);
    if (!decoded.ok()) {
      if (decoded.error().code == ErrorCode::cancelled) return Stop::cancel();
      return Stop::fail(std::move(decoded).error());
    }
    score = compare_images(reference, *closure.decoded, test);
  } else if (whole) {
    auto decoded = jpeg_step(decode_jpeg(bytes, cancel));
    if (!decoded.ok()) return std::move(decoded).error();
    score = compare_images(reference, *decoded, test);
  } else {
    // A large picture is scored on tiles: only they are decoded, not the whole canvas.
    std::vector<RgbaImage> own;
    std::vector<RgbaImage>& parts = closure.parts ? *closure.parts : own;
    auto decoded = decode_jpeg_regions_into(bytes, reference.regions, reference.canvas_width,
                                            reference.canvas_height, parts, cancel);
    if (!decoded.ok()) {
      if (decoded.error().code == ErrorCode::cancelled) return Stop::cancel();
      return Stop::fail(std::move(decoded).error());
    }
    score = compare_region_images(reference, parts, test);
  }
  // A comparison that returns no score is taken as cancelled, not as a failure.
  if (!score) return Stop::cancel();
  return *score;
}

// What a closure's picture is, for the trace.
const char* traced_part(const JpegSearchClosure& closure) {
  if (closure.band_scans && closure.band_scans->bands && &closure.image8 == &*closure.band_scans->bands)
    return "bands";
  if (closure.whole) return "whole";
  return "sample";
}

}  // namespace

// The result refers to `image` or to `copy`, so both must outlive its use; a new conversion
// replaces what `copy` held.
const RgbaImage& jpeg_eight_bit(const RgbaImage& image, std::optional<RgbaImage>& copy) {
  if (image.bits8()) return image;
  return copy.emplace(RgbaImage{pixels_to_8bit(image), image.width, image.height, image.grey});
}

StopOr<std::string> jpeg_encode_step(const JpegSearchClosure& closure, float quality, JpegChroma chroma,
                                     JpegProfile profile, int dc) {
  if (!jpeg_tracing()) return encode_step_untraced(closure, quality, chroma, profile, dc);
  const double from = jpeg_trace_ms();
  auto made = encode_step_untraced(closure, quality, chroma, profile, dc);
  // A failed encode is traced as 0 bytes, and its error is still returned unchanged.
  jpeg_trace("encode %s %ux%u q%.0f dc%d chroma%d profile%d -> %zu B %.0f ms", traced_part(closure),
             closure.image8.width, closure.image8.height, double(quality), dc, int(chroma), int(profile),
             made.ok() ? made->size() : size_t{0}, jpeg_trace_ms() - from);
  return made;
}

StopOr<double> jpeg_score_step(const JpegSearchClosure& closure, const std::string& bytes) {
  if (!jpeg_tracing()) return score_step_untraced(closure, bytes);
  const double from = jpeg_trace_ms();
  auto score = score_step_untraced(closure, bytes);
  jpeg_trace("score %s %zu B -> %.2f %.0f ms", traced_part(closure), bytes.size(), score.ok() ? *score : -1.0,
             jpeg_trace_ms() - from);
  return score;
}

// Two regions that together cover the canvas still count as tiles.
bool jpeg_scores_whole(const MetricReference& r) {
  return r.regions.size() == 1 && r.regions[0] == MetricRegion{0, 0, r.canvas_width, r.canvas_height};
}

bool jpeg_costly_verdict(const JpegSearchClosure& closure) {
  // This matches the condition under which score_step_untraced uses the whole scorer, so the two
  // must change together.
  return closure.whole && !jpeg_scores_whole(closure.reference);
}

StopOr<Encoded> jpeg_candidate(const JpegSearchClosure& closure, int32_t quality, JpegChroma chroma,
                               JpegProfile profile) {
  auto bytes = jpeg_encode_step(closure, static_cast<float>(quality), chroma, profile);
  if (!bytes.ok()) return std::move(bytes).error();
  auto score = jpeg_score_step(closure, *bytes);
  if (!score.ok()) return std::move(score).error();
  // The bytes are moved only now, since scoring reads them by reference.
  return Encoded{std::move(*bytes), *score};
}

}  // namespace qm
