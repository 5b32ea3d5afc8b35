// A PNG as the optimiser sees it: its chunks, its header, the pixel format of its image data and
// the decoded pixels. The reader inflates and unfilters the image data itself (every colour
// type, bit depth and Adam7), so the optimiser can re-pack the same pixels in another format.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/image/metadata/png_chunks.h"
#include "imagesource/raster/rgba_image.h"

namespace qm::pngopt {

enum ColourType : uint8_t { kGrey = 0, kRgb = 2, kPalette = 3, kGreyAlpha = 4, kRgba = 6 };

// How pixels are stored: colour type, bit depth, palette (RGBA entries) and colour key (tRNS of a
// grey or RGB image, samples at the bit depth; grey uses the first).
struct PixelFormat {
  uint8_t colour = kRgba;
  uint8_t depth = 8;
  std::vector<std::array<uint8_t, 4>> palette;
  std::optional<std::array<uint16_t, 3>> key;

  bool operator==(const PixelFormat&) const = default;
  int channels() const;
  bool grey() const { return colour == kGrey || colour == kGreyAlpha; }
};

struct PngLayout {
  std::vector<PngChunk> chunks;  // signature excluded, up to IEND
  uint32_t width = 0;
  uint32_t height = 0;
  bool interlaced = false;
  PixelFormat format;
  // The image's rows unfiltered, in `format`, top to bottom (an interlaced image's too, its
  // passes put together).
  std::vector<std::string> rows;
};

// Errors ("engine_failed"): a missing signature, IHDR, IDAT or IEND, invalid header fields, a
// palette that does not fit, image data that does not inflate to exactly the expected size or
// could not have come from the compressed bytes given, or a bad filter byte.
// Errors ("cancelled") when `stop` is raised along the way: it is polled as each piece of image
// data inflates.
Expected<PngLayout> read_png_layout(std::string_view png, const std::atomic<bool>* stop = nullptr);

// Row `y` of the image as RGBA samples: 16-bit in `out16` for depth 16, else 8-bit in `out8`.
void expand_row(const PngLayout& layout, uint32_t y, Bits8& out8, Bits16& out16);
// The whole image as RGBA samples, 16-bit for depth 16.
RgbaImage layout_pixels(const PngLayout& layout);

// One interlace pass (or the whole image): the pixel grid it samples.
struct Pass {
  uint32_t x0, y0, dx, dy;
  uint32_t width, height;
};
// The passes of an image: one, or Adam7's seven (empty passes included, with a side of 0).
std::vector<Pass> image_passes(uint32_t width, uint32_t height, bool interlaced);

// Bytes per row of `width` pixels, and the filter distance (bytes per pixel, at least 1).
uint64_t row_bytes(const PixelFormat& f, uint32_t width);
int filter_distance(const PixelFormat& f);

// The rows of every non-empty pass, packed in `format` (no filter bytes). Every pixel must be
// representable in the format (palette entry present, samples fitting the depth).
std::vector<std::vector<std::string>> pack_rows(const RgbaImage& image, const PixelFormat& format,
                                                bool interlaced);
// The layout's rows in `format`, as one pass, row by row; nothing when `stop` was raised.
std::vector<std::vector<std::string>> pack_rows(const PngLayout& layout, const PixelFormat& format,
                                                const std::atomic<bool>* stop = nullptr);

// IHDR data for the size and format.
std::string ihdr_data(uint32_t width, uint32_t height, const PixelFormat& f, bool interlaced);

}  // namespace qm::pngopt
