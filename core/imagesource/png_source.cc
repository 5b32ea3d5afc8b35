// PNG through libpng: the header up to the first IDAT, validated by the library (CRCs, IHDR
// fields), plus our own chunk walk for the APNG animation control chunk.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "imagesource/byte_reader.h"
#include "imagesource/codec.h"

namespace qm::imgsrc {

namespace {

constexpr std::string_view kSignature{"\x89PNG\r\n\x1a\n", 8};

// Everything the libpng call needs lives in this plain struct: libpng reports errors by
// longjmp, which must not skip any C++ destructor, so nothing with one is alive in read_header.
struct PngRead {
  const unsigned char* data;
  size_t size;
  size_t pos;
  png_uint_32 max_side;
  png_alloc_size_t max_chunk;
  char error[160];
  png_uint_32 width, height;
  int bit_depth, color_type;
  bool trns;
};

void on_error(png_structp png, png_const_charp message) {
  auto* st = static_cast<PngRead*>(png_get_error_ptr(png));
  std::snprintf(st->error, sizeof st->error, "%s", message ? message : "error");
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void read_bytes(png_structp png, png_bytep out, png_size_t length) {
  auto* st = static_cast<PngRead*>(png_get_io_ptr(png));
  if (length > st->size - st->pos) png_error(png, "the file is cut short");
  std::memcpy(out, st->data + st->pos, length);
  st->pos += length;
}

bool read_header(PngRead* st) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, st, on_error, on_warning);
  if (!png) {
    std::snprintf(st->error, sizeof st->error, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    return false;
  }
  png_set_read_fn(png, st, read_bytes);
  png_set_user_limits(png, st->max_side, st->max_side);
  png_set_chunk_malloc_max(png, st->max_chunk);
  png_read_info(png, info);
  png_get_IHDR(png, info, &st->width, &st->height, &st->bit_depth, &st->color_type, nullptr,
               nullptr, nullptr);
  st->trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// The frame count of an "acTL" chunk ahead of the first "IDAT"; none for a still PNG.
std::optional<uint32_t> apng_frames(const ByteReader& r) {
  for (uint64_t off = 8; r.has(off, 8);) {
    const uint64_t length = *r.be32(off);
    const std::string_view type = *r.bytes(off + 4, 4);
    if (type == "IDAT" || type == "IEND") break;
    if (type == "acTL" && length >= 8) return r.be32(off + 8);
    if (!r.has(off + 8, length + 4)) break;  // data and CRC must fit
    off += 12 + length;
  }
  return std::nullopt;
}

}  // namespace

bool sniff_png(std::string_view b) { return b.starts_with(kSignature); }

std::optional<FrameProperties> png_ihdr_properties(std::string_view b) {
  ByteReader r(b);
  if (!sniff_png(b) || !r.starts_with_at(12, "IHDR")) return std::nullopt;
  auto width = r.be32(16), height = r.be32(20);
  auto depth = r.u8(24), colour = r.u8(25);
  if (!width || !height || !depth || !colour || *width == 0 || *height == 0) return std::nullopt;
  FrameProperties p;
  p.width = *width;
  p.height = *height;
  p.depth = *colour == 3 ? 8 : *depth;
  p.has_alpha = *colour == 4 || *colour == 6 || contains(b.substr(0, 4096), "tRNS");
  p.color_model = (*colour == 0 || *colour == 4) ? "Gray" : "RGB";
  return p;
}

Expected<SourceInfo> read_png_info(std::string_view b, const SourceLimits& limits) {
  PngRead st{};
  st.data = reinterpret_cast<const unsigned char*>(b.data());
  st.size = b.size();
  st.max_side = 0x7fffffff;
  st.max_chunk = 64u << 20;  // ancillary chunks (ICC, text) above 64 MiB are refused
  if (!read_header(&st)) return reader_error("png", st.error);
  QM_TRY(check_frame_size("png", st.width, st.height, limits));

  FrameProperties p;
  p.width = st.width;
  p.height = st.height;
  p.depth = st.color_type == PNG_COLOR_TYPE_PALETTE ? 8 : static_cast<uint32_t>(st.bit_depth);
  p.has_alpha = (st.color_type & PNG_COLOR_MASK_ALPHA) != 0 || st.trns;
  p.color_model = (st.color_type & PNG_COLOR_MASK_COLOR) ? "RGB" : "Gray";

  SourceInfo info = single_frame(ImageType::png, p);
  if (auto frames = apng_frames(ByteReader(b)); frames && *frames > 1) {
    if (*frames > limits.max_frames) return reader_error("png", "too many animation frames");
    info.frames.assign(*frames, FrameInfo{p, GainMapKind::none});
  }
  return info;
}

}  // namespace qm::imgsrc
