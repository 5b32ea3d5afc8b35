// AVIF stays AVIF: the source copy when the policy allows it, a quality search over libavif
// encodes scored against the decoded source, and the lossless encode when a downscaled image
// finds nothing good enough. The still conversion to AVIF uses the same candidates.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "engine/image/avif/avif_codec.h"
#include "engine/image/image_codecs.h"
#include "engine/image/quality_search.h"
#include "quality/metric.h"

namespace qm {

struct AvifTuning;
struct AvifTransform;

// What every probe of one search shares.
struct AvifSearchClosure {
  const RgbaImage& image;
  bool graphics = false;
  bool high_depth = false;
  const KeptMetadata& kept;
  const ImageEncodeOptions& options;
  const MetricReference& reference;
  AvifTuning& tuning;
  const AvifTransform* transform;  // the source's boxes (the driver), or none
  bool subsampled = false;         // colour at 4:2:0
  bool screen_content = false;     // encodes use the screen-content tools
  AvifVariant variant = AvifVariant::plain;  // lossy encodes' other tools
  bool slower = false;                       // final lossy encodes one speed slower
};

// Whether most 16 × 16 blocks (up to about 4,000 of them, evenly spread) hold at most 8
// colours, as a drawing's flat fills and hard edges do: there lossy encodes with the
// screen-content tools (palette) take half the bytes; on grain or dither they take 6 times the
// encoder's time to save a few per cent.
bool few_colours_per_block(const RgbaImage& image);

// One probe: encode at `quality` (when final speed 6, or 5 for a lossy one with the
// screen-content tools, one less for a lossy one when `slower`; else 8), ask the cancel test,
// decode and score.
StopOr<Encoded> avif_candidate(const AvifSearchClosure& closure, uint32_t quality, bool final);

// Score: the search's winner settled at the final speed, and the other chroma at its quality
// (none for grey pictures); each, when it lands more than a point over the target, tries the
// next coarser quantiser with the other variants, then settles again one speed slower from
// there, and keeps one that passes in fewer bytes. Bytes: the search's winner, if any. Lossless: one scored quality-100
// encode. A picture judged graphics, or `few_colours` (a lossless source drawn with few colours),
// adds to the Score and Bytes candidates the scored lossless encode, which like the Lossless
// goal's uses libaom's screen-content tools; its lossy encodes use them too when most of its
// blocks hold few colours (flat fills, hard edges).
StopOr<std::vector<Candidate>> avif_candidates(ImageEncodeOptions& options, const RgbaImage& image,
                                               const KeptMetadata& kept,
                                               const AvifTransform* transform = nullptr,
                                               bool few_colours = false);

// Quality 100, speed 6, full chroma, scored against a reference of its own; uncounted.
StopOr<Candidate> avif_q100_scored(ImageEncodeOptions& options, const RgbaImage& image,
                                   const KeptMetadata& kept, const AvifTransform* transform = nullptr);
// The same, counted as a probe (the driver's fallback for downscaled images).
StopOr<Candidate> avif_lossless_candidate(ImageEncodeOptions& options, const RgbaImage& image,
                                          const KeptMetadata& kept,
                                          const AvifTransform* transform = nullptr);

// A source that libavif cannot read, or that holds an image sequence, comes back unchanged with
// score 100. Every encode carries the source's rotation and mirror boxes.
StopOr<ImageDriverResult> compress_avif(ImageEncodeOptions& options, std::string_view bytes);

// The driver over another candidate maker (avif_candidates in compress_avif).
using AvifCandidateMaker = std::function<StopOr<std::vector<Candidate>>(
    ImageEncodeOptions&, const RgbaImage&, const KeptMetadata&, const AvifTransform*)>;
StopOr<ImageDriverResult> compress_avif_with(ImageEncodeOptions& options, std::string_view bytes,
                                             const AvifCandidateMaker& make_candidates);

}  // namespace qm
