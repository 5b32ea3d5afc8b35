// Containers and EXIF blocks assembled byte by byte for the metadata tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::test {

// The narrowing to char keeps eight bits, so anything above 0xFFFF loses its upper part.
inline void be16(std::string& o, uint32_t v) {
  o.push_back(char(v >> 8));
  o.push_back(char(v & 0xFF));
}
inline void be32(std::string& o, uint32_t v) {
  be16(o, v >> 16);
  be16(o, v & 0xFFFF);
}
inline void le16(std::string& o, uint32_t v) {
  o.push_back(char(v & 0xFF));
  o.push_back(char(v >> 8));
}
inline void le32(std::string& o, uint32_t v) {
  le16(o, v & 0xFFFF);
  le16(o, v >> 16);
}

// The value field is written as it stands: a small value inline, or an offset from the block's
// start. With n entries the tail begins at 14 + 12n, so at 26 for one.
struct TiffEntry {
  uint16_t tag, type;
  uint32_t count, value;
};

// A little-endian TIFF block: header, IFD0 at 8 with the entries, next-IFD 0, then `tail`.
inline std::string tiff_le(const std::vector<TiffEntry>& entries, std::string_view tail = {}) {
  // The explicit length keeps the NUL that belongs to the header.
  std::string o("II*\0", 4);
  le32(o, 8);
  le16(o, static_cast<uint32_t>(entries.size()));
  for (const auto& e : entries) {
    le16(o, e.tag);
    le16(o, e.type);
    le32(o, e.count);
    le32(o, e.value);
  }
  le32(o, 0);
  o += tail;
  return o;
}

// A big-endian block with one Orientation entry.
inline std::string tiff_be_orientation(uint16_t v) {
  std::string o("MM\0*", 4);
  be32(o, 8);
  be16(o, 1);
  be16(o, 0x0112);
  be16(o, 3);
  be32(o, 1);
  // A big-endian SHORT fills the first half of the four-byte value field, so the padding follows
  // it; be32 would make it read as 0.
  be16(o, v);
  be16(o, 0);
  be32(o, 0);
  return o;
}

inline std::string jpeg_segment(uint8_t marker, std::string_view body) {
  std::string o{char(0xFF), char(marker)};
  // The length counts its own two bytes but not the marker, so a body may hold at most 65533
  // bytes.
  be16(o, static_cast<uint32_t>(body.size() + 2));
  o += body;
  return o;
}

// SOI, the segments, a start of scan with a little data, EOI.
inline std::string jpeg_with(const std::vector<std::string>& segments) {
  std::string o{char(0xFF), char(0xD8)};
  for (const auto& s : segments) o += s;
  o += jpeg_segment(0xDA, std::string("\x01\x01\x00\x00\x3f\x00", 6));
  o += "scan data";
  o += std::string{char(0xFF), char(0xD9)};
  return o;
}

// Sequence numbers start at 1 in the ICC convention; nothing here checks them against the count.
inline std::string icc_segment(uint8_t seq, uint8_t count, std::string_view data) {
  std::string body("ICC_PROFILE\0", 12);
  body.push_back(char(seq));
  body.push_back(char(count));
  body += data;
  return jpeg_segment(0xE2, body);
}

// Offsets inside the block count from after the six-byte prefix.
inline std::string exif_segment(std::string_view block) {
  return jpeg_segment(0xE1, std::string("Exif\0\0", 6) + std::string(block));
}

inline std::string xmp_segment_of(std::string_view packet) {
  return jpeg_segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) + std::string(packet));
}

inline std::string riff_chunk(std::string_view type, std::string_view data) {
  std::string o(type);
  le32(o, static_cast<uint32_t>(data.size()));
  o += data;
  // The pad byte is left out of the stated size: three data bytes state 3 but occupy 4.
  if (data.size() & 1) o.push_back('\0');
  return o;
}

inline std::string webp_with(const std::vector<std::string>& chunks) {
  std::string body = "WEBP";
  for (const auto& c : chunks) body += c;
  std::string o = "RIFF";
  // Covers the WEBP tag and the chunks, not the eight bytes before them; no chunks gives 4.
  le32(o, static_cast<uint32_t>(body.size()));
  return o + body;
}

// The size includes its own field and the type, which must be four characters; an empty payload
// gives 8.
inline std::string box(std::string_view type, std::string_view payload) {
  std::string o;
  be32(o, static_cast<uint32_t>(payload.size() + 8));
  o += type;
  o += payload;
  return o;
}

// The three zeros are the flags, making the box 12 bytes larger than its payload.
inline std::string full_box(std::string_view type, uint8_t version, std::string_view payload) {
  std::string p{char(version), 0, 0, 0};
  return box(type, p + std::string(payload));
}

}  // namespace qm::test
