/*
 * Writes decoded or palette pixels as PNG bytes through libpng. Both encoders lay out the samples
 * as tightly packed rows, fill a PngWrite and pass it to run_write, which builds the row pointers
 * and owns the output string. write_png_rows drives libpng, whose callbacks reach the same
 * PngWrite for the output and the error text. A libpng failure jumps back into write_png_rows,
 * which frees the structs and answers false; run_write turns that into an error.
 */
#include "engine/image/png/png_encode.h"

#include <png.h>

#include <algorithm>
#include <cstring>
#include "base/work_clock.h"

namespace qm {

namespace {

// Everything the libpng calls touch lives in plain storage: libpng reports errors by longjmp.
struct PngWrite {
  std::string* out;
  char message[256];
  uint32_t width, height;
  int depth, colour;
  png_bytep* rows;
  png_colorp palette;
  int palette_size;
  png_bytep trns;
  int trns_size;
  const std::function<bool()>* cancel;  // asked between slices of rows when set
  size_t rows_at_once;
  bool cancelled;
};

// Rows written between two asks of the cancel test: about this many bytes.
constexpr size_t kSliceBytes = size_t{4} << 20;

// libpng requires that this does not return. The text is copied before the jump and cut to 255
// characters.
void on_error(png_structp png, png_const_charp message) {
  auto* st = static_cast<PngWrite*>(png_get_error_ptr(png));
  std::snprintf(st->message, sizeof st->message, "%s", message);
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_write(png_structp png, png_bytep data, png_size_t n) {
  auto* st = static_cast<PngWrite*>(png_get_io_ptr(png));
  st->out->append(reinterpret_cast<const char*>(data), n);
}

void on_flush(png_structp) {}

// Objects with destructors must stay out of this function, because a longjmp past them would skip
// their cleanup. The row vector and the output string therefore live in run_write.
bool write_png_rows(PngWrite* st) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, st, on_error, on_warning);
  if (!png) {
    std::snprintf(st->message, sizeof st->message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    if (!info) std::snprintf(st->message, sizeof st->message, "out of memory");
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return false;
  }
  png_set_write_fn(png, st, on_write, on_flush);
  png_set_IHDR(png, info, st->width, st->height, st->depth, st->colour, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (st->palette) png_set_PLTE(png, info, st->palette, st->palette_size);
  if (st->trns_size > 0) png_set_tRNS(png, info, st->trns, st->trns_size, nullptr);
  png_write_info(png, info);
  for (uint32_t y = 0; y < st->height; y += uint32_t(st->rows_at_once)) {
    // Both tests before the call are needed: encode_indexed_png leaves the pointer null, and
    // encode_png's default argument is an empty function, which would throw if called.
    if (st->cancel && *st->cancel && (*st->cancel)()) {
      st->cancelled = true;
      png_destroy_write_struct(&png, &info);
      return false;
    }
    png_write_rows(png, st->rows + y, uint32_t(std::min<size_t>(st->rows_at_once, st->height - y)));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

Expected<std::string> run_write(PngWrite& st, std::vector<uint8_t>& data, size_t stride) {
  std::string out;
  st.out = &out;
  st.message[0] = 0;
  std::vector<png_bytep> rows(st.height);
  for (uint32_t y = 0; y < st.height; ++y) rows[y] = data.data() + y * stride;
  st.rows = rows.data();
  // Whole rows, at least one. An 8-bit RGBA picture 1000 pixels wide has a stride of 4,000 bytes,
  // so 1,048 rows go out at a time; at a height of 3,000 the slices are 1,048, 1,048 and 904 rows.
  st.rows_at_once = std::max<size_t>(1, kSliceBytes / std::max<size_t>(1, stride));
  if (!write_png_rows(&st)) {
    if (st.cancelled) return core_error(ErrorCode::cancelled, "png: stopped");
    return core_error(ErrorCode::engine_failed, std::string("png: ") + st.message);
  }
  return out;
}

}  // namespace

Expected<std::string> encode_png(const RgbaImage& image, const std::function<bool()>& cancel) {
  const WorkClock clock(TimedWork::encode);
  QM_TRY(check_dimensions(image.width, image.height));
  const bool sixteen = image.sixteen_bit();
  const size_t pixels = size_t{image.width} * image.height;
  auto at = [&](size_t i) -> uint32_t { return sixteen ? (*image.bits16())[i] : (*image.bits8())[i]; };
  const uint32_t full = sixteen ? 65535 : 255;
  bool alpha = false, grey = true;
  // The scan ends once alpha is needed and grey is ruled out, since neither finding can be
  // reversed.
  for (size_t p = 0; p < pixels && (!alpha || grey); ++p) {
    if (at(p * 4 + 3) != full) alpha = true;
    if (at(p * 4) != at(p * 4 + 1) || at(p * 4 + 1) != at(p * 4 + 2)) grey = false;
  }
  const int channels = (grey ? 1 : 3) + (alpha ? 1 : 0);
  const int bytes = sixteen ? 2 : 1;
  const size_t stride = size_t{image.width} * channels * bytes;
  std::vector<uint8_t> data(stride * image.height);
  size_t o = 0;
  for (size_t p = 0; p < pixels; ++p) {
    const int order[4] = {0, 1, 2, 3};
    for (int k = 0; k < channels; ++k) {
      // Red stands for all three colours in a grey picture, and alpha is the second sample: (80,
      // 80, 80, 128) is written as 80, 128.
      const int src = grey ? (k == 0 ? 0 : 3) : order[k];
      const uint32_t v = at(p * 4 + src);
      if (sixteen) {
        data[o++] = uint8_t(v >> 8);  // PNG samples are big-endian
        data[o++] = uint8_t(v);
      } else {
        data[o++] = uint8_t(v);
      }
    }
  }
  PngWrite st{};
  st.width = image.width;
  st.height = image.height;
  st.depth = sixteen ? 16 : 8;
  st.colour = grey ? (alpha ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY)
                   : (alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB);
  st.cancel = &cancel;
  return run_write(st, data, stride);
}

Expected<std::string> encode_indexed_png(const IndexedImage& image) {
  const WorkClock clock(TimedWork::encode);
  QM_TRY(check_dimensions(image.width, image.height));
  if (image.palette.empty() || image.palette.size() > 256)
    return core_error(ErrorCode::engine_failed, "png: bad palette size");
  std::vector<png_color> palette;
  std::vector<uint8_t> trns;
  size_t last = 0;
  for (size_t i = 0; i < image.palette.size(); ++i) {
    const auto& e = image.palette[i];
    palette.push_back(png_color{e[0], e[1], e[2]});
    trns.push_back(e[3]);
    // The PNG standard takes entries beyond the end of tRNS as opaque, so the list can stop after
    // the last one that is not. Alphas 255, 0, 255 give `last` = 2 and a tRNS of 255, 0; an opaque
    // palette gives 0 and no chunk.
    if (e[3] != 255) last = i + 1;
  }
  trns.resize(last);
  // One byte per index makes the width the stride, and the image must hold width × height indices.
  std::vector<uint8_t> data = image.indices;
  PngWrite st{};
  st.width = image.width;
  st.height = image.height;
  st.depth = 8;
  st.colour = PNG_COLOR_TYPE_PALETTE;
  st.palette = palette.data();
  st.palette_size = int(palette.size());
  st.trns = trns.data();
  st.trns_size = int(trns.size());
  return run_write(st, data, image.width);
}

}  // namespace qm
