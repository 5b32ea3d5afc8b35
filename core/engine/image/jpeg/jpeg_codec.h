// JPEG encoding and decoding through mozjpeg: a progressive, Huffman- and scan-optimised encoder
// with trellis quantisation of RGBA or grey pixels with the kept metadata's markers, the decoder
// to 8-bit RGBA, and the frame header reader. Failures are "engine_failed" with libjpeg's text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/image/metadata/image_metadata.h"
#include "imagesource/raster/rgba_image.h"
#include "quality/metric.h"

namespace qm {

struct JpegHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  bool cmyk = false;  // the JPEG colour space is CMYK or YCCK
  bool grey = false;
};

// `quality` is truncated toward zero; full chroma gives 4:4:4, else 4:2:0. A grey image is
// written with one component (its red samples); alpha is ignored. mozjpeg's default profile:
// progressive with optimised scans and Huffman tables, trellis quantisation and its own
// quantisation tables; or (`progressive` false) sequential with the standard tables and no
// trellis, which is much quicker to write and to show. `cancel`, asked every few rows, ends the
// work with "cancelled" (here and in the decoders below).
Expected<std::string> encode_jpeg(const RgbaImage& image, bool full_chroma,
                                  const KeptMetadata& kept, float quality,
                                  bool progressive = true, const CancelTest& cancel = {});

// Bits8 RGBA; grey when the file is greyscale. Sizes are checked with check_dimensions.
Expected<RgbaImage> decode_jpeg(std::string_view bytes, const CancelTest& cancel = {});

// Only the pixels inside each region, decoded row by row through one row buffer, in the order of
// `regions`: the metric's tiles of a large candidate without its whole canvas. Empty when the
// file's size is not canvas_width × canvas_height. Errors as decode_jpeg's.
Expected<std::vector<RgbaImage>> decode_jpeg_regions(std::string_view bytes,
                                                     const std::vector<MetricRegion>& regions,
                                                     uint32_t canvas_width, uint32_t canvas_height,
                                                     const CancelTest& cancel = {});

Expected<JpegHeader> read_jpeg_header(std::string_view bytes);

}  // namespace qm
