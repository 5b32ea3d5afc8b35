// The steps of the JPEG quality search: what every probe of one search shares, one encode, one
// score, and the quality range the searches walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "engine/image/encode_options.h"
#include "engine/image/jpeg/jpeg_codec.h"
#include "engine/image/jpeg/jpeg_sample.h"
#include "engine/image/metadata/image_metadata.h"
#include "engine/image/quality_search.h"
#include "engine/image/whole_score.h"

namespace qm {

// The qualities a search walks: a Score search from kJpegLow, a Bytes one from kJpegLowBytes,
// both from kJpegStart. A Score search may go up to kJpegHighScore: with mozjpeg's tables a
// grainy photo can need 96 to 99 to keep its grain at the target, still smaller than its source.
inline constexpr uint32_t kJpegLow = 40, kJpegLowBytes = 5, kJpegHigh = 95, kJpegStart = 78;
inline constexpr uint32_t kJpegHighScore = 100;

// Pixels past which the standard tables get no try (its size search alone encodes the whole
// picture about eight times, for a few percent at best) and a Score search probes the picture's
// sample (jpeg_sample.h), encoding the whole picture only at the chosen quality. Cameras' photos
// stay below it.
inline constexpr uint64_t kStandardTryPixels = 64'000'000;

// Bands across a picture (jpeg_bands) and the progressions mozjpeg's scan search chose for their
// encodes, by quality, DC quality, chroma and profile. The picture's own progressive encodes
// are written in the bands' choice at the same settings, in about two thirds of the time, the
// bands' encode included: on 30 wallpaper photos of 4 to 15 MP at qualities 80, 86 and 92, most
// came out the size of the picture's own search, the rest from 5 % smaller to 0.5 % larger.
struct JpegBandScans {
  explicit JpegBandScans(const RgbaImage& image8) : bands(jpeg_bands(image8)) {}
  std::optional<RgbaImage> bands;
  using Settings = std::tuple<int, int, JpegChroma, JpegProfile>;
  std::map<Settings, std::vector<JpegScan>> chosen;
  std::map<Settings, size_t> bytes;  // the bands' encodes' bytes
};

// What every probe of one search shares.
struct JpegSearchClosure {
  const RgbaImage& image8;  // the 8-bit copy that is encoded
  const KeptMetadata& kept;
  const ImageEncodeOptions& options;
  const MetricReference& reference;
  // When set, encodes are scored against the whole picture (the verdict) instead of the
  // reference's tiles.
  WholeScorer* whole = nullptr;
  // When set, the whole picture's decodes reuse this buffer.
  RgbaImage* decoded = nullptr;
  // When set, the decodes of the reference's tiles reuse these buffers.
  std::vector<RgbaImage>* parts = nullptr;
  // When set, progressive encodes are written in a fixed progression (encode_jpeg's
  // `fixed_scans`): the scores of the searched scans, up to a few percent more bytes.
  bool fixed_scans = false;
  // When set (on the picture's closure, or its bands'), progressive encodes with searched scans
  // take the bands' progression at the same settings, the bands encoded first when it is not
  // known; the bands' own such encodes record theirs.
  JpegBandScans* band_scans = nullptr;
};

// One probe: encode, ask the cancel test, decode and score.
StopOr<Encoded> jpeg_candidate(const JpegSearchClosure& closure, int32_t quality, JpegChroma chroma,
                               JpegProfile profile = JpegProfile::best);

// A codec's answer as a search step's: "cancelled" stops, other errors fail.
template <typename T>
StopOr<T> jpeg_step(Expected<T> made) {
  if (made.ok()) return std::move(*made);
  if (made.error().code == ErrorCode::cancelled) return Stop::cancel();
  return Stop::fail(std::move(made).error());
}

// The image itself when its samples are 8-bit (a copy would double the largest buffer), else an
// 8-bit copy held in `copy`.
const RgbaImage& jpeg_eight_bit(const RgbaImage& image, std::optional<RgbaImage>& copy);

// One encode as a search step; with `dc`, at that quality's DC steps (encode_jpeg's
// `dc_quality`). Progressive encodes with searched scans go through the closure's band scans.
StopOr<std::string> jpeg_encode_step(const JpegSearchClosure& closure, float quality, JpegChroma chroma,
                                     JpegProfile profile, int dc = 0);

// Ask the cancel test, decode, compare.
StopOr<double> jpeg_score_step(const JpegSearchClosure& closure, const std::string& bytes);

// Whether the reference scores its whole canvas (not tiles of it).
bool jpeg_scores_whole(const MetricReference& reference);

// True when the closure's scores come from the whole picture while its probes saw tiles: each
// score then costs a whole decode and comparison, so settling and landing stop sooner.
bool jpeg_costly_verdict(const JpegSearchClosure& closure);

}  // namespace qm
