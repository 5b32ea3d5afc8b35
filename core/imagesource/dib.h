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

// Decodes the bitmap into RGBA. Uncompressed 1, 4, 8, 16, 24 and 32 bits per pixel and bit-field
// layouts are read; run-length and embedded JPEG/PNG compressions are refused.
Expected<DecodedFrame> decode_dib(std::string_view file, const DibLayout& layout,
                                  const SourceLimits& limits);

}  // namespace qm::imgsrc
