// PNG files of any colour type and bit depth, written with libpng in the test.
#pragma once

#include <png.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm::test {

struct PngSpec {
  uint32_t width = 1;
  uint32_t height = 1;
  int colour_type = PNG_COLOR_TYPE_RGB;
  int bit_depth = 8;
  std::vector<uint8_t> rows;            // packed rows as libpng takes them (16-bit big-endian)
  std::vector<png_color> palette;       // PLTE
  std::vector<uint8_t> trns_alpha;      // tRNS of a palette image
  std::optional<png_color_16> trns_colour;  // tRNS of a grey or RGB image
  bool interlaced = false;
};

inline std::string write_png(const PngSpec& s) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("png write");
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), n);
      },
      nullptr);
  png_set_IHDR(png, info, s.width, s.height, s.bit_depth, s.colour_type,
               s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!s.palette.empty())
    png_set_PLTE(png, info, s.palette.data(), static_cast<int>(s.palette.size()));
  if (!s.trns_alpha.empty())
    png_set_tRNS(png, info, s.trns_alpha.data(), static_cast<int>(s.trns_alpha.size()), nullptr);
  if (s.trns_colour) {
    png_color_16 c = *s.trns_colour;
    png_set_tRNS(png, info, nullptr, 0, &c);
  }
  png_write_info(png, info);
  const size_t row_bytes = png_get_rowbytes(png, info);
  std::vector<png_bytep> rows(s.height);
  std::vector<uint8_t> data = s.rows;
  data.resize(row_bytes * s.height);
  for (uint32_t y = 0; y < s.height; ++y) rows[y] = data.data() + y * row_bytes;
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// An 8-bit RGBA PNG of the given samples.
inline std::string rgba_png(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba) {
  PngSpec s;
  s.width = w;
  s.height = h;
  s.colour_type = PNG_COLOR_TYPE_RGBA;
  s.rows = rgba;
  return write_png(s);
}

}  // namespace qm::test
