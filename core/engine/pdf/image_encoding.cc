/*
 * Compresses sample rows with and without PNG prediction, and moves samples into and out of RGBA
 * pixels. encode_with_png_predictor keeps plain Flate as its fallback, filters the rows,
 * compresses them as well and returns the smaller form; its parameters must reach the stream's
 * dictionary through decode_parms_dictionary, or a reader cannot undo the filters. The pixel
 * conversions do no bounds checks, so callers must pass buffers that cover width × height.
 */
#include "engine/pdf/image_encoding.h"

#include <array>
#include <cstdlib>

#include "platform/deflate.h"

namespace qm::pdf {

namespace {

// Returns the neighbour closest to a + b - c, ties going to a, then b, as PNG decoders expect.
// With a = 10, b = 20, c = 12 the estimate is 18, the distances are 8, 2 and 6, and 20 is
// returned.
uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a);
  const int pb = std::abs(p - b);
  const int pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  if (pb <= pc) return static_cast<uint8_t>(b);
  return static_cast<uint8_t>(c);
}

// Sum of the bytes read as signed 8-bit magnitudes (0x80 counts 128).
uint64_t signed_sum(const std::string& row) {
  // A small negative difference is stored as a high byte, so 255 counts as 1: the bytes 255 and 2
  // sum to 3.
  uint64_t sum = 0;
  for (unsigned char v : row) sum += v < 128 ? v : 256u - v;
  return sum;
}

}  // namespace

std::string flate_encode_best(std::string_view bytes) { return zlib_compress_best(bytes); }

QPDFObjectHandle decode_parms_dictionary(const PngPredictorParms& parms) {
  QPDFObjectHandle d = QPDFObjectHandle::newDictionary();
  d.replaceKey("/Predictor", QPDFObjectHandle::newInteger(15));
  d.replaceKey("/Colors", QPDFObjectHandle::newInteger(parms.colors));
  d.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(parms.bits_per_component));
  d.replaceKey("/Columns", QPDFObjectHandle::newInteger(parms.columns));
  return d;
}

std::string png_predict_rows(std::string_view samples, size_t row_bytes, size_t bpp) {
  // Bytes after the last whole row are ignored, and a row length of zero gives an empty result.
  const size_t rows = row_bytes == 0 ? 0 : samples.size() / row_bytes;
  std::array<std::string, 5> filtered;
  for (std::string& f : filtered) f.resize(row_bytes);
  std::string out;
  out.reserve(samples.size() + rows);
  const std::string zero_row(row_bytes, '\0');
  for (uint64_t r = 0; r < rows; ++r) {
    const auto* x = reinterpret_cast<const uint8_t*>(samples.data() + r * row_bytes);
    const auto* up = reinterpret_cast<const uint8_t*>(
        r == 0 ? zero_row.data() : samples.data() + (r - 1) * row_bytes);
    for (size_t j = 0; j < row_bytes; ++j) {
      // Neighbours left of the row or above the first row count as 0. Predictions use the
      // unfiltered samples, and the casts wrap modulo 256: a sample of 3 after a 5 is stored by
      // Sub as 254, and a reader adding 5 gets 3 again.
      const int a = j >= bpp ? x[j - bpp] : 0;
      const int b = up[j];
      const int c = j >= bpp ? up[j - bpp] : 0;
      filtered[0][j] = static_cast<char>(x[j]);
      filtered[1][j] = static_cast<char>(x[j] - a);
      filtered[2][j] = static_cast<char>(x[j] - b);
      filtered[3][j] = static_cast<char>(x[j] - (a + b) / 2);
      filtered[4][j] = static_cast<char>(x[j] - paeth(a, b, c));
    }
    size_t best = 0;
    uint64_t best_sum = signed_sum(filtered[0]);
    for (size_t f = 1; f < filtered.size(); ++f) {
      const uint64_t s = signed_sum(filtered[f]);
      if (s < best_sum) {
        best = f;
        best_sum = s;
      }
    }
    out.push_back(static_cast<char>(best));
    out += filtered[best];
  }
  return out;
}

FlateImage encode_with_png_predictor(std::string_view samples, uint32_t width,
                                     uint32_t samples_per_pixel, uint32_t bits_per_component) {
  FlateImage plain{flate_encode_best(samples), std::nullopt};
  const uint64_t bits_per_row = uint64_t{width} * samples_per_pixel * bits_per_component;
  // Rows are padded to whole bytes: 10 pixels of one bit take 2 bytes.
  const uint64_t row_bytes = (bits_per_row + 7) / 8;
  if (bits_per_row == 0 || samples.size() < 4096 || samples.size() % row_bytes != 0) return plain;
  // The filter distance is one whole pixel in bytes, at least 1: 3 for 8-bit RGB, 6 for 16-bit
  // RGB, 1 for 1-bit grey.
  const size_t bpp = std::max<size_t>(1, (samples_per_pixel * bits_per_component + 7) / 8);

  const std::string out = png_predict_rows(samples, row_bytes, bpp);
  std::string predicted = flate_encode_best(out);
  if (predicted.size() >= plain.bytes.size()) return plain;
  return FlateImage{std::move(predicted),
                    PngPredictorParms{samples_per_pixel, bits_per_component, width}};
}

RgbaImage samples_to_rgba(std::string_view samples, uint32_t width, uint32_t height,
                          SampleColour colour) {
  const size_t n = size_t{width} * height;
  Bits8 px(n * 4);
  const auto* s = reinterpret_cast<const uint8_t*>(samples.data());
  for (size_t i = 0; i < n; ++i) {
    if (colour == SampleColour::grey) {
      px[i * 4] = px[i * 4 + 1] = px[i * 4 + 2] = s[i];
    } else {
      px[i * 4] = s[i * 3];
      px[i * 4 + 1] = s[i * 3 + 1];
      px[i * 4 + 2] = s[i * 3 + 2];
    }
    px[i * 4 + 3] = 255;
  }
  RgbaImage image;
  image.pixels = std::move(px);
  image.width = width;
  image.height = height;
  image.grey = colour == SampleColour::grey;
  return image;
}

std::string rgba_to_samples(const RgbaImage& image, SampleColour colour) {
  // Declared outside the branch because px points into it until the copy loop ends.
  std::vector<uint8_t> wide;
  const std::vector<uint8_t>* px = image.bits8();
  if (!px) {
    wide = pixels_to_8bit(image);
    px = &wide;
  }
  const size_t n = size_t{image.width} * image.height;
  const size_t per = colour == SampleColour::grey ? 1 : 3;
  std::string out(n * per, '\0');
  for (size_t i = 0; i < n; ++i)
    for (size_t k = 0; k < per; ++k) out[i * per + k] = static_cast<char>((*px)[i * 4 + k]);
  return out;
}

}  // namespace qm::pdf
