// Windows icon and cursor files: a directory of images, each a DIB or an embedded PNG.
#include "imagesource/byte_reader.h"
#include "imagesource/codec.h"
#include "imagesource/signature.h"
#include "imagesource/dib.h"

namespace qm::imgsrc {

namespace {

// The type's signature (reserved 0, then 1 for icons or 2 for cursors) and at least one image.
bool sniff_icon_dir(std::string_view b, ImageType type) {
  auto count = ByteReader(b).le16(4);
  return has_magic(b, type) && count && *count > 0;
}

// Bytes of the colour table after an icon's DIB header (none above 8 bits per pixel).
uint64_t palette_bytes(std::string_view dib) {
  ByteReader r(dib);
  const uint16_t bpp = r.le16(14).value_or(0);
  const uint32_t used = r.le32(32).value_or(0);
  if (bpp > 8) return 0;
  return uint64_t{4} * (used && used < (1u << bpp) ? used : (1u << bpp));
}

}  // namespace

bool sniff_ico(std::string_view b) { return sniff_icon_dir(b, ImageType::ico); }
bool sniff_cur(std::string_view b) { return sniff_icon_dir(b, ImageType::cur); }

Expected<SourceInfo> read_ico_info(std::string_view b, const SourceLimits& limits) {
  ByteReader r(b);
  const bool cursor = r.le16(2).value_or(0) == 2;
  const char* op = cursor ? "cur" : "ico";
  const uint16_t count = r.le16(4).value_or(0);
  SourceInfo info;
  info.type = cursor ? ImageType::cur : ImageType::ico;
  bool any = false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t entry = 6 + uint64_t{16} * i;
    if (!r.has(entry, 16)) return reader_error(op, "the directory is cut short");
    const uint32_t bytes = *r.le32(entry + 8), offset = *r.le32(entry + 12);
    FrameInfo frame;
    if (bytes != 0 && r.has(offset, bytes)) {
      const std::string_view data = *r.bytes(offset, bytes);
      if (auto png = png_ihdr_properties(data)) {
        frame.properties = std::move(png);
      } else if (ByteReader d(data); d.le32(0).value_or(0) >= 40) {
        // DIB: the directory's size (0 stands for 256); the mask makes every DIB image masked.
        FrameProperties p;
        p.width = *r.u8(entry) == 0 ? 256 : *r.u8(entry);
        p.height = *r.u8(entry + 1) == 0 ? 256 : *r.u8(entry + 1);
        p.has_alpha = true;
        p.color_model = "RGB";
        frame.properties = std::move(p);
      }
    }
    if (frame.properties) {
      if (!check_frame_size(op, frame.properties->width, frame.properties->height, limits).ok())
        frame.properties.reset();
      else
        any = true;
    }
    info.frames.push_back(std::move(frame));
  }
  if (!any) return reader_error(op, "no readable image in the directory");
  return info;
}

Expected<DecodedFrame> decode_ico_frame(std::string_view b, size_t index, const FrameProperties& props,
                                  const SourceLimits& limits) {
  ByteReader r(b);
  const char* op = r.le16(2).value_or(0) == 2 ? "cur" : "ico";
  const uint64_t entry = 6 + uint64_t{16} * index;
  auto bytes = r.le32(entry + 8), offset = r.le32(entry + 12);
  if (index >= r.le16(4).value_or(0) || !bytes || !offset || !r.has(*offset, *bytes))
    return reader_error(op, "no such image");
  const std::string_view data = *r.bytes(*offset, *bytes);
  if (sniff_png(data)) return decode_png_frame(data, 0, props, limits);
  return decode_dib(data, DibLayout{0, ByteReader(data).le32(0).value_or(0) + palette_bytes(data), true}, limits);
}

}  // namespace qm::imgsrc
