// Flate encoding of PDF image samples, with and without a PNG predictor, and the moves between
// PDF samples (8-bit grey or RGB rows) and RgbaImage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <qpdf/QPDFObjectHandle.hh>

#include "imagesource/raster/rgba_image.h"

namespace qm::pdf {

// The zlib format at level 9.
std::string flate_encode_best(std::string_view bytes);

// The DecodeParms of a PNG-predicted stream: Predictor 15, Colors, BitsPerComponent, Columns.
struct PngPredictorParms {
  uint32_t colors = 0;
  uint32_t bits_per_component = 0;
  uint32_t columns = 0;
};

// Predictor 15, Colors, BitsPerComponent, Columns, in this order.
QPDFObjectHandle decode_parms_dictionary(const PngPredictorParms& parms);

// Each row preceded by its PNG filter number (None 0, Sub 1, Up 2, Average 3, Paeth 4), `bpp`
// bytes being the filter distance. `samples` holds whole rows of `row_bytes`.
std::string png_predict_rows(std::string_view samples, size_t row_bytes, size_t bpp);

struct FlateImage {
  std::string bytes;
  std::optional<PngPredictorParms> decode_parms;  // none: plain Flate
};

// The smaller of plain Flate and Flate over PNG-filtered rows (per row the filter with the
// least sum of absolute signed bytes; ties to the lower filter). The predictor is tried only for
// at least 4096 bytes that are a whole number of rows; an equal size keeps the plain form.
FlateImage encode_with_png_predictor(std::string_view samples, uint32_t width,
                                     uint32_t samples_per_pixel, uint32_t bits_per_component);

enum class SampleColour : uint8_t { grey, rgb };

// 8-bit rows (at least width × height × samples bytes) as an opaque 8-bit RGBA image.
RgbaImage samples_to_rgba(std::string_view samples, uint32_t width, uint32_t height,
                          SampleColour colour);

// Exactly width × height × samples bytes: red for grey, red green blue for RGB.
std::string rgba_to_samples(const RgbaImage& image, SampleColour colour);

}  // namespace qm::pdf
