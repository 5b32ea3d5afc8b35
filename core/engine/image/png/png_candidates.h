// The PNG candidates: lossless re-encodes of pixels, the lossy palette candidates (pngquant when
// the job has it, our palette quantiser otherwise or in addition) and the finisher that gives a
// chosen palette candidate its metadata and a last lossless optimisation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/image/encode_options.h"
#include "engine/image/metadata/image_metadata.h"
#include "engine/image/png/optimiser/png_optimiser.h"
#include "engine/image/quality_search.h"
#include "quality/metric.h"

namespace qm {

// round(4 × 2^(6q/100)) for q clamped to 0..100, then clamped to 2..256: q 0 → 4, 50 → 32,
// 75 → 91, 100 → 256.
int palette_colours(double quality);

// The metric's `regions` of `image` one below the other (8-bit, padded with transparent black
// to the widest): what pngquant's search sees of a large picture.
RgbaImage palette_sample(const RgbaImage& image, const std::vector<MetricRegion>& regions);

// Reports an optimiser run's share as search progress of the job (none without a job).
OptimiserProgress optimiser_progress(const ImageEncodeOptions& options);

// The chosen palette bytes with the kept metadata, the source's text chunks (keep and a source)
// and the standard optimisation.
StopOr<std::string> finish_png_candidate(const ImageEncodeOptions& options, const KeptMetadata& kept,
                                         bool keep, std::optional<std::string_view> source,
                                         std::string bytes);

// encode_png, the kept metadata, the source's text chunks (keep and a source), the optimiser in
// `mode`; score 100, no quality.
StopOr<Candidate> encode_png_pixels(ImageEncodeOptions& options, const RgbaImage& image,
                                    const KeptMetadata& kept,
                                    std::optional<std::string_view> source, bool keep,
                                    PngOptimiserMode mode);

// None for the Lossless goal or 16-bit pixels. pngquant runs only with a job context and when
// the locator finds it; its input is "pq-in.png" in the job's scratch folder. A picture scored
// on tiles under a Score goal searches on palette_sample ("pq-sample.png"), then quantises the
// whole once or twice, unless the sample's bytes a pixel put the whole at `to_beat` (the size of
// the smallest lossless candidate) or more; our quantiser then does not run.
StopOr<std::vector<Candidate>> quantized_png_candidates(ImageEncodeOptions& options,
                                                        const RgbaImage& image,
                                                        const KeptMetadata& kept,
                                                        std::optional<std::string_view> source,
                                                        bool keep, std::optional<uint64_t> to_beat = {});

// A downscaled palette PNG drawn in its source's own palette (each pixel's nearest entry),
// scored against `image`, with the kept metadata and the standard optimisation. None when the
// source has no palette or the pixels are 16-bit.
StopOr<std::optional<Candidate>> source_palette_candidate(ImageEncodeOptions& options, const RgbaImage& image,
                                                          const KeptMetadata& kept, std::string_view source,
                                                          bool keep);

// `to` with the candidates of `from` moved to its end, in order.
void append_candidates(std::vector<Candidate>& to, std::vector<Candidate> from);

}  // namespace qm
