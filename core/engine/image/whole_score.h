// The score a search's chosen candidate is judged by: SSIMULACRA2 over the whole picture, where
// the probes of a large picture are scored on its tiles only. Large pictures are measured in
// bands of whole rows whose statistics add up to the picture's, so the planes never cover the
// whole canvas at once; the source's side of the bands is kept between verdicts while it fits.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <string_view>

#include "engine/image/encode_options.h"
#include "engine/image/image_codecs.h"
#include "imagesource/raster/rgba_image.h"
#include "quality/metric.h"

namespace qm {

// Rows per band: a multiple of 32 (five halvings keep every band's rows aligned with the
// picture's) holding at most about this many pixels. A band's edges blur as the picture's do
// not, so a picture of more than one band scores up to a few points away from its whole: bands
// are kept few and tall, one up to this size.
inline constexpr uint64_t kWholeBandPixels = 16'000'000;
// The prepared bands are kept from one verdict to the next up to this many source pixels
// (about 48 bytes each; twice that for a translucent source).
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

  // The band rows of a picture `height` rows high and `width` wide: each band's first row.
  static std::vector<uint32_t> band_starts(uint32_t width, uint32_t height);

 private:
  struct Band {
    uint32_t top = 0, height = 0;
    std::optional<Ssimulacra2Source> plain, over_black, over_white;
  };
  const RgbaImage& source_;
  bool has_alpha_ = false;
  bool keep_ = false;
  std::vector<Band> bands_;
  const MetricReference* prepared_ = nullptr;
  std::optional<MetricReference> whole_;  // pictures of one band: the metric's own reference
  Ssimulacra2Workspace work_;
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
