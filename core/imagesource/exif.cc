/*
 * Reads and patches the orientation in TIFF-structured blocks. The header gives the byte order and
 * the first directory's offset, the directory is listed as entries, and a value is then read or
 * overwritten 8 bytes into its entry. The byte order found in the header has to go along with
 * every later read.
 */
#include "imagesource/exif.h"

#include "imagesource/byte_reader.h"
#include "imagesource/signature.h"

namespace qm::imgsrc {

std::optional<TiffHeader> tiff_header(std::string_view block) {
  if (block.size() < 8 || !has_magic(block, ImageType::tiff)) return std::nullopt;
  const bool big = block.starts_with(tiff_byte_order_mark(true));
  return TiffHeader{big, *ByteReader(block).u32(4, big)};
}

std::string_view tiff_byte_order_mark(bool big) {
  // The signature table's classic TIFF row: little-endian first, then big-endian.
  return format_signature(ImageType::tiff).magic[big ? 1 : 0].lead;
}

std::vector<IfdEntry> read_ifd_entries(std::string_view block, bool big, uint64_t offset) {
  std::vector<IfdEntry> out;
  const ByteReader r(block);
  auto n = r.u16(offset, big);
  if (!n) return out;
  for (uint32_t i = 0; i < *n; ++i) {
    // Entries are 12 bytes each after the 2-byte count: for a directory at 8 they start at 10, 22,
    // 34.
    const uint64_t pos = offset + 2 + 12ull * i;
    if (!r.has(pos, 8)) break;
    out.push_back(IfdEntry{pos, *r.u16(pos, big), *r.u16(pos + 2, big), *r.u32(pos + 4, big)});
  }
  return out;
}

std::vector<IfdEntry> read_ifd0_entries(std::string_view block) {
  auto header = tiff_header(block);
  if (!header) return {};
  return read_ifd_entries(block, header->big, header->first_ifd);
}

std::optional<uint32_t> ifd_integer(std::string_view block, bool big, const IfdEntry& entry) {
  const ByteReader r(block);
  // A SHORT fills the first two of the four value bytes. Read as a LONG, a big-endian 6 would come
  // out as 0x00060000.
  if (entry.type == 3) {  // SHORT
    if (auto v = r.u16(entry.position + 8, big)) return *v;
    return std::nullopt;
  }
  if (entry.type == 4) return r.u32(entry.position + 8, big);  // LONG
  return std::nullopt;
}

std::optional<uint16_t> exif_orientation(std::string_view tiff) {
  auto header = tiff_header(tiff);
  if (!header) return std::nullopt;
  for (const IfdEntry& e : read_ifd_entries(tiff, header->big, header->first_ifd)) {
    if (e.tag != kTiffTagOrientation) continue;
    auto value = ifd_integer(tiff, header->big, e);
    // The first orientation entry decides; a bad value ends the search.
    if (!value || *value < 1 || *value > 8) return std::nullopt;
    return static_cast<uint16_t>(*value);
  }
  return std::nullopt;
}

bool set_exif_orientation(std::string& tiff, uint16_t orientation) {
  auto header = tiff_header(tiff);
  if (!header) return false;
  for (const IfdEntry& e : read_ifd_entries(tiff, header->big, header->first_ifd)) {
    if (e.tag != kTiffTagOrientation) continue;
    const unsigned n = e.type == 3 ? 2 : e.type == 4 ? 4 : 0;  // SHORT, LONG
    // Checked before the first write, so a failure leaves the block unchanged.
    if (n == 0 || !ByteReader(tiff).has(e.position + 8, n)) return false;
    for (unsigned i = 0; i < n; ++i) {
      // A SHORT 6 is written as 00 06 in big-endian order and as 06 00 in little-endian.
      const unsigned shift = 8 * (header->big ? n - 1 - i : i);
      tiff[e.position + 8 + i] = static_cast<char>((uint32_t{orientation} >> shift) & 0xFF);
    }
    return true;
  }
  return false;
}

std::optional<uint16_t> exif_payload_orientation(std::string_view payload) {
  // The length is given because the literal holds zero bytes, at which a plain conversion would
  // stop.
  if (payload.starts_with(std::string_view("Exif\0\0", 6))) payload.remove_prefix(6);
  return exif_orientation(payload);
}

}  // namespace qm::imgsrc
