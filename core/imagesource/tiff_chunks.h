// The image data of a TIFF's first directory as decompressed strips or tiles (samples at their
// stored depth, in the machine's byte order), and the same data compressed again by libtiff.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm::imgsrc {

struct TiffChunkLayout {
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t bits = 8;
  uint16_t samples = 1;
  uint16_t planar = 1;
  uint16_t photometric = 1;
  uint16_t sample_format = 1;
  uint16_t compression = 1;  // of the file read; ignored when compressing
  bool tiled = false;
  uint32_t rows_per_strip = 0;
  uint32_t tile_width = 0;
  uint32_t tile_length = 0;
  std::vector<uint16_t> extra_samples;
  uint16_t ycbcr_sub[2] = {2, 2};

  bool operator==(const TiffChunkLayout& o) const = default;
};

struct TiffChunks {
  TiffChunkLayout layout;
  std::vector<std::string> data;  // decompressed, one per strip or tile
};

// Directory 0. Errors ("unsupported" "tiff: {}") when libtiff refuses the file or a chunk, or
// the chunks would take more than `max_memory` bytes.
Expected<TiffChunks> read_tiff_chunks(std::string_view file, uint64_t max_memory);

// The chunks compressed with `compression` (5 LZW, 8 Deflate at level 9) and `predictor`
// (1 none, 2 horizontal), in the given byte order. Errors ("unsupported" "tiff: {}").
Expected<std::vector<std::string>> compress_tiff_chunks(const TiffChunks& chunks, uint16_t compression,
                                                        uint16_t predictor, bool big_endian);

}  // namespace qm::imgsrc
