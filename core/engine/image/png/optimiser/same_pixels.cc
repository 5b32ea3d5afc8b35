#include "engine/image/png/optimiser/same_pixels.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <vector>

namespace qm::pngopt {

namespace {

// libpng's own allocations for one file are kept under this (its chunks).
constexpr png_alloc_size_t kRowsChunkMax = png_alloc_size_t(64) << 20;

struct RowsInput {
  const unsigned char* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
};

void rows_on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void rows_on_warning(png_structp, png_const_charp) {}

void rows_read(png_structp png, png_bytep out, png_size_t length) {
  auto* in = static_cast<RowsInput*>(png_get_io_ptr(png));
  if (length > in->size - in->pos) png_error(png, "the file is cut short");
  std::memcpy(out, in->data + in->pos, length);
  in->pos += length;
}

// One file read a row at a time as 16-bit RGBA. No C++ object lives in a frame libpng may jump
// out of.
class RowReader {
 public:
  explicit RowReader(std::string_view bytes) {
    in_.data = reinterpret_cast<const unsigned char*>(bytes.data());
    in_.size = bytes.size();
  }
  ~RowReader() {
    if (png_) png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr);
  }
  RowReader(const RowReader&) = delete;
  RowReader& operator=(const RowReader&) = delete;

  // Reads the header and sets the expansion; false on failure or for an interlaced file.
  bool open() {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, rows_on_error, rows_on_warning);
    if (!png_) return false;
    info_ = png_create_info_struct(png_);
    if (!info_) return false;
    return start();
  }
  png_uint_32 width() const { return width_; }
  png_uint_32 height() const { return height_; }
  size_t row_bytes() const { return row_bytes_; }
  // The next row into `row` (row_bytes() long); false on failure.
  bool next(unsigned char* row) {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_read_row(png_, row, nullptr);
    return true;
  }

 private:
  bool start() {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_set_read_fn(png_, &in_, rows_read);
    png_set_chunk_malloc_max(png_, kRowsChunkMax);
    png_read_info(png_, info_);
    int depth = 0, colour = 0, interlace = 0;
    png_get_IHDR(png_, info_, &width_, &height_, &depth, &colour, &interlace, nullptr, nullptr);
    if (interlace != PNG_INTERLACE_NONE) return false;
    const bool trns = png_get_valid(png_, info_, PNG_INFO_tRNS) != 0;
    png_set_expand_16(png_);  // palette, low-bit grey and tRNS expanded, 8-bit samples × 257
    if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png_);
    if ((colour & PNG_COLOR_MASK_ALPHA) == 0 && !trns) png_set_add_alpha(png_, 0xFFFF, PNG_FILLER_AFTER);
    png_read_update_info(png_, info_);
    row_bytes_ = png_get_rowbytes(png_, info_);
    return row_bytes_ == size_t{width_} * 8;
  }

  RowsInput in_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  png_uint_32 width_ = 0, height_ = 0;
  size_t row_bytes_ = 0;
};

}  // namespace

std::optional<bool> same_pixels_by_rows(std::string_view a, std::string_view b,
                                        const std::atomic<bool>* stop) {
  RowReader ra(a), rb(b);
  if (!ra.open() || !rb.open()) return false;
  if (ra.width() != rb.width() || ra.height() != rb.height()) return false;
  std::vector<unsigned char> row_a(ra.row_bytes()), row_b(rb.row_bytes());
  for (png_uint_32 y = 0; y < ra.height(); ++y) {
    if (stop && stop->load(std::memory_order_relaxed)) return std::nullopt;
    if (!ra.next(row_a.data()) || !rb.next(row_b.data())) return false;
    if (row_a != row_b) return false;
  }
  return true;
}

}  // namespace qm::pngopt
