// The one reader of picture files: the container's type, its frames, the properties of each frame
// and whether a frame carries an HDR gain map. Built over the codec libraries (libjpeg-turbo,
// libpng, giflib, libwebp, libavif, libheif, libtiff, libjxl, libraw) and small header readers of
// our own (BMP, ICO/CUR, ICNS, TGA, PSD, JPEG 2000). Making a source reads headers only; no
// pixels are decoded. Sources are immutable and may be read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/size_caps.h"

namespace qm {

enum class ImageType : uint8_t {
  jpeg, png, gif, webp, avif, heic, tiff, bmp, jxl, raw, psd, ico, cur, icns, tga, jpeg2000,
};

// The type identifier the core compares against ("public.jpeg", "com.microsoft.ico",
// "com.apple.icns", "com.truevision.tga-image", "public.jpeg-2000", ...).
std::string_view image_type_identifier(ImageType type);

// Facts of one frame. Missing values take the defaults below.
struct FrameProperties {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t depth = 8;        // bits per sample
  uint16_t orientation = 1;  // EXIF orientation, 1 to 8
  bool has_alpha = false;
  bool is_float = false;
  std::optional<std::string> color_model;   // "RGB", "Gray", "CMYK" or "Lab"

  bool operator==(const FrameProperties&) const = default;
};

// Gain-map data attached to a frame: Apple's HDR gain map or an ISO 21496-1 gain map.
enum class GainMapKind : uint8_t { none, apple_hdr, iso };

// Caps applied by every reader and decoder before it allocates.
struct SourceLimits {
  uint64_t max_pixels = kMaxImagePixels;  // per frame
  uint32_t max_frames = 100'000;      // frames listed per source; more fail the source
  uint64_t max_memory = kMaxDecodeBytes;
  // Polled by decoders between rows and frames; true stops the decode with "cancelled".
  std::function<bool()> cancelled;
  // When not 0, a decoder that can scale while decoding (JPEG) may answer a smaller frame whose
  // long side is still at least this many pixels.
  uint32_t reduce_to = 0;
};

// What the readers learned about one frame.
struct FrameInfo {
  std::optional<FrameProperties> properties;  // none when the frame has no readable properties
  GainMapKind gain_map = GainMapKind::none;
};

// What the readers learned about a whole file.
struct SourceInfo {
  ImageType type = ImageType::jpeg;
  size_t primary = 0;  // the container's primary frame
  std::vector<FrameInfo> frames;
};

class ImageSource {
 public:
  ImageSource(std::shared_ptr<const std::string> bytes, SourceInfo info)
      : bytes_(std::move(bytes)), info_(std::move(info)) {}

  ImageType type() const { return info_.type; }
  std::string_view type_identifier() const { return image_type_identifier(info_.type); }
  size_t frame_count() const { return info_.frames.size(); }
  // The container's own primary frame (see pick_primary_frame for the one to show).
  size_t primary_index() const { return info_.primary; }
  // Properties of frame `index`; none past the last frame or when the frame has none.
  const std::optional<FrameProperties>& properties(size_t index) const;
  GainMapKind gain_map(size_t index) const;
  std::string_view bytes() const { return *bytes_; }
  const SourceInfo& info() const { return info_; }

 private:
  std::shared_ptr<const std::string> bytes_;
  SourceInfo info_;
};

// The pixels of one frame: RGBA with straight alpha, rows from the top in the file's stored order
// (the orientation is reported, never applied), 8-bit or 16-bit samples (16-bit in the machine's
// byte order, full range). A frame without alpha carries full alpha.
struct DecodedFrame {
  uint32_t width = 0;
  uint32_t height = 0;
  bool sixteen_bit = false;
  std::vector<uint8_t> pixels8;    // width × height × 4 samples when !sixteen_bit
  std::vector<uint16_t> pixels16;  // width × height × 4 samples when sixteen_bit
  bool grey = false;               // the source held only grey samples
  std::optional<std::string> icc;  // the ICC profile of the samples' colour space
  uint16_t orientation = 1;        // from the frame's properties
};

// Opens the bytes as a picture. `hint` is tried first (the probe passes the format it sniffed, so
// a camera raw file on a TIFF layout is read as raw). None when no reader takes the bytes or the
// file holds no frame.
std::optional<ImageSource> image_source_from_bytes(std::string bytes,
                                                   std::optional<ImageType> hint = std::nullopt,
                                                   const SourceLimits& limits = {});

// Like image_source_from_bytes, with the reader's error ("tiff: ...") instead of none.
Expected<ImageSource> open_image_source(std::string bytes, std::optional<ImageType> hint = std::nullopt,
                                        const SourceLimits& limits = {});

// The frame to show: the primary frame, except that for icon files (ICNS, ICO, CUR) with more than
// one image it is the image of the largest pixel area (ties keep the earlier choice).
size_t pick_primary_frame(const ImageSource& source);

// Properties of frame `index`; none when the frame has none.
std::optional<FrameProperties> image_source_pixel_size(const ImageSource& source, size_t index);

// Decodes frame `index` (composited onto the canvas for animations). The pixel and memory caps of
// `limits` are checked before any pixel buffer is allocated. Errors: "unsupported" (no decoder
// for the type, a cap exceeded, or an index past the last frame), "engine_failed" (the codec
// refused the data; the message starts with the type, e.g. "png: ..."), "cancelled" (the
// limits' cancel test answered true).
Expected<DecodedFrame> decode_frame(const ImageSource& source, size_t index,
                                    const SourceLimits& limits = {});

}  // namespace qm
