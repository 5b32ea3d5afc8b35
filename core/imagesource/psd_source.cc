// Photoshop document (PSD and large-document PSB): the fixed 26-byte file header.
#include "imagesource/byte_reader.h"
#include "imagesource/codec.h"

namespace qm::imgsrc {

bool sniff_psd(std::string_view b) {
  ByteReader r(b);
  auto version = r.be16(4);
  return r.starts_with_at(0, "8BPS") && version && (*version == 1 || *version == 2);
}

Expected<SourceInfo> read_psd_info(std::string_view b, const SourceLimits& limits) {
  ByteReader r(b);
  auto channels = r.be16(12);
  auto height = r.be32(14), width = r.be32(18);
  auto depth = r.be16(22), mode = r.be16(24);
  if (!channels || !height || !width || !depth || !mode)
    return reader_error("psd", "the header is cut short");
  if (*channels < 1 || *channels > 56) return reader_error("psd", "bad channel count");
  if (*depth != 1 && *depth != 8 && *depth != 16 && *depth != 32)
    return reader_error("psd", "bad bit depth");
  QM_TRY(check_frame_size("psd", *width, *height, limits));

  FrameProperties p;
  p.width = *width;
  p.height = *height;
  p.depth = *depth;
  p.is_float = *depth == 32;
  unsigned colour_channels = 1;
  switch (*mode) {
    case 0: case 1: case 2: case 8: p.color_model = "Gray"; break;  // bitmap, grey, indexed, duotone
    case 3: colour_channels = 3; p.color_model = "RGB"; break;
    case 4: colour_channels = 4; p.color_model = "CMYK"; break;
    case 9: colour_channels = 3; p.color_model = "Lab"; break;
    case 7: colour_channels = *channels; break;  // multichannel: every channel is colour
    default: return reader_error("psd", "unknown colour mode");
  }
  if (*mode == 2) p.color_model = "RGB";  // indexed pictures are shown through an RGB palette
  p.has_alpha = *channels > colour_channels;
  return single_frame(ImageType::psd, std::move(p));
}

}  // namespace qm::imgsrc
