// A large picture's whole encodes: bands across a huge picture steer its quality, the search's
// ceiling (the lossless rewrite in hand, tightened once by the smaller rewrite) bounds what is
// encoded, and the bands' encodes foretell the whole picture's bytes against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "engine/image/jpeg/jpeg_settle.h"
#include "engine/image/jpeg/jpeg_transcode.h"

namespace qm {

// Makes the smaller lossless rewrite (searched scans, a few percent under the ceiling, the
// sequential rewrite's bytes where it is given) and gives its bytes, at most once; asked when a
// picture scored on tiles foretells its best-profile bytes at kSmallerCeilingShare of the ceiling
// or more (the search would then end over the share where the rewrite in searched scans is made
// anyway).
using SmallerCeiling = std::function<StopOr<size_t>()>;
inline constexpr double kSmallerCeilingShare = kSequentialScanGain;

// A search's ceiling: the bytes of a candidate already in hand that scores 100 (the source
// rewritten losslessly), none without one.
struct JpegCeiling {
  std::optional<size_t> bytes;
  const SmallerCeiling& smaller;
  bool asked = false;

  // With the whole picture's best-profile bytes foretold at kSmallerCeilingShare of the ceiling
  // or more, the smaller rewrite is made now, once, and its bytes are the ceiling from then on.
  StopOr<void> tighten(double foretold_bytes);
};

// A huge picture's quality steered by `across`, its bands (jpeg_bands), each encode in `best`
// profile scored against them whole, band of rows by band of rows: from `start` up while an
// encode misses the goal (by the gap over the slope seen; a step that gains next to nothing, or
// whose gain kept up to quality 100 falls short, ends it), down while one passes by more than a
// point (between the nearest miss and pass once there is one), at most five encodes, each
// counted as a probe. The lowest passing quality and the bytes of its encode of the bands; none
// when no encode passed.
struct JpegBandSteer {
  uint32_t quality;
  size_t bytes;
};
StopOr<std::optional<JpegBandSteer>> steer_jpeg_by_bands(const JpegSearchClosure& across,
                                                          ImageEncodeOptions& options, uint32_t start,
                                                          JpegChroma chroma, JpegProfile best);

// What the bands tell a picture scored on tiles before its whole encodes.
struct JpegWholeForecast {
  uint32_t quality = 0;            // of the whole picture's first best-profile encode
  bool steered_by_bands = false;   // a huge picture's quality, from its bands
  bool none = false;               // no encode of a huge picture's bands passed: no candidate
  std::optional<double> foretold;  // the whole picture's best-profile bytes
};

// A huge picture (`huge`) with bands is steered by them from `quality` (its sample released
// first). With a ceiling, the whole picture's best-profile bytes at the quality are foretold by
// its quick probe times the share the best profile takes of the quick probe on its bands (the
// tiles hold only its most detailed parts, where that share is larger), where that quick probe is
// at or over the ceiling or the bands steered; the foretelling may tighten the ceiling.
StopOr<JpegWholeForecast> jpeg_foretell_whole(const JpegSearchClosure& closure, ImageEncodeOptions& options,
                                              JpegBandScans& band_scans, std::optional<JpegSample>& sample,
                                              uint32_t quality, JpegChroma chroma, JpegProfile best, bool huge,
                                              JpegCeiling& ceiling);

// Whether a whole encode of a picture scored on tiles that misses steps up: only where the
// sample's quick probes (`line`) foretell a pass (a little under the passing line taken as
// passing) in fewer bytes than the ceiling and `limit`, the bands' encodes at the two qualities
// foretelling the bytes; else the lossless rewrite wins anyway. With fewer than two probes to
// foretell the passing quality, the bytes are foretold at the step's own quality (its bands'
// encode is the one the step's encode takes its scans from). A foretelling at
// kSmallerCeilingShare of the ceiling tightens it first.
JpegCanStepUp jpeg_band_step_up(const std::map<uint32_t, double>& line, ImageEncodeOptions& options,
                                JpegBandScans& band_scans, const JpegSearchClosure& closure, JpegChroma chroma,
                                JpegProfile best, size_t limit, JpegCeiling& ceiling);

}  // namespace qm
