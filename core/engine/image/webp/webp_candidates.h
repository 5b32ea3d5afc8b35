// The still WebP candidates: the search's candidate function, the lossless candidate of a
// resized picture, and the score of any WebP output against its source.
#pragma once

#include <string_view>

#include "engine/image/encode_options.h"
#include "engine/image/metadata/image_metadata.h"
#include "engine/image/quality_search.h"
#include "quality/metric.h"

namespace qm {

// What the still candidate function works on.
struct StillWebpSearchData {
  const RgbaImage& image;
  ImageEncodeOptions& options;
  const MetricReference& reference;
  const KeptMetadata& metadata;
};

// Lossy at `quality`, method 6 when final else 4; scored, then given the metadata.
StopOr<Encoded> webp_candidate(const StillWebpSearchData& data, uint32_t quality, bool final);

// Lossless at `level` with the metadata (after a cancel test); 100 for 8-bit pixels, else
// scored; no quality.
StopOr<Candidate> webp_lossless_encode(ImageEncodeOptions& options, const RgbaImage& image,
                                       const KeptMetadata& metadata, int level);

// Lossless level 6 with the metadata; 100 for 8-bit pixels, else scored; counted; quality 100.
StopOr<Candidate> webp_lossless_candidate(ImageEncodeOptions& options, const RgbaImage& image,
                                          const KeptMetadata& metadata);

// After one cancel test: decode the WebP bytes and compare them with the reference.
StopOr<double> score_webp_output(const ImageEncodeOptions& options,
                                 const MetricReference& reference, std::string_view bytes);

// The still search: lo 0 (Bytes) or 20, hi 98, start 75, a final re-encode; for a Score goal
// then the qualities below at method 6 while they pass smaller. None for Lossless.
StopOr<std::optional<Candidate>> search_webp_still(ImageEncodeOptions& options,
                                                   const RgbaImage& image,
                                                   const KeptMetadata& metadata);

}  // namespace qm
