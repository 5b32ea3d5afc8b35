// JPEG 2000: the JP2 box structure ("jp2h" holding "ihdr", "colr", "cdef") or a bare codestream
// whose SIZ marker segment gives the size.
#include "imagesource/byte_reader.h"
#include "imagesource/codec.h"
#include "imagesource/isobmff.h"
#include "imagesource/signature.h"

namespace qm::imgsrc {

namespace {

Expected<SourceInfo> codestream_info(std::string_view b, const SourceLimits& limits) {
  ByteReader r(b);
  // SIZ: Lsiz, Rsiz, Xsiz, Ysiz, XOsiz, YOsiz, tile sizes and offsets, Csiz, then Ssiz per component.
  auto xsiz = r.be32(8), ysiz = r.be32(12), xo = r.be32(16), yo = r.be32(20);
  auto csiz = r.be16(40);
  auto ssiz = r.u8(42);
  if (!xsiz || !ysiz || !xo || !yo || !csiz || !ssiz || *xo >= *xsiz || *yo >= *ysiz)
    return reader_error("jpeg2000", "bad SIZ marker segment");
  FrameProperties p;
  QM_TRY(check_frame_size("jpeg2000", *xsiz - *xo, *ysiz - *yo, limits));
  p.width = *xsiz - *xo;
  p.height = *ysiz - *yo;
  p.depth = (*ssiz & 0x7F) + 1u;
  p.has_alpha = *csiz == 2 || *csiz == 4;
  p.color_model = *csiz <= 2 ? "Gray" : "RGB";
  return single_frame(ImageType::jpeg2000, std::move(p));
}

}  // namespace

bool sniff_jpeg2000(std::string_view b) {
  return has_magic(b, ImageType::jpeg2000);
}

Expected<SourceInfo> read_jpeg2000_info(std::string_view b, const SourceLimits& limits) {
  // The signature table lists the JP2 box first and the bare codestream (SOC, SIZ) last.
  if (format_signature(ImageType::jpeg2000).magic.back().matches(b))
    return codestream_info(b, limits);
  ByteReader r(b);
  std::optional<FrameProperties> props;
  bool alpha = false;
  for (const BoxSpan& box : read_boxes(b, 0, r.size())) {
    if (box.type == "jp2c") {
      if (!props) return codestream_info(*r.bytes(box.payload, box.end - box.payload), limits);
      break;
    }
    if (box.type != "jp2h") continue;
    for (const BoxSpan& sub : read_boxes(b, box.payload, box.end)) {
      const uint64_t length = sub.end - sub.payload;
      if (sub.type == "ihdr") {
        auto height = r.be32(sub.payload), width = r.be32(sub.payload + 4);
        auto nc = r.be16(sub.payload + 8);
        auto bpc = r.u8(sub.payload + 10);
        if (!height || !width || !nc || !bpc || length < 14)
          return reader_error("jpeg2000", "bad image header box");
        QM_TRY(check_frame_size("jpeg2000", *width, *height, limits));
        FrameProperties p;
        p.width = *width;
        p.height = *height;
        p.depth = *bpc == 0xFF ? 8 : (*bpc & 0x7F) + 1u;  // 0xFF: depths differ per component
        p.has_alpha = *nc == 2 || *nc == 4;
        p.color_model = *nc <= 2 ? "Gray" : "RGB";
        props = std::move(p);
      } else if (sub.type == "colr") {
        auto method = r.u8(sub.payload);
        auto space = r.be32(sub.payload + 3);
        if (props && method && *method == 1 && space) {
          if (*space == 12) props->color_model = "CMYK";
          if (*space == 17) props->color_model = "Gray";
        }
      } else if (sub.type == "cdef") {
        // Channel definitions: type 1 (opacity) or 2 (premultiplied opacity) is alpha.
        const uint16_t n = r.be16(sub.payload).value_or(0);
        for (uint64_t i = 0; i < n && 2 + 6 * (i + 1) <= length; ++i) {
          auto typ = r.be16(sub.payload + 2 + 6 * i + 2);
          if (typ && (*typ == 1 || *typ == 2)) alpha = true;
        }
      }
    }
  }
  if (!props) return reader_error("jpeg2000", "no image header box");
  if (alpha) props->has_alpha = true;
  return single_frame(ImageType::jpeg2000, std::move(*props));
}

}  // namespace qm::imgsrc
