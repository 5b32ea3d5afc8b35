// Pictures the web view can show: web formats within the size cap are served as they are;
// everything else is decoded by the image-source layer, turned upright, converted to sRGB,
// fitted and written as PNG, or JPEG when large and opaque. Conversions of files are cached by
// file key in the display cache.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fs/allowed_roots.h"
#include "imagesource/raster/rgba_image.h"
#include "model/item.h"
#include "preview/picture.h"
#include "preview/picture_state.h"

namespace qm {

inline constexpr std::size_t kDisplayMeasureHead = 262'144;
inline constexpr std::uint32_t kDisplayMaxSide = 16'384;
inline constexpr std::uint64_t kDisplayJpegPixels = 24'000'000;
inline constexpr int kDisplayJpegQuality = 92;

struct DisplayLimits {
  std::uint32_t max_side = kDisplayMaxSide;          // longest side of a converted picture
  std::uint64_t jpeg_pixels = kDisplayJpegPixels;    // opaque and larger than this: JPEG
};

// The MIME type (preview_mime_type) of a format the web view decodes itself (jpeg, png, gif,
// webp, avif, bmp, svg); none for every other format, HEIC and TIFF included.
std::optional<std::string> served_unchanged_mime(FileFormat format);

// Decoded, upright sRGB pixels of a picture file's primary frame, fitted within `max_edge`.
// `reduce` lets the decoder scale while decoding. Errors: those of the image-source layer.
struct DisplayPixels {
  RgbaImage image;
  bool opaque = true;  // the frame has no alpha channel
};
Expected<DisplayPixels> display_pixels(std::string bytes, std::uint32_t max_edge, bool reduce);

// Opaque pixels of more than `jpeg_above` pixels as JPEG at `jpeg_quality`, all others as PNG
// (with alpha when not opaque); a Picture without bytes when the encode fails.
Picture encode_pixels_picture(const DisplayPixels& pixels, int jpeg_quality,
                              std::uint64_t jpeg_above = 0);

// The conversion of a picture file's bytes; a Picture without bytes when it cannot be made.
Picture display_picture_from_bytes(std::string bytes, const DisplayLimits& limits = {});

// The conversion of an allowed file; never fails (no bytes when it cannot be made).
Picture encode_display_picture(const AllowedRoots& roots, const std::filesystem::path& path);

// A picture the web view can show of the file at `path` recorded as `format`. Errors: the path
// check's, "io" of the guarded calls.
Expected<Picture> render_display_picture(PictureState& pictures, const AllowedRoots& roots,
                                         std::string_view path, FileFormat format);

}  // namespace qm
