// The image-source layer's readers of TIFF-structured blocks and ISO base-media boxes over
// untrusted bytes: the box walk and each "iloc" and "ipma" it finds, the HEIF item readers, and
// the EXIF orientation read and rewrite.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "imagesource/exif.h"
#include "imagesource/isobmff.h"

namespace {

// Walks every box and its children (container boxes hold boxes after a 0 or 4 byte header).
void walk(std::string_view bytes, std::uint64_t start, std::uint64_t end, int depth) {
  if (depth > 4) return;
  for (const qm::imgsrc::BoxSpan& b : qm::imgsrc::read_boxes(bytes, start, end)) {
    if (b.type == "iloc") (void)qm::imgsrc::read_iloc(bytes, b);
    if (b.type == "ipma") (void)qm::imgsrc::read_ipma(bytes, b);
    walk(bytes, b.payload, b.end, depth + 1);
    walk(bytes, b.payload + 4, b.end, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  walk(bytes, 0, bytes.size(), 0);
  (void)qm::imgsrc::read_heif_meta(bytes);
  (void)qm::imgsrc::read_heif_items(bytes);
  (void)qm::imgsrc::exif_payload_orientation(bytes);
  if (const auto header = qm::imgsrc::tiff_header(bytes))
    for (const auto& e : qm::imgsrc::read_ifd_entries(bytes, header->big, header->first_ifd))
      (void)qm::imgsrc::ifd_integer(bytes, header->big, e);
  std::string copy(bytes);
  (void)qm::imgsrc::set_exif_orientation(copy, 6);
  return 0;
}
