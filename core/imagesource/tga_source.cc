// Truevision TGA: no signature, so the 18-byte header must look plausible field by field.
#include <cstring>

#include "imagesource/byte_reader.h"
#include "imagesource/codec.h"

namespace qm::imgsrc {

// The length test comes first because the fixed-offset reads below are dereferenced unchecked.
// Both TGA readers in this file call this function before their own reads, so loosening it also
// loosens what they may assume.
bool sniff_tga(std::string_view b) {
  ByteReader r(b);
  if (r.size() < 18) return false;
  const uint8_t map_type = *r.u8(1), image_type = *r.u8(2), depth = *r.u8(16);
  const uint8_t map_entry = *r.u8(7), descriptor = *r.u8(17);
  if (map_type > 1) return false;
  if (image_type != 1 && image_type != 2 && image_type != 3 && image_type != 9 &&
      image_type != 10 && image_type != 11)
    return false;
  // Types 1 and 9 are the colour-mapped ones. A map with any other type, or a mapped type without
  // one, is refused.
  const bool mapped = image_type == 1 || image_type == 9;
  if (mapped != (map_type == 1)) return false;
  if (map_type == 1 && map_entry != 15 && map_entry != 16 && map_entry != 24 && map_entry != 32)
    return false;
  if (depth != 8 && depth != 15 && depth != 16 && depth != 24 && depth != 32) return false;
  if ((descriptor & 0xC0) != 0) return false;  // the two top bits are reserved
  // A zero width or height stops here; decode_tga_frame later divides by the width.
  if (*r.le16(12) == 0 || *r.le16(14) == 0) return false;
  // 18-byte header, the image id, the colour map; some pixel data must follow.
  const uint64_t map_bytes = map_type ? uint64_t{*r.le16(5)} * ((map_entry + 7) / 8) : 0;
  // With no id and a map of 256 entries at 24 bits, the map takes 256 × 3 = 768 bytes, so pixel
  // data must exist at offset 786.
  return r.left(18 + uint64_t{*r.u8(0)} + map_bytes) > 0;
}

Expected<SourceInfo> read_tga_info(std::string_view b, const SourceLimits& limits) {
  ByteReader r(b);
  if (!sniff_tga(b)) return reader_error("tga", "not a TGA picture");
  const uint16_t width = *r.le16(12), height = *r.le16(14);
  const uint8_t image_type = *r.u8(2), depth = *r.u8(16), alpha_bits = *r.u8(17) & 0x0F;
  QM_TRY(check_frame_size("tga", width, height, limits));
  FrameProperties p;
  p.width = width;
  p.height = height;
  const bool grey = image_type == 3 || image_type == 11;
  p.color_model = grey ? "Gray" : "RGB";
  p.has_alpha = alpha_bits > 0 || (!grey && depth == 32) || (grey && depth == 16);
  return single_frame(ImageType::tga, std::move(p));
}

Expected<DecodedFrame> decode_tga_frame(std::string_view b, size_t index, const FrameProperties&,
                                  const SourceLimits& limits) {
  // The format is read as a single picture, so index 0 is the sole valid one.
  if (index != 0) return reader_error("tga", "no such frame");
  ByteReader r(b);
  if (!sniff_tga(b)) return decode_error("tga", "not a TGA picture");
  const uint8_t id_length = *r.u8(0), map_type = *r.u8(1), type = *r.u8(2);
  const uint16_t map_first = *r.le16(3), map_length = *r.le16(5);
  const uint8_t map_entry = *r.u8(7), depth = *r.u8(16), descriptor = *r.u8(17);
  // The sniff lets through only 1 to 3 and 9 to 11, so "9 or more" is enough to tell the
  // run-length types.
  const bool rle = type >= 9, mapped = type == 1 || type == 9, grey = type == 3 || type == 11;
  DecodedFrame frame;
  QM_TRY(prepare_frame("tga", *r.le16(12), *r.le16(14), false, limits, frame));
  frame.grey = grey;
  const uint64_t map_at = 18 + uint64_t{id_length};
  // Rounds up to whole bytes: a 15-bit entry takes (15 + 7) / 8 = 2.
  const uint64_t map_bytes_per = (map_entry + 7u) / 8;
  // The map length counts only when a map is declared; otherwise pixels follow the id directly.
  uint64_t at = map_at + (map_type ? uint64_t{map_length} * map_bytes_per : 0);
  const unsigned bytes_per = (depth + 7u) / 8;
  const bool alpha = (descriptor & 0x0F) != 0;
  // Grey samples take 1 or 2 bytes, colours (stored or in the map) 2 to 4.
  const uint64_t colour_bytes = mapped ? map_bytes_per : bytes_per;
  if (bytes_per == 0 || (grey ? bytes_per > 2 : colour_bytes < 2 || colour_bytes > 4))
    return decode_error("tga", "unknown bits per pixel");

  // One stored pixel (or colour-map entry) of `n` bytes at `off` to RGBA.
  auto colour = [&](uint64_t off, unsigned n, bool is_grey, uint8_t* out) {
    auto px = r.bytes(off, n);
    if (!px) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(px->data());
    out[3] = 255;
    if (is_grey) {
      out[0] = out[1] = out[2] = p[0];
      if (n == 2) out[3] = p[1];
    } else if (n == 2) {  // 5-5-5, top bit alpha
      // The two bytes are little-endian. Bytes 00 7C give 0x7C00: red 31, scaled to 255, with
      // green and blue 0.
      const unsigned v = p[0] | (p[1] << 8);
      out[0] = static_cast<uint8_t>(((v >> 10) & 31) * 255 / 31);
      out[1] = static_cast<uint8_t>(((v >> 5) & 31) * 255 / 31);
      out[2] = static_cast<uint8_t>((v & 31) * 255 / 31);
      // The top bit counts only if the descriptor declares alpha bits; otherwise the pixel keeps
      // the opaque 255 set above.
      if (alpha) out[3] = (v & 0x8000) ? 255 : 0;
    } else {  // BGR(A)
      out[0] = p[2];
      out[1] = p[1];
      out[2] = p[0];
      if (n == 4 && alpha) out[3] = p[3];
    }
    return true;
  };
  auto pixel = [&](uint64_t off, uint8_t* out) {
    if (!mapped) return colour(off, bytes_per, grey, out);
    auto index_bytes = r.bytes(off, bytes_per);
    if (!index_bytes) return false;
    // The cast to unsigned matters: where char is signed, index 200 would otherwise turn negative.
    uint32_t i = static_cast<uint8_t>((*index_bytes)[0]);
    if (bytes_per == 2) i |= uint32_t{static_cast<uint8_t>((*index_bytes)[1])} << 8;
    // The first comparison keeps the subtraction from wrapping. With a first index of 16 and a
    // length of 16, indices 16 to 31 are in the map.
    if (i < map_first || i - map_first >= map_length) {  // outside the map: opaque black
      out[0] = out[1] = out[2] = 0;
      out[3] = 255;
      return true;
    }
    // Index 20 in a map starting at 16 with 3-byte entries lies 4 × 3 = 12 bytes past the map's
    // start.
    return colour(map_at + (i - map_first) * map_bytes_per, static_cast<unsigned>(map_bytes_per), false, out);
  };

  // Stored order: bottom row first unless descriptor bit 5; right to left when bit 4.
  const bool top_first = (descriptor & 0x20) != 0, right_first = (descriptor & 0x10) != 0;
  const uint64_t total = uint64_t{frame.width} * frame.height;
  uint64_t n = 0;
  // Maps the k-th stored pixel to its place in a top-down, left-to-right RGBA buffer. In a 4 × 3
  // picture stored bottom row first, k = 1 goes to row 2, column 1, byte (2 × 4 + 1) × 4 = 36.
  auto place = [&](uint64_t k) -> uint8_t* {
    const uint64_t row = k / frame.width, col = k % frame.width;
    const uint64_t y = top_first ? row : frame.height - 1 - row;
    const uint64_t x = right_first ? frame.width - 1 - col : col;
    return frame.pixels8.data() + (y * frame.width + x) * 4;
  };
  while (n < total) {
    // Cancellation is looked at when n stands at the start of a row, not for each pixel.
    if (n % frame.width == 0 && is_cancelled(limits)) return cancelled_error();
    if (!rle) {
      if (!pixel(at, place(n))) return decode_error("tga", "the pixel data is cut short");
      at += bytes_per;
      ++n;
      continue;
    }
    auto head = r.u8(at++);
    if (!head) return decode_error("tga", "the pixel data is cut short");
    // The low seven bits hold the count less one and the top bit marks a run: 0x83 repeats one
    // pixel 4 times, 0x03 is followed by 4 separate pixels.
    const uint64_t count = (*head & 0x7F) + 1u;
    if (*head & 0x80) {
      uint8_t rgba[4];
      if (!pixel(at, rgba)) return decode_error("tga", "the pixel data is cut short");
      at += bytes_per;
      // The second condition cuts a packet that would run past the last pixel. Copies go through
      // place() one at a time, so a run may cross a row end in either stored direction.
      for (uint64_t k = 0; k < count && n < total; ++k, ++n) std::memcpy(place(n), rgba, 4);
    } else {
      for (uint64_t k = 0; k < count && n < total; ++k, ++n, at += bytes_per)
        if (!pixel(at, place(n))) return decode_error("tga", "the pixel data is cut short");
    }
  }
  return frame;
}

}  // namespace qm::imgsrc
