/*
 * Decodes a device-independent bitmap into RGBA rows, top row first. The header gives size, depth,
 * compression and palette place; from these come the colour masks and the row layout, and one loop
 * then fills the frame pixel by pixel. Run-length data is first expanded into one index per pixel,
 * so that it shares the palette step with plain indexed rows. The length of uncompressed pixel
 * data is checked once before the loop, which the unchecked reads inside it depend on.
 */
#include "imagesource/dib.h"

#include <bit>
#include <vector>

#include "imagesource/byte_reader.h"

namespace qm::imgsrc {

namespace {

// Scales the bits of `value` selected by `mask` to 0..255.
uint8_t masked(uint32_t value, uint32_t mask) {
  // Without a mask the shift would be 32 and the divisor 0, so an absent channel reads as 0.
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const uint32_t max = mask >> shift;
  // With mask 0x7C00 the shift is 10 and max 31: value 0x4000 gives 16, and 16 * 255 / 31 = 131.
  return static_cast<uint8_t>(((value & mask) >> shift) * 255u / max);
}

// Run-length data (BI_RLE8 with `bpp` 8, BI_RLE4 with 4) expanded into palette indices, one byte
// per pixel, rows in stored order (bottom row first). Pixels the data skips stay index 0.
Expected<std::vector<uint8_t>> expand_rle(const ByteReader& r, uint64_t at, uint16_t bpp, uint32_t width,
                                          uint32_t height, const SourceLimits& limits) {
  std::vector<uint8_t> out(size_t{width} * height, 0);
  uint64_t x = 0, y = 0;
  // Pixels outside the bitmap are dropped, yet x still advances, so a run that is too long is cut
  // at the right edge and does not wrap into the next row.
  auto put = [&](uint8_t index) {
    if (x < width && y < height) out[size_t{y} * width + x] = index;
    ++x;
  };
  // For 4 bits the high half comes first: byte 0xAB yields A for even i and B for odd i.
  auto nibble = [&](uint8_t byte, uint64_t i) -> uint8_t {
    if (bpp == 8) return byte;
    return i % 2 == 0 ? byte >> 4 : byte & 0x0F;
  };
  // Ends once y reaches the height, so data that closes its last row with an end of line needs no
  // end-of-bitmap code.
  while (y < height) {
    if (x == 0 && y % 64 == 0 && is_cancelled(limits)) return cancelled_error();
    const auto count = r.u8(at), value = r.u8(at + 1);
    if (!count || !value) return decode_error("bmp", "the compressed pixel data is cut short");
    at += 2;
    if (*count > 0) {  // a run: one index, or two alternating ones
      for (uint32_t i = 0; i < *count; ++i) put(nibble(*value, i));
      continue;
    }
    switch (*value) {
      case 0:  // end of line
        x = 0;
        ++y;
        break;
      case 1:  // end of bitmap
        return out;
      case 2: {  // move right and up
        const auto dx = r.u8(at), dy = r.u8(at + 1);
        if (!dx || !dy) return decode_error("bmp", "the compressed pixel data is cut short");
        at += 2;
        // The jump may leave the bitmap: put checks both coordinates, and a y past the top ends
        // the loop.
        x += *dx;
        y += *dy;
        break;
      }
      default: {  // literal indices, padded to an even number of bytes
        const uint32_t n = *value;
        const uint64_t bytes = bpp == 8 ? n : (uint64_t{n} + 1) / 2;
        if (!r.has(at, bytes)) return decode_error("bmp", "the compressed pixel data is cut short");
        for (uint32_t i = 0; i < n; ++i) put(nibble(*r.u8(at + (bpp == 8 ? i : i / 2)), i));
        // Five 4-bit indices take 3 bytes and one of padding, so the next code starts 4 bytes on.
        at += bytes + (bytes & 1);
        break;
      }
    }
  }
  return out;
}

}  // namespace

Expected<DecodedFrame> decode_dib(std::string_view file, const DibLayout& layout,
                                  const SourceLimits& limits) {
  const ByteReader r(file);
  const uint64_t h0 = layout.header;
  auto size = r.le32(h0);
  if (!size) return decode_error("bmp", "the header is cut short");
  int64_t width = 0, height = 0;
  uint16_t bpp = 0;
  uint32_t compression = 0, colours = 0;
  uint64_t palette_at = 0, palette_entry = 4;
  // The 12-byte header has unsigned 16-bit sizes and palette entries of three bytes, without the
  // fourth byte of later versions.
  if (*size == 12) {
    auto w = r.le16(h0 + 4), h = r.le16(h0 + 6), d = r.le16(h0 + 10);
    if (!w || !h || !d) return decode_error("bmp", "the header is cut short");
    width = *w;
    height = *h;
    bpp = *d;
    palette_at = h0 + 12;
    palette_entry = 3;
  } else if (*size >= 40) {
    auto w = r.le32(h0 + 4), h = r.le32(h0 + 8), c = r.le32(h0 + 16), n = r.le32(h0 + 32);
    auto d = r.le16(h0 + 14);
    if (!w || !h || !d || !c || !n) return decode_error("bmp", "the header is cut short");
    // Sizes are signed here, as a negative height marks rows stored top down. They are held in 64
    // bits so that negating the lowest 32-bit height cannot overflow.
    width = static_cast<int32_t>(*w);
    height = static_cast<int32_t>(*h);
    bpp = *d;
    compression = *c;
    colours = *n;
    palette_at = h0 + *size;
  } else {
    return decode_error("bmp", "unknown header size");
  }
  const bool top_down = height < 0;
  if (top_down) height = -height;
  if (layout.icon) height /= 2;  // XOR bitmap and AND mask
  // Tested after the halving, so an icon with a stored height of 1 is refused too.
  if (width <= 0 || height <= 0) return decode_error("bmp", "bad size");

  // Bit fields: masks follow a 40-byte header, or sit inside a V2+ header.
  uint32_t masks[4] = {0, 0, 0, 0};
  if (compression == 3 || compression == 6) {
    if (bpp != 16 && bpp != 32) return decode_error("bmp", "bit fields need 16 or 32 bits per pixel");
    const uint64_t at = h0 + 40;
    // The masks start 40 bytes in for both placements. The fourth, alpha, is read only for
    // compression 6 or a header long enough to hold it.
    for (int i = 0; i < (compression == 6 || *size >= 56 ? 4 : 3); ++i) {
      auto m = r.le32(at + 4 * i);
      if (!m) return decode_error("bmp", "the colour masks are cut short");
      masks[i] = *m;
    }
    if (*size == 40) palette_at += compression == 6 ? 16 : 12;
  } else if (compression == 1 || compression == 2) {
    if (bpp != (compression == 1 ? 8 : 4))
      return decode_error("bmp", "run-length data does not match the bits per pixel");
    if (top_down) return decode_error("bmp", "run-length data cannot be stored top down");
  } else if (compression != 0) {
    return reader_error("bmp", "compressed bitmaps are not decoded");
  } else if (bpp == 16) {
    // Plain 16-bit pixels hold five bits per channel, with the top bit unused.
    masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
  } else if (bpp == 32) {
    masks[0] = 0x00FF0000, masks[1] = 0x0000FF00, masks[2] = 0x000000FF;
    if (*size >= 56) masks[3] = r.le32(h0 + 52).value_or(0);
  }
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
    return decode_error("bmp", "unknown bits per pixel");

  DecodedFrame frame;
  QM_TRY(prepare_frame("bmp", static_cast<uint64_t>(width), static_cast<uint64_t>(height), false, limits, frame));
  const bool rle = compression == 1 || compression == 2;
  std::vector<uint8_t> rle_indices;
  if (rle) {
    auto expanded = expand_rle(r, layout.pixels, bpp, frame.width, frame.height, limits);
    if (!expanded.ok()) return std::move(expanded).error();
    rle_indices = std::move(*expanded);
  }
  // Rows are padded to 4 bytes: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 = 3 words, so 12
  // bytes for 9 of colour.
  const uint64_t stride = ((uint64_t{bpp} * frame.width + 31) / 32) * 4;
  if (!rle && !r.has(layout.pixels, stride * frame.height))
    return decode_error("bmp", "the pixel data is cut short");
  const uint64_t mask_stride = ((uint64_t{frame.width} + 31) / 32) * 4;
  const uint64_t mask_at = layout.pixels + stride * frame.height;
  // An icon whose AND mask does not fit in the file is still decoded, just without the mask.
  // 32-bit icons take their alpha from the pixels instead.
  const bool and_mask = !rle && layout.icon && bpp != 32 && r.has(mask_at, mask_stride * frame.height);
  // A count of 0, or one too large for the depth, means the full table: at 4 bits, 0 gives 16
  // entries and 10 gives 10.
  const uint32_t palette_size = bpp <= 8 ? (colours && colours < (1u << bpp) ? colours : 1u << bpp) : 0;

  bool any_alpha = false;
  for (uint32_t y = 0; y < frame.height; ++y) {
    if (is_cancelled(limits)) return cancelled_error();
    // Bottom-up storage turns output row 0 of a 10-row picture into stored row 9. Run-length
    // indices and the AND mask use the same stored row.
    const uint32_t src_row = top_down ? y : frame.height - 1 - y;
    const uint64_t row = layout.pixels + stride * src_row;
    for (uint32_t x = 0; x < frame.width; ++x) {
      uint8_t* out = frame.pixels8.data() + (size_t{y} * frame.width + x) * 4;
      out[3] = 255;
      if (bpp <= 8) {
        uint32_t index = 0;
        if (rle) {
          index = rle_indices[size_t{src_row} * frame.width + x];
        } else {
          const uint64_t bit = uint64_t{x} * bpp;
          const uint8_t byte = *r.u8(row + bit / 8);
          // At 4 bits, x = 3 starts at bit 12: byte 1 of the row, shifted by 8 - 4 - 4 = 0, gives
          // its low half.
          index = (byte >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        }
        // An index without a palette entry, or with one past the end of the file, leaves the
        // colour bytes as they were and the pixel opaque.
        if (index < palette_size) {
          auto entry = r.bytes(palette_at + index * palette_entry, 3);
          if (entry) {
            out[0] = static_cast<uint8_t>((*entry)[2]);
            out[1] = static_cast<uint8_t>((*entry)[1]);
            out[2] = static_cast<uint8_t>((*entry)[0]);
          }
        }
      } else if (bpp == 24) {
        const auto px = *r.bytes(row + uint64_t{x} * 3, 3);
        out[0] = static_cast<uint8_t>(px[2]);
        out[1] = static_cast<uint8_t>(px[1]);
        out[2] = static_cast<uint8_t>(px[0]);
      } else {
        const uint32_t v = bpp == 16 ? *r.le16(row + uint64_t{x} * 2) : *r.le32(row + uint64_t{x} * 4);
        out[0] = masked(v, masks[0]);
        out[1] = masked(v, masks[1]);
        out[2] = masked(v, masks[2]);
        // Icons keep alpha in the fourth byte of 32-bit pixels.
        const uint32_t alpha_mask = layout.icon && bpp == 32 ? 0xFF000000u : masks[3];
        if (alpha_mask) {
          out[3] = masked(v, alpha_mask);
          any_alpha = any_alpha || out[3] != 0;
        }
      }
      if (and_mask) {
        const uint8_t byte = *r.u8(mask_at + mask_stride * src_row + x / 8);
        // The leftmost pixel is the top bit of its mask byte; a set bit makes the pixel
        // transparent.
        if ((byte >> (7 - x % 8)) & 1) out[3] = 0;
      }
    }
  }
  // An alpha channel that is zero everywhere is an unused byte, not transparency.
  if (!any_alpha && (masks[3] || (layout.icon && bpp == 32)))
    for (size_t i = 3; i < frame.pixels8.size(); i += 4) frame.pixels8[i] = 255;
  return frame;
}

}  // namespace qm::imgsrc
