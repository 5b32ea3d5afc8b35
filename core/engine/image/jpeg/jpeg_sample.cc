#include "engine/image/jpeg/jpeg_sample.h"

#include <algorithm>
#include <cstring>

#include "engine/image/jpeg/jpeg_codec.h"

namespace qm {

namespace {

constexpr uint32_t kAlign = 16;  // the largest MCU: a cell starts where the picture's MCUs do

uint32_t round_up(uint32_t v) { return (v + kAlign - 1) / kAlign * kAlign; }

// A picture the reference scores on tiles, 8-bit and not empty.
bool has_sample(const RgbaImage& image8, const MetricReference& reference) {
  return image8.bits8() && image8.width != 0 && image8.height != 0 && !reference.regions.empty() &&
         !(reference.regions.size() == 1 &&
           reference.regions[0] == MetricRegion{0, 0, reference.canvas_width, reference.canvas_height});
}

}  // namespace

std::optional<JpegSample> jpeg_sample(const RgbaImage& image8, const MetricReference& reference) {
  if (!has_sample(image8, reference)) return std::nullopt;
  return jpeg_sample(image8, MetricReference(reference));
}

std::optional<JpegSample> jpeg_sample(const RgbaImage& image8, MetricReference&& taken) {
  if (!has_sample(image8, taken)) return std::nullopt;
  const Bits8* source = image8.bits8();
  const std::vector<MetricRegion> regions = taken.regions;
  // One cell per tile, left to right, each the tile and its margin on every side.
  std::vector<uint32_t> cell_x;
  uint32_t width = 0, height = 0;
  for (const MetricRegion& r : regions) {
    cell_x.push_back(width);
    width += round_up(r.width + 2 * kSampleMargin);
    height = std::max(height, round_up(r.height + 2 * kSampleMargin));
  }
  Bits8 cells = prefaulted_bits8(size_t{width} * height * 4);
  cells.resize(size_t{width} * height * 4);  // every byte is written below
  JpegSample sample{RgbaImage{std::move(cells), width, height, image8.grey}, std::move(taken)};
  sample.reference.canvas_width = width;
  sample.reference.canvas_height = height;
  Bits8& out = std::get<Bits8>(sample.image.pixels);
  const int64_t last_x = int64_t{image8.width} - 1, last_y = int64_t{image8.height} - 1;
  for (size_t i = 0; i < regions.size(); ++i) {
    const MetricRegion& r = regions[i];
    const uint32_t cell_width = (i + 1 < cell_x.size() ? cell_x[i + 1] : width) - cell_x[i];
    // Cell pixel (cx, cy) is picture pixel (r.x - margin + cx, r.y - margin + cy), clamped.
    const int64_t left = int64_t{r.x} - kSampleMargin, top = int64_t{r.y} - kSampleMargin;
    for (uint32_t cy = 0; cy < height; ++cy) {
      const size_t y = size_t(std::clamp<int64_t>(top + cy, 0, last_y));
      const uint8_t* row = source->data() + y * image8.width * 4;
      uint8_t* dst = out.data() + (size_t{cy} * width + cell_x[i]) * 4;
      for (uint32_t cx = 0; cx < cell_width;) {
        const int64_t x = left + cx;
        if (x >= 0 && x <= last_x) {  // the run inside the picture, copied at once
          const uint32_t run = uint32_t(std::min<int64_t>(cell_width - cx, last_x + 1 - x));
          std::memcpy(dst + size_t{cx} * 4, row + size_t(x) * 4, size_t{run} * 4);
          cx += run;
        } else {
          std::memcpy(dst + size_t{cx} * 4, row + size_t(std::clamp<int64_t>(x, 0, last_x)) * 4, 4);
          ++cx;
        }
      }
    }
    sample.reference.regions[i] = MetricRegion{cell_x[i] + kSampleMargin, kSampleMargin, r.width, r.height};
  }
  return sample;
}

std::optional<RgbaImage> jpeg_bands(const RgbaImage& image8) {
  const Bits8* source = image8.bits8();
  if (!source || image8.width == 0 || image8.height <= 2 * kBandStep) return std::nullopt;
  const size_t stride = size_t{image8.width} * 4;
  Bits8 out = prefaulted_bits8(jpeg_bands_bytes(image8.width, image8.height));  // one block
  uint32_t rows = 0;
  for (uint32_t top = 0; top < image8.height; top += kBandStep) {
    const uint32_t n = std::min(kBandRows, image8.height - top);
    out.insert(out.end(), source->begin() + ptrdiff_t(top * stride), source->begin() + ptrdiff_t((top + n) * stride));
    rows += n;
  }
  return RgbaImage{std::move(out), image8.width, rows, image8.grey};
}

size_t jpeg_bands_bytes(uint32_t width, uint32_t height) {
  if (width == 0 || height <= 2 * kBandStep) return 0;
  const uint32_t full = height / kBandStep;  // bands whose step ends inside the picture
  const uint32_t rows = full * kBandRows + std::min(kBandRows, height - full * kBandStep);
  return size_t{width} * rows * 4;
}

}  // namespace qm
