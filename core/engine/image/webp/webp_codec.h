// The libwebp glue of the image engine: the encoder configuration, still and animated encoders
// (the still one polled for cancellation through libwebp's progress hook), the decoders, and the
// metadata writer over libwebpmux. Every failure is "engine_failed".
#pragma once

#include <webp/encode.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/image/encode_options.h"
#include "engine/image/metadata/image_metadata.h"
#include "imagesource/raster/rgba_image.h"

namespace qm {

// libwebp's effort for the quality search's probes and for the encode it keeps.
inline constexpr int kWebpProbeMethod = 4, kWebpFinalMethod = 6;

struct WebPEncodeSettings {
  bool lossless = false;
  float value = 75.0f;  // lossy: quality 0 to 100; lossless: preset level 0 to 9
  int method = 4;       // lossy only: effort 0 to 6

  static WebPEncodeSettings lossy(float quality, int method) { return {false, quality, method}; }
  static WebPEncodeSettings lossless_level(int level) { return {true, float(level), 0}; }
};

Expected<WebPConfig> make_webp_config(const WebPEncodeSettings& settings);

// A picture holding the pixels (width × 4 bytes a row); the caller frees it with WebPPictureFree.
// Lossy encodes need `use_argb` too: a picture imported as YUV is converted without sharp YUV.
Expected<WebPPicture> encode_webp_picture(uint32_t width, uint32_t height, const uint8_t* rgba,
                                          bool use_argb);

// libwebp's progress callback: 1 to go on, 0 (abort) when the cancel test in the picture's user
// data answers true.
int webp_progress_hook(int percent, const WebPPicture* picture);

// "VP8_ENC_ERROR_USER_ABORT" and the rest.
std::string_view webp_encoding_error_name(int error);

// 16-bit pixels are narrowed first. A cancelled encode stops as cancelled.
StopOr<std::string> encode_webp_still(const RgbaImage& image, const WebPEncodeSettings& settings,
                                      const CancelTest& cancel);

// Frame delays below 10 ms are written as 10 ms; the cancel test is asked before each frame.
StopOr<std::string> encode_webp_animation(const Animation& animation,
                                          const WebPEncodeSettings& settings,
                                          const CancelTest& cancel);

// 8-bit RGBA, grey false.
Expected<RgbaImage> decode_webp(std::string_view bytes);

// Every frame a full canvas with its delay (timestamp differences). More than `max_bytes` of
// canvases fails with "this animation is too large to process".
Expected<Animation> decode_webp_animation(std::string_view bytes,
                                          uint64_t max_bytes = kMaxAnimationBytes);

// The file's ICCP, EXIF and XMP chunks replaced by the kept parts (a part not kept is removed).
Expected<std::string> set_webp_metadata(std::string_view bytes, const KeptMetadata& metadata);

}  // namespace qm
