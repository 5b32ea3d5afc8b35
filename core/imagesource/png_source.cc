// PNG through libpng: the header up to the first IDAT, validated by the library (CRCs, IHDR
// fields), plus our own chunk walk for the APNG animation control chunk.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/frame_cap.h"
#include "imagesource/byte_reader.h"
#include "imagesource/codec.h"
#include "imagesource/decoder_fault.h"
#include "imagesource/exif.h"
#include "imagesource/signature.h"

namespace qm::imgsrc {

namespace {

// Everything the libpng call needs lives in this plain struct: libpng reports errors by
// longjmp, which must not skip any C++ destructor, so nothing with one is alive in read_header.
struct PngRead {
  // Borrowed from the caller, who keeps the bytes alive during the call.
  const unsigned char* data;
  size_t size;
  // Next unread byte; stays at or below `size`, which the subtraction in read_bytes relies on.
  size_t pos;
  // Applied by read_header alone; decode_pixels leaves libpng's built-in side limit in force.
  png_uint_32 max_side;
  png_alloc_size_t max_chunk;
  // Empty until on_error or a failed create fills it; longer text is truncated.
  char error[160];
  char ihdr_warning[160];  // libpng's reason for "Invalid IHDR data", given as a warning first
  png_uint_32 width, height;
  int bit_depth, color_type;
  bool trns;
};

// libpng requires that an error handler does not return. The message is copied into the struct
// first, because the jump to the setjmp in read_header or decode_pixels abandons the frames in
// between.
void on_error(png_structp png, png_const_charp message) {
  auto* st = static_cast<PngRead*>(png_get_error_ptr(png));
  std::snprintf(st->error, sizeof st->error, "%s", message ? message : "error");
  png_longjmp(png, 1);
}

// Returns normally, so libpng carries on after a warning. A later IHDR warning overwrites an
// earlier one: with both sides zero, the height's message is the one kept.
void on_warning(png_structp png, png_const_charp message) {
  auto* st = static_cast<PngRead*>(png_get_error_ptr(png));
  if (message && std::strstr(message, "IHDR"))
    std::snprintf(st->ihdr_warning, sizeof st->ihdr_warning, "%s", message);
}

using D = FaultWords;
constexpr Fault kPngDamaged = Fault::damaged;

// libpng's errors (it gives text alone, a chunk's name before a chunk's error), and the IHDR
// warnings that precede "Invalid IHDR data"; the first row found in the text words it.
constexpr FaultRow<std::string_view> kLibpngFaults[] = {
    {"exceeds user limit", D{Fault::too_large, "a side is over 1,000,000 pixels"}},
    {"is zero in IHDR", D{kPngDamaged, "its width or height is zero"}},
    {"Invalid image width", D{kPngDamaged, "its width is invalid"}},
    {"Invalid image height", D{kPngDamaged, "its height is invalid"}},
    {"Image width is too large", D{Fault::too_large, "its rows are too long"}},
    {"in IHDR", D{kPngDamaged, "its header holds invalid values"}},
    {"Invalid IHDR data", D{kPngDamaged, "its header holds invalid values"}},
    {"Not a PNG file", D{kPngDamaged, "it does not begin as a PNG file does"}},
    {"corrupted by ASCII conversion", D{kPngDamaged, "a text-mode transfer altered it"}},
    {"the file is cut short", D{Fault::cut_short, ""}},
    {"Not enough image data", D{Fault::cut_short, "its picture data ends early"}},
    {"CRC error", D{kPngDamaged, "a chunk fails its checksum"}},
    {"Missing IHDR", D{kPngDamaged, "its header is missing"}},
    {"Missing PLTE", D{kPngDamaged, "its palette is missing"}},
    {"PLTE", D{kPngDamaged, "its palette is invalid"}},
    {"invalid chunk type", D{kPngDamaged, "a chunk has an invalid name"}},
    {"out of range", D{kPngDamaged, "a chunk length is out of range"}},
    {"bad adaptive filter value", D{kPngDamaged, "its picture data is corrupt"}},
    {"IDAT", D{kPngDamaged, "its compressed picture data is corrupt"}},
    {"chunk data is too large", D{Fault::too_large, "a chunk is over 64 MiB"}},
    {"ut of memory", D{Fault::no_memory, ""}},
};

// libpng's failure in plain words under `code`, with the IHDR warning that explains it.
CoreError png_failure(ErrorCode code, const PngRead& st) {
  std::string text = st.error;
  // For a zero width, the warning "Image width is zero in IHDR" and the error "Invalid IHDR data"
  // join into one text, which matches the "is zero in IHDR" row before the general header rows.
  if (st.ihdr_warning[0] && text.find("IHDR") != std::string::npos)
    text = st.ihdr_warning + std::string("; ") + text;
  // Row order decides the wording, so a specific text must stay above a general one: "IDAT: CRC
  // error" has to meet "CRC error" before "IDAT", and "Missing PLTE" comes before "PLTE".
  const FaultWords words =
      fault_by_text(std::span<const FaultRow<std::string_view>>(kLibpngFaults), text);
  return decoder_fault(code, "PNG", words, "libpng", text);
}

// libpng's read callback: it delivers the full `length` or raises an error, which does not return.
// Comparing with the bytes left, rather than adding `length` to `pos`, cannot overflow.
void read_bytes(png_structp png, png_bytep out, png_size_t length) {
  auto* st = static_cast<PngRead*>(png_get_io_ptr(png));
  if (length > st->size - st->pos) png_error(png, "the file is cut short");
  std::memcpy(out, st->data + st->pos, length);
  st->pos += length;
}

// Fills the size, depth, colour type and `trns` of `st`. On false, the reason is in `st->error`
// and the libpng structs are already destroyed.
bool read_header(PngRead* st) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, st, on_error, on_warning);
  if (!png) {
    std::snprintf(st->error, sizeof st->error, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // An error raised below comes back here as a second, non-zero return of setjmp. `png` and `info`
  // are set before it and not changed afterwards, so their values still hold for the clean-up.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    return false;
  }
  png_set_read_fn(png, st, read_bytes);
  png_set_user_limits(png, st->max_side, st->max_side);
  png_set_chunk_malloc_max(png, st->max_chunk);
  // Stops at the first IDAT, so no picture data is decompressed, and a tRNS chunk counts only if
  // it comes before that.
  png_read_info(png, info);
  png_get_IHDR(png, info, &st->width, &st->height, &st->bit_depth, &st->color_type, nullptr,
               nullptr, nullptr);
  st->trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// The frame count of an "acTL" chunk ahead of the first "IDAT"; none for a still PNG.
std::optional<uint32_t> apng_frames(const ByteReader& r) {
  // Starts after the 8-byte signature. A chunk is length (4), type (4), data and CRC (4), so IHDR
  // with 13 data bytes at offset 8 puts the next chunk at 8 + 12 + 13 = 33. The loop condition
  // guarantees the 8 bytes that the two reads below dereference.
  for (uint64_t off = 8; r.has(off, 8);) {
    const uint64_t length = *r.be32(off);
    const std::string_view type = *r.bytes(off + 4, 4);
    if (type == "IDAT" || type == "IEND") break;
    // The chunk's data opens with the frame count, followed by the play count; 8 bytes hold both.
    if (type == "acTL" && length >= 8) return r.be32(off + 8);
    if (!r.has(off + 8, length + 4)) break;  // data and CRC must fit
    // At least 12 is added each time, so the walk ends even on empty chunks, and the 64-bit offset
    // does not wrap on a 32-bit length.
    off += 12 + length;
  }
  return std::nullopt;
}

// The orientation in an "eXIf" chunk ahead of the first "IDAT" (where viewers honour it); none
// without one.
std::optional<uint16_t> png_exif_orientation(const ByteReader& r) {
  for (uint64_t off = 8; r.has(off, 8);) {
    const uint64_t length = *r.be32(off);
    const std::string_view type = *r.bytes(off + 4, 4);
    if (type == "IDAT" || type == "IEND") break;
    // Must come before the eXIf test, which dereferences the whole data range.
    if (!r.has(off + 8, length + 4)) break;
    // The first eXIf chunk settles the answer, even if it holds no orientation.
    if (type == "eXIf") return exif_orientation(*r.bytes(off + 8, length));
    off += 12 + length;
  }
  return std::nullopt;
}

// Decode state, plain data for the same longjmp reason; buffers are malloc'ed and freed by the
// caller whatever happens.
struct PngDecode {
  // The part the shared callbacks use: on_error, on_warning and read_bytes are given its address,
  // not that of the PngDecode.
  PngRead in;
  uint64_t max_pixels;
  uint64_t max_memory;
  const SourceLimits* limits;  // for the cancel test between rows
  // Set without a libpng error, so `in.error` stays empty; the caller has to test this flag first.
  bool over_limit;
  bool cancelled;
  bool grey;
  bool sixteen;
  unsigned char* pixels;  // width × height × 4 × (sixteen ? 2 : 1) bytes
  png_bytep* rows;
  // Null when the file has no profile or its copy could not be allocated.
  unsigned char* icc;
  png_uint_32 icc_length;
};

// Decodes into four channels per pixel, 8 or 16 bits each. Buffers are stored in `st` and not in
// locals, because a local changed after setjmp has no reliable value after the jump; this way the
// caller can free them on success and failure alike.
bool decode_pixels(PngDecode* st) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st->in, on_error, on_warning);
  if (!png) {
    std::snprintf(st->in.error, sizeof st->in.error, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    return false;
  }
  png_set_read_fn(png, &st->in, read_bytes);
  png_set_chunk_malloc_max(png, st->in.max_chunk);
  png_read_info(png, info);
  png_uint_32 width = 0, height = 0;
  int depth = 0, colour = 0;
  png_get_IHDR(png, info, &width, &height, &depth, &colour, nullptr, nullptr, nullptr);
  st->in.width = width;
  st->in.height = height;
  st->sixteen = depth == 16;
  // Four channels of one or two bytes: 4000 × 3000 at 16 bits is 96,000,000 bytes.
  const uint64_t bytes = uint64_t{width} * height * 4 * (st->sixteen ? 2 : 1);
  // Tested before the pixel buffers are allocated. This exit does not pass through the setjmp
  // branch, so it destroys the structs itself.
  if (uint64_t{width} * height > st->max_pixels || bytes > st->max_memory) {
    st->over_limit = true;
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 profile_length = 0;
  // libpng owns `profile` and frees it with `info`, hence the copy. A failed allocation leaves
  // `icc` null and the decode goes on.
  if (png_get_iCCP(png, info, &name, &compression, &profile, &profile_length) && profile_length) {
    st->icc = static_cast<unsigned char*>(std::malloc(profile_length));
    if (st->icc) {
      std::memcpy(st->icc, profile, profile_length);
      st->icc_length = profile_length;
    }
  }
  // Taken from the file's colour type before the conversions below. Palette pictures have the
  // colour bit set, so they do not count as grey.
  st->grey = (colour & PNG_COLOR_MASK_COLOR) == 0;
  const bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  // These steps bring each colour type to RGBA. A 4-bit grey picture without tRNS is widened to 8
  // bits, copied to three channels and given an opaque alpha; a palette picture becomes RGB, with
  // alpha from tRNS or the same filler. An alpha channel is added only when neither the type nor
  // tRNS supplies one, otherwise rows would not have four channels.
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (trns) png_set_tRNS_to_alpha(png);
  if (st->grey) png_set_gray_to_rgb(png);
  if ((colour & PNG_COLOR_MASK_ALPHA) == 0 && !trns) png_set_add_alpha(png, 0xFFFF, PNG_FILLER_AFTER);
  if (st->sixteen) png_set_swap(png);  // samples in the machine's (little-endian) order
  // 7 for an interlaced picture, else 1. It has to be requested before png_read_update_info, which
  // fixes the transformations and makes png_get_rowbytes report the converted row size.
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const size_t row_bytes = png_get_rowbytes(png, info);
  // Ties libpng's row size to the size computed for `pixels`; without this match the row pointers
  // below could run past the block.
  if (row_bytes != size_t{width} * 4 * (st->sixteen ? 2 : 1)) png_error(png, "unexpected row layout");
  st->pixels = static_cast<unsigned char*>(std::malloc(bytes));
  st->rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * height));
  if (!st->pixels || !st->rows) png_error(png, "out of memory");
  for (png_uint_32 y = 0; y < height; ++y) st->rows[y] = st->pixels + size_t{y} * row_bytes;
  // Each pass goes over all rows again and fills in more pixels of the same buffers, so what
  // earlier passes wrote must stay in place.
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) {
      if (is_cancelled(*st->limits)) {
        // Set before png_error, which does not return; the flag lets the caller tell a cancel from
        // a damaged file.
        st->cancelled = true;
        png_error(png, "cancelled");
      }
      png_read_row(png, st->rows[y], nullptr);
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace

bool sniff_png(std::string_view b) { return has_magic(b, ImageType::png); }

// Reads the fixed offsets directly, without libpng or a CRC check: the signature takes 8 bytes and
// the chunk length 4, so the type is at 12 and the fields start at 16.
std::optional<FrameProperties> png_ihdr_properties(std::string_view b) {
  ByteReader r(b);
  if (!sniff_png(b) || !r.starts_with_at(12, "IHDR")) return std::nullopt;
  auto width = r.be32(16), height = r.be32(20);
  auto depth = r.u8(24), colour = r.u8(25);
  if (!width || !height || !depth || !colour || *width == 0 || *height == 0) return std::nullopt;
  FrameProperties p;
  p.width = *width;
  p.height = *height;
  // Palette entries are 8 bits per channel whatever the index width, so a 2-bit palette picture
  // reports 8.
  p.depth = *colour == 3 ? 8 : *depth;
  // Types 4 and 6 carry alpha themselves. For the others this is a plain search for the letters
  // near the start, not a chunk walk.
  p.has_alpha = *colour == 4 || *colour == 6 || contains(b.substr(0, 4096), "tRNS");
  p.color_model = (*colour == 0 || *colour == 4) ? "Gray" : "RGB";
  return p;
}

Expected<SourceInfo> read_png_info(std::string_view b, const SourceLimits& limits) {
  PngRead st{};
  st.data = reinterpret_cast<const unsigned char*>(b.data());
  st.size = b.size();
  // The largest side PNG allows, so that check_frame_size and the caller's limits decide about big
  // pictures instead of libpng's lower default.
  st.max_side = 0x7fffffff;
  st.max_chunk = 64u << 20;  // ancillary chunks (ICC, text) above 64 MiB are refused
  if (!read_header(&st)) return png_failure(ErrorCode::unsupported, st);
  QM_TRY(check_frame_size("png", st.width, st.height, limits));

  FrameProperties p;
  p.width = st.width;
  p.height = st.height;
  p.depth = st.color_type == PNG_COLOR_TYPE_PALETTE ? 8 : static_cast<uint32_t>(st.bit_depth);
  p.has_alpha = (st.color_type & PNG_COLOR_MASK_ALPHA) != 0 || st.trns;
  p.color_model = (st.color_type & PNG_COLOR_MASK_COLOR) ? "RGB" : "Gray";
  if (auto o = png_exif_orientation(ByteReader(b))) p.orientation = *o;

  SourceInfo info = single_frame(ImageType::png, p);
  // A count of 1 stays a still picture. The count comes from the file, so it is compared with the
  // limit before it sizes the list; each entry repeats the default image's properties.
  if (auto frames = apng_frames(ByteReader(b)); frames && *frames > 1) {
    if (*frames > limits.max_frames) return animation_too_many_frames(limits.max_frames);
    info.frames.assign(*frames, FrameInfo{p, GainMapKind::none});
  }
  return info;
}

Expected<DecodedFrame> decode_png_frame(std::string_view b, size_t index, const FrameProperties&,
                                  const SourceLimits& limits) {
  // Animation frames past the default image are not decoded here (the picture is its frame 0).
  if (index != 0) return reader_error("png", "only the first frame can be decoded");
  // Zeroed, so the flags start false and unallocated buffers are null, which std::free accepts.
  PngDecode st{};
  st.in.data = reinterpret_cast<const unsigned char*>(b.data());
  st.in.size = b.size();
  st.in.max_chunk = 64u << 20;
  st.max_pixels = limits.max_pixels;
  st.max_memory = limits.max_memory;
  st.limits = &limits;
  const bool ok = decode_pixels(&st);
  // Declared right after the decode, so each return below releases the buffers, including early
  // ones from QM_TRY.
  struct Free {
    PngDecode& st;
    ~Free() {
      std::free(st.pixels);
      std::free(st.rows);
      std::free(st.icc);
    }
  } free_buffers{st};
  // Both flags come with `ok` false and must be tested before it, or png_failure would report a
  // limit or a cancel as a PNG fault.
  if (st.over_limit) return reader_error("png", "the picture is larger than the limits");
  if (st.cancelled) return cancelled_error();
  if (!ok) return png_failure(ErrorCode::engine_failed, st.in);

  DecodedFrame frame;
  QM_TRY(prepare_frame("png", st.in.width, st.in.height, st.sixteen, limits, frame));
  // The copy length comes from the frame, so prepare_frame must size it as width × height × 4
  // samples, the layout decode_pixels produced.
  if (st.sixteen)
    std::memcpy(frame.pixels16.data(), st.pixels, frame.pixels16.size() * 2);
  else
    std::memcpy(frame.pixels8.data(), st.pixels, frame.pixels8.size());
  frame.grey = st.grey;
  if (st.icc) frame.icc = std::string(reinterpret_cast<char*>(st.icc), st.icc_length);
  return frame;
}

}  // namespace qm::imgsrc
