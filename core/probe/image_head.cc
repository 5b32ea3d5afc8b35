/*
 * Reads picture facts straight from header bytes, without decoding pixels. The PNG and GIF readers
 * walk block by block, WebP is read at fixed offsets, and the HEIF and JPEG readers mostly search
 * for marker strings. Optional facts stay unset where the bytes do not decide them, so a caller
 * can tell "no" from "unknown".
 */
#include "probe/image_head.h"

#include "imagesource/byte_reader.h"

namespace qm {

namespace {

using imgsrc::ByteReader;
using imgsrc::contains;

constexpr std::string_view kIsoGainMap = "urn:iso:std:iso:ts:21496";

// Size of a GIF colour table whose flags byte is `flags`: 3 × 2^((flags & 7) + 1).
uint64_t colour_table_bytes(uint8_t flags) { return uint64_t{3} << ((flags & 7) + 1); }

// Skips data sub-blocks (a length byte L and L bytes, until L = 0); none when they run past.
std::optional<uint64_t> skip_sub_blocks(const ByteReader& r, uint64_t off) {
  for (;;) {
    auto length = r.u8(off);
    if (!length) return std::nullopt;
    // Each round advances at least one byte, so the loop ends. Bytes 02 AA BB 00 at offset 10 give
    // 14, just past the terminator.
    ++off;
    if (*length == 0) return off;
    off += *length;
  }
}

}  // namespace

ImageHeadFacts png_head_facts(std::string_view head) {
  ImageHeadFacts facts;
  const ByteReader r(head);
  // 33 bytes are the 8-byte signature plus the whole IHDR chunk, so the unchecked reads at 24 and
  // 25 stay in range.
  if (r.size() < 33 || !r.starts_with_at(12, "IHDR")) return facts;
  facts.bit_depth = *r.u8(24);
  const uint8_t colour = *r.u8(25);
  // Types 4 and 6 are grey and RGB with an alpha channel.
  facts.has_alpha = colour == 4 || colour == 6;
  facts.animated = false;
  for (uint64_t off = 8; r.has(off, 8);) {
    const std::string_view type = *r.bytes(off + 4, 4);
    if (type == "IDAT" || type == "IEND") break;
    if (type == "acTL") facts.animated = true;
    if (type == "tRNS") facts.has_alpha = true;
    // 12 covers length, type and CRC: IHDR's 13 data bytes lead from offset 8 to 33.
    off += 12 + uint64_t{*r.be32(off)};  // 64-bit: a huge length just ends the walk
  }
  return facts;
}

std::optional<GifWalk> gif_block_walk(std::string_view data) {
  const ByteReader r(data);
  if (r.size() < 13) return std::nullopt;
  GifWalk walk;
  // Skips the 6-byte signature and the 7-byte screen descriptor; flag 0x80 announces a global
  // colour table, 768 bytes at its largest.
  uint64_t off = 13;
  if (*r.u8(10) & 0x80) off += colour_table_bytes(*r.u8(10));
  bool seen_image = false;
  for (;;) {
    auto block = r.u8(off);
    if (!block) break;
    if (*block == 0x2C) {
      if (seen_image) {
        walk.animated = true;
        break;
      }
      auto flags = r.u8(off + 9);
      seen_image = true;
      // Cut data ends the walk but keeps what was found so far.
      if (!flags) break;
      off += 10;
      if (*flags & 0x80) off += colour_table_bytes(*flags);
      off += 1;  // LZW code size
      auto next = skip_sub_blocks(r, off);
      if (!next) break;
      off = *next;
    } else if (*block == 0x21) {
      auto label = r.u8(off + 1);
      if (!label) break;
      if (!seen_image && *label == 0xF9) {
        // Introducer, label and block size come first, so the packed byte is at +3; its lowest bit
        // marks a transparent colour.
        auto packed = r.u8(off + 3);
        if (packed) walk.transparent = (*packed & 1) != 0;
      }
      auto next = skip_sub_blocks(r, off + 2);
      if (!next) break;
      off = *next;
    } else {
      break;
    }
  }
  return walk;
}

ImageHeadFacts webp_head_facts(std::string_view head) {
  ImageHeadFacts facts;
  const ByteReader r(head);
  if (r.size() < 30 || !r.starts_with_at(12, "VP8")) return facts;
  const char variant = head[15];
  if (variant == 'X') {
    const uint8_t flags = *r.u8(20);
    facts.has_alpha = (flags & 0x10) != 0;
    facts.animated = (flags & 0x02) != 0;
    facts.exif = (flags & 0x08) != 0;
  } else if (variant == 'L') {
    // After the signature byte at 20 come 14 bits each of width and height, which puts the alpha
    // bit at 0x10 of byte 24.
    facts.has_alpha = (*r.u8(24) & 0x10) != 0;
    facts.animated = false;
  } else if (variant == ' ') {
    facts.has_alpha = false;
    facts.animated = false;
  }
  return facts;
}

ImageHeadFacts heif_head_facts(std::string_view head) {
  ImageHeadFacts facts;
  const ByteReader r(head);
  // Only a match sets alpha; absence in the head leaves it unknown.
  if (contains(head, "auxiliary:alpha") || contains(head, "auxid:alpha")) facts.has_alpha = true;
  if (r.size() >= 13 && r.starts_with_at(8, "avis"))
    facts.animated = true;
  else if (r.size() >= 4)
    facts.animated = contains(head.substr(0, 64), "msf1");
  else
    facts.animated = false;
  if (r.size() >= 10 && (contains(head, "hdrgainmap") || contains(head, kIsoGainMap)))
    facts.gain_map = true;
  return facts;
}

bool jpeg_head_has_gain_map(std::string_view head) {
  return contains(head, "hdrgainmap") || contains(head, "hdrgm:Version") || contains(head, kIsoGainMap);
}

bool jpeg_head_has_mpf(std::string_view head) {
  // The explicit length keeps the NUL in the pattern, which a plain literal would drop.
  return contains(head, std::string_view("MPF\0", 4));
}

}  // namespace qm
