// Reading and building TIFF-structured EXIF blocks.
#include "engine/image/metadata/image_metadata.h"

#include "imagesource/byte_reader.h"

namespace qm {

using imgsrc::ByteReader;

bool tiff_header(std::string_view block, bool* big) {
  if (block.size() < 8) return false;
  const bool le = block.starts_with(std::string_view("II*\0", 4));
  const bool be = block.starts_with(std::string_view("MM\0*", 4));
  if (big) *big = be;
  return le || be;
}

std::vector<IfdEntry> read_ifd_entries(std::string_view block, bool big, uint64_t offset) {
  std::vector<IfdEntry> out;
  const ByteReader r(block);
  auto n = r.u16(offset, big);
  if (!n) return out;
  for (uint32_t i = 0; i < *n; ++i) {
    const uint64_t pos = offset + 2 + 12ull * i;
    if (!r.has(pos, 8)) break;
    out.push_back(IfdEntry{pos, *r.u16(pos, big), *r.u16(pos + 2, big), *r.u32(pos + 4, big)});
  }
  return out;
}

std::vector<IfdEntry> read_ifd0_entries(std::string_view block) {
  bool big = false;
  if (!tiff_header(block, &big)) return {};
  return read_ifd_entries(block, big, *ByteReader(block).u32(4, big));
}

std::optional<uint16_t> read_exif_orientation(std::string_view block) {
  bool big = false;
  if (!tiff_header(block, &big)) return std::nullopt;
  const ByteReader r(block);
  for (const IfdEntry& e : read_ifd0_entries(block))
    if (e.tag == kTagOrientation) return r.has(e.position, 10) ? r.u16(e.position + 8, big) : std::nullopt;
  return std::nullopt;
}

std::string build_orientation_exif(uint16_t orientation) {
  std::string b("II*\0", 4);
  auto le16 = [&](uint16_t v) {
    b.push_back(static_cast<char>(v & 0xFF));
    b.push_back(static_cast<char>(v >> 8));
  };
  auto le32 = [&](uint32_t v) {
    le16(static_cast<uint16_t>(v & 0xFFFF));
    le16(static_cast<uint16_t>(v >> 16));
  };
  le32(8);  // IFD0 right after the header
  le16(1);
  le16(kTagOrientation);
  le16(3);  // SHORT
  le32(1);
  le16(orientation);
  le16(0);
  le32(0);  // no next directory
  return b;
}

bool exif_has_gps(std::string_view block) {
  for (const IfdEntry& e : read_ifd0_entries(block))
    if (e.tag == kTagGpsIfd) return true;
  return false;
}

bool exif_orientation_only(std::string_view block) {
  if (!tiff_header(block)) return false;
  for (const IfdEntry& e : read_ifd0_entries(block))
    if (e.tag != kTagOrientation) return false;
  return true;
}

}  // namespace qm
