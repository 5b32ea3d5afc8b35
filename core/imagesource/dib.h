// Decoding of device-independent bitmaps: the pixel part of BMP files and of ICO/CUR images.
#pragma once

#include <string_view>

#include "imagesource/codec.h"

namespace qm::imgsrc {

struct DibLayout {
  uint64_t header;          // offset of the DIB header (BITMAPINFOHEADER or a later version)
  uint64_t pixels;          // offset of the pixel rows
  bool icon = false;        // icon image: height counts XOR and AND masks, AND mask follows
};

// Decodes the bitmap into RGBA. Uncompressed 1, 4, 8, 16, 24 and 32 bits per pixel, bit-field
// layouts and run-length 4 and 8 bits per pixel are read; embedded JPEG/PNG compressions are
// refused.
Expected<DecodedFrame> decode_dib(std::string_view file, const DibLayout& layout,
                                  const SourceLimits& limits);

}  // namespace qm::imgsrc
