// The format-specific parts the image engine's roads call: same-format drivers, animation
// decoders and the animated WebP encoder, the SVG rasteriser, and the still conversion's encoder
// branch and fallback per written format. Tests hand the engine tables of their own.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/image/encode_options.h"
#include "engine/image/metadata/image_metadata.h"
#include "imagesource/raster/rgba_image.h"
#include "model/item.h"
#include "model/plan.h"

namespace qm {

// What a driver, the animated road and the still conversion hand back.
struct ImageDriverResult {
  std::string bytes;
  std::vector<Note> notes;
  std::optional<std::string> extension;  // only when the written format differs from the plan's
  double score = 100.0;
  FileFormat format = FileFormat::unknown;
};

// options, the source file's bytes.
using ImageDriver = std::function<StopOr<ImageDriverResult>(ImageEncodeOptions&, std::string_view)>;
// The frames of an animation; none when the bytes hold at most one image.
using AnimationDecoder = std::function<StopOr<std::optional<Animation>>(std::string_view)>;
// options, frames, lossless allowed, metadata → candidates.
using AnimatedWebpEncoder = std::function<StopOr<std::vector<Candidate>>(
    ImageEncodeOptions&, const Animation&, bool, const KeptMetadata&)>;
// SVG bytes, the maximum edge and the cancel test → the rendered, already fitted pixels.
using SvgRasterizer =
    std::function<StopOr<RgbaImage>(std::string_view, std::optional<uint32_t>, const CancelTest&)>;

// Inputs of a still-conversion branch.
struct StillInput {
  const RgbaImage& image;        // upright and fitted
  const KeptMetadata& kept;      // what the encoder writes
  std::string_view source;       // the source file's bytes
  FileFormat source_format;
};
// The candidates of one written format (a search, lossless encodes, ...).
using StillBranch = std::function<StopOr<std::vector<Candidate>>(ImageEncodeOptions&, const StillInput&)>;
// The highest-quality encode and its score, made when nothing else passed.
using StillFallback = std::function<StopOr<Candidate>(ImageEncodeOptions&, const StillInput&)>;

struct ImageCodecs {
  std::map<FileFormat, ImageDriver> drivers;  // same source and target format
  AnimationDecoder decode_gif;
  AnimationDecoder decode_image_sequence;
  AnimatedWebpEncoder animated_webp;
  SvgRasterizer rasterize_svg;
  std::map<FileFormat, StillBranch> still;       // by written format
  std::map<FileFormat, StillFallback> fallback;  // by written format
};

// The parts built into this program.
const ImageCodecs& built_in_image_codecs();

}  // namespace qm
