// AVIF through libavif with libaom: the encoder with its pixel-format, depth, range, matrix,
// metadata and tuning rules, the decoder of a file's first image, the decoder of a whole image
// sequence, and result-code texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/image/encode_options.h"
#include "engine/image/metadata/image_metadata.h"
#include "imagesource/raster/rgba_image.h"

struct avifImage;

namespace qm {

// A lossy encode's other libaom tools, each shifting the score a quantiser gives by a fraction of
// a step: chroma delta q (chroma a little coarser), quantisation matrices at level 12.
enum class AvifVariant : uint8_t { plain, chroma_delta_q, matrices };

struct AvifSettings {
  uint32_t quality = 0;  // 0 to 100; 100 (or more) is lossless
  uint32_t speed = 6;    // libaom speed
  bool graphics = false;    // judged graphics
  bool high_depth = false;  // 16-bit samples: a 10-bit AVIF from 16-bit RGB
  bool subsampled = false;  // lossy colour at 4:2:0 instead of 4:4:4
  // libaom's screen-content tools (palette, intra block copy), for drawn pictures: lossy ones at
  // speed 6 take half the bytes or less at the same score.
  bool screen_content = false;
  AvifVariant variant = AvifVariant::plain;  // lossy only
};

// Whether lossy encodes still ask libaom for the tune "iq". Starts set; the first lossy encode
// that fails with "iq" clears it for good and "ssim" is used from then on. Shared by every job
// without a lock: a race costs at most one more failed "iq" attempt.
struct AvifTuning {
  std::atomic<bool> try_iq{true};
};
// The process's flag.
AvifTuning& avif_tuning();

// The colour primaries and transfer of an nclx colour box (their CICP numbers).
struct AvifColour {
  uint16_t primaries = 1;  // BT.709
  uint16_t transfer = 13;  // sRGB
  bool operator==(const AvifColour&) const = default;
};

// How an AVIF is shown: its rotation and mirror boxes, and a colour other than sRGB. The stored
// pixels that libavif decodes are neither turned nor converted, so an AVIF re-encoded from them
// carries its source's boxes and colour.
struct AvifTransform {
  std::optional<uint8_t> rotation;  // irot angle, × 90° anticlockwise
  std::optional<uint8_t> mirror;    // imir mode
  std::optional<AvifColour> colour;  // none: sRGB, or unspecified
  bool operator==(const AvifTransform&) const = default;
};
// None when libavif cannot parse the bytes or they hold neither box nor a colour other than sRGB
// (primaries 1, transfer 13) or unspecified (2, 2).
std::optional<AvifTransform> avif_transform(std::string_view bytes);

// libaom's quantiser (0 to 63, 0 lossless) for a lossy quality; neighbouring qualities can share
// one, and then make the same file.
uint32_t avif_quantizer(uint32_t quality);

// Every pixel has R = G = B (alpha aside): lossy encodes are then YUV 4:0:0.
bool every_pixel_grey(const RgbaImage& image);

// libavif's text for a result code, else "avif error {code}".
std::string avif_result_text(int result);

// The colour box says sRGB (primaries 1, transfer 13) unless an ICC profile is written (then
// unspecified, 2 and 2) or `transform` names another colour; its matrix is 6 (BT.601) for lossy
// encodes and 0 (identity) for lossless ones, the conversion done.
// Errors ("engine_failed"): "libavif: out of memory", "libavif RGB→YUV: {}", and those of
// run_avif_encoder. `transform`, when given, replaces what the EXIF orientation would set.
Expected<std::string> encode_avif(const RgbaImage& image, const AvifSettings& settings,
                                  const KeptMetadata& metadata, AvifTuning& tuning = avif_tuning(),
                                  const AvifTransform* transform = nullptr);

// One libavif encode of a prepared image; lossless means quality > 99. The tune is set on lossy
// encodes only, the screen-content tools when asked, the variant's tools on lossy encodes.
// Errors: "libavif: encoder", "libavif encode: {}".
Expected<std::string> run_avif_encoder(const avifImage* image, int32_t quality, int32_t speed,
                                       bool lossless, std::string_view tune,
                                       bool screen_content = false,
                                       AvifVariant variant = AvifVariant::plain);

// The first image only. Bits8 up to 8 bits, else Bits16; grey for YUV 4:0:0. Errors:
// "libavif: decoder", "libavif: {}", "libavif parse: {}", "libavif decode: {}", "libavif
// YUV→RGB: {}" and those of check_dimensions.
Expected<RgbaImage> decode_avif(std::string_view bytes);

// The number of images libavif finds in the file; none when it cannot parse it.
std::optional<uint32_t> avif_image_count(std::string_view bytes);

// Every image of an AVIF sequence as 8-bit canvases, each shown for its own duration (100 ms when
// it has none), loop count 0. None when libavif cannot parse the bytes or finds at most one image.
// Errors: "libavif decode: {}", "libavif YUV→RGB: {}", "frames of different sizes", "this
// animation is too large to process" (all canvases beyond 1 GiB), check_dimensions'.
StopOr<std::optional<Animation>> decode_avif_sequence(std::string_view bytes);
// The same with its own ceiling on the canvases' bytes; `cancel` is asked before each frame.
StopOr<std::optional<Animation>> decode_avif_sequence_within(std::string_view bytes,
                                                             uint64_t max_canvas_bytes,
                                                             const CancelTest& cancel = {});

}  // namespace qm
