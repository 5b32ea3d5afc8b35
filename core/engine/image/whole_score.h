// The score a search's chosen candidate is judged by: SSIMULACRA2 over the whole picture, where
// the probes of a large picture are scored on its tiles only. The source's whole-canvas planes are
// kept between verdicts while they fit; past that the picture is scored band by band.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/image/encode_options.h"
#include "engine/image/image_codecs.h"
#include "imagesource/raster/rgba_image.h"
#include "quality/metric.h"

namespace qm {

// The whole-canvas planes are kept from one verdict to the next up to this many source pixels
// (about 28 bytes each above 4 MP, and 16 of scratch; twice that for a translucent source). A
// larger picture is scored in bands of rows for each verdict, in memory bounded by a band.
inline constexpr uint64_t kWholeKeepPixels = 16'000'000;

class WholeScorer {
 public:
  // `source` (and `prepared`, a reference of it already made, when given) must outlive the
  // scorer; a picture the metric scores whole uses `prepared` rather than making its own.
  explicit WholeScorer(const RgbaImage& source, const MetricReference* prepared = nullptr);
  WholeScorer(const WholeScorer&) = delete;
  WholeScorer& operator=(const WholeScorer&) = delete;

  // The score of `candidate` against the whole source (0 for another size), none when the
  // cancel test answered true.
  std::optional<double> score(const RgbaImage& candidate, const CancelTest& cancel);

 private:
  const RgbaImage& source_;
  bool keep_ = false;
  bool translucent_ = false;
  const MetricReference* prepared_ = nullptr;
  std::optional<MetricReference> whole_;
};

// The whole picture's score of `written` (a still decoded with decode_still) against `source`,
// for a path whose search scored tiles; none when the picture is scored whole anyway, or the
// decoded output is not of the source's size (the path's own score then stands).
StopOr<std::optional<double>> whole_picture_score(const ImageEncodeOptions& options,
                                                  const RgbaImage& source, std::string_view written);

// A same-format driver's lossy output of a large picture (WebP, PNG, AVIF, TIFF; their searches
// score tiles) gets the whole picture's score: `input` decoded and fitted as the driver fits it.
StopOr<bool> rescore_driver_result(const ImageEncodeOptions& options, FileFormat source,
                                   std::string_view input, ImageDriverResult& result);

}  // namespace qm
