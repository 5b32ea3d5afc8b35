#include "imagesource/exif.h"

#include "imagesource/byte_reader.h"

namespace qm::imgsrc {

std::optional<uint16_t> exif_orientation(std::string_view tiff) {
  ByteReader r(tiff);
  bool big;
  if (r.starts_with_at(0, std::string_view("II*\0", 4)))
    big = false;
  else if (r.starts_with_at(0, std::string_view("MM\0*", 4)))
    big = true;
  else
    return std::nullopt;
  auto ifd = r.u32(4, big);
  if (!ifd) return std::nullopt;
  auto count = r.u16(*ifd, big);
  if (!count) return std::nullopt;
  for (uint64_t i = 0; i < *count; ++i) {
    const uint64_t entry = uint64_t{*ifd} + 2 + 12 * i;
    auto tag = r.u16(entry, big), type = r.u16(entry + 2, big);
    if (!tag || !type) return std::nullopt;
    if (*tag != 274) continue;
    if (*type != 3) return std::nullopt;  // SHORT
    auto value = r.u16(entry + 8, big);
    if (!value || *value < 1 || *value > 8) return std::nullopt;
    return *value;
  }
  return std::nullopt;
}

std::optional<uint16_t> exif_payload_orientation(std::string_view payload) {
  if (payload.starts_with(std::string_view("Exif\0\0", 6))) payload.remove_prefix(6);
  return exif_orientation(payload);
}

}  // namespace qm::imgsrc
