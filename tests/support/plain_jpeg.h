// Test and bench JPEGs written straight through libjpeg's plain profile (no trellis, the
// standard tables), as a camera or `cjpeg` writes them: the one encoder the fixtures share.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <jpeglib.h>
}

#include "imagesource/raster/rgba_image.h"

namespace qm::test {

struct PlainJpegOptions {
  int quality = 92;
  bool force_baseline = true;  // quantisers limited to 8 bits
  bool progressive = false;    // the standard progressive scans
  bool optimize = false;       // optimised Huffman tables
  bool full_chroma = false;    // 4:4:4 instead of the default 4:2:0
  bool adobe = true;           // CMYK: write the Adobe marker (libjpeg's default)
  std::vector<std::pair<int, std::string>> segments = {};  // marker code, payload, after the header
};

// `samples`: `height` rows of `width` pixels of `components` samples each in `space`.
inline std::string plain_jpeg(const uint8_t* samples, uint32_t width, uint32_t height,
                              int components, J_COLOR_SPACE space, const PlainJpegOptions& o = {}) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = components;
  c.in_color_space = space;
  jpeg_c_set_int_param(&c, JINT_COMPRESS_PROFILE, JCP_FASTEST);
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, o.quality, o.force_baseline ? TRUE : FALSE);
  if (o.progressive) jpeg_simple_progression(&c);
  if (o.optimize) c.optimize_coding = TRUE;
  if (o.full_chroma) c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 1;
  if (space == JCS_CMYK) c.write_Adobe_marker = o.adobe;
  jpeg_start_compress(&c, TRUE);
  for (const auto& [code, payload] : o.segments)
    jpeg_write_marker(&c, code, reinterpret_cast<const JOCTET*>(payload.data()),
                      static_cast<unsigned>(payload.size()));
  const size_t stride = size_t{width} * components;
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(samples + size_t{c.next_scanline} * stride);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  std::string out(reinterpret_cast<char*>(buf), size);
  jpeg_destroy_compress(&c);
  std::free(buf);
  return out;
}

// An 8-bit RGBA picture (alpha ignored).
inline std::string plain_jpeg(const RgbaImage& image, const PlainJpegOptions& o = {}) {
  const auto* px = image.bits8();
  if (!px) throw std::invalid_argument("plain_jpeg: 8-bit pictures only");
  return plain_jpeg(px->data(), image.width, image.height, 4, JCS_EXT_RGBA, o);
}

}  // namespace qm::test
