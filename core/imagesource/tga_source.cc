// Truevision TGA: no signature, so the 18-byte header must look plausible field by field.
#include "imagesource/byte_reader.h"
#include "imagesource/codec.h"

namespace qm::imgsrc {

bool sniff_tga(std::string_view b) {
  ByteReader r(b);
  if (r.size() < 18) return false;
  const uint8_t map_type = *r.u8(1), image_type = *r.u8(2), depth = *r.u8(16);
  const uint8_t map_entry = *r.u8(7), descriptor = *r.u8(17);
  if (map_type > 1) return false;
  if (image_type != 1 && image_type != 2 && image_type != 3 && image_type != 9 &&
      image_type != 10 && image_type != 11)
    return false;
  const bool mapped = image_type == 1 || image_type == 9;
  if (mapped != (map_type == 1)) return false;
  if (map_type == 1 && map_entry != 15 && map_entry != 16 && map_entry != 24 && map_entry != 32)
    return false;
  if (depth != 8 && depth != 15 && depth != 16 && depth != 24 && depth != 32) return false;
  if ((descriptor & 0xC0) != 0) return false;  // the two top bits are reserved
  if (*r.le16(12) == 0 || *r.le16(14) == 0) return false;
  // 18-byte header, the image id, the colour map; some pixel data must follow.
  const uint64_t map_bytes = map_type ? uint64_t{*r.le16(5)} * ((map_entry + 7) / 8) : 0;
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

}  // namespace qm::imgsrc
