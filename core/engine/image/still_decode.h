// Still pictures into pixels: any file the image-source layer opens, decoded (one frame) with its
// profile and orientation; the sRGB profile, and the output extension of each written format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "imagesource/image_source.h"
#include "imagesource/raster/rgba_image.h"
#include "model/item.h"
#include "quality/metric.h"

namespace qm {

struct DecodedStill {
  RgbaImage image;
  std::optional<std::string> icc;  // absent when the source has none or the pixels were converted
  uint16_t orientation = 1;        // 1 to 8; 0 when the frame has no properties at all
  bool converted = false;          // drawn into sRGB from CMYK or Lab
};

// Frame 0 when `first_frame`, else the primary frame. Never rotates. `hint` names the reader for
// bytes whose signature does not (a TIFF-shaped camera raw). Errors ("engine_failed"): the
// reader's or the decoder's words (a library's failure said about the file, its text the detail),
// check_dimensions' messages; "cancelled" when `cancel` answered true during the decode.
Expected<DecodedStill> decode_still(std::string_view bytes, bool first_frame,
                                    const CancelTest& cancel = {},
                                    std::optional<ImageType> hint = std::nullopt);

// The sRGB ICC profile (lcms2), made once; none when the library cannot make it.
const std::optional<std::string>& srgb_icc_profile();

// "jpg", "png", "gif", "webp", "avif", "heic"; the lower-case format name for others.
std::string format_extension(FileFormat format);

}  // namespace qm
