// Writes Windows bitmaps from decoded samples: 24 bits per pixel when every pixel is opaque,
// else 32 bits with an alpha mask (BITMAPV4HEADER bit fields). An ICC profile in the frame is
// embedded through a BITMAPV5HEADER.
#pragma once

#include <string>

#include "base/error.h"
#include "imagesource/image_source.h"

namespace qm::imgsrc {

// The frame's 8- or 16-bit RGBA samples (16-bit narrowed to 8), rows bottom-up as readers
// expect. Errors ("engine_failed"): "bmp: image has no pixels", "bmp: image too large to write"
// (the file would pass 4 GiB, the format's limit).
Expected<std::string> encode_bmp(const DecodedFrame& frame);

}  // namespace qm::imgsrc
