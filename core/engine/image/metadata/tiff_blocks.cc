// Building and checking TIFF-structured EXIF blocks.
#include "engine/image/metadata/image_metadata.h"

namespace qm {

std::string build_orientation_exif(uint16_t orientation) {
  // Byte order must match the two lambdas, which write the low byte first.
  std::string b(imgsrc::tiff_byte_order_mark(false));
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
  // A SHORT fills only half of the 4-byte value field, and these two bytes complete it.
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
  // Needed because a block without a header could list no entries and would then pass the loop. An
  // empty IFD0 does pass.
  if (!tiff_header(block)) return false;
  for (const IfdEntry& e : read_ifd0_entries(block))
    if (e.tag != kTagOrientation) return false;
  return true;
}

}  // namespace qm
