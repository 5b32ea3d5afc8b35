/*
 * Finds an image's pixel size by matching its signature, then reading fixed offsets in that
 * format's header, or walking segments for JPEG and directory entries for TIFF. Fields come back
 * from ByteReader as optionals, so one that lies past the given bytes can be answered with
 * need_more, which tells the caller to try again with a longer prefix. A zero size gives unknown,
 * since more bytes would not change it. The entry point at the end passes JPEG, WebP and TIFF to
 * helpers and reads the other formats in place.
 */
#include "imagesource/header_size.h"

#include "imagesource/byte_reader.h"
#include "imagesource/exif.h"
#include "imagesource/jpeg_segments.h"
#include "imagesource/signature.h"

namespace qm {

namespace {

using imgsrc::ByteReader;
using imgsrc::has_magic;

HeaderSize found(uint64_t w, uint64_t h) {
  return HeaderSize{HeaderSizeStatus::found, PixelSize{w, h}};
}
HeaderSize need_more() { return HeaderSize{HeaderSizeStatus::need_more, {}}; }
HeaderSize unknown() { return HeaderSize{}; }

// C4, C8 and CC sit inside the frame-header range but mark Huffman tables, a reserved code and
// arithmetic conditioning, so their bodies hold no size.
bool is_sof(uint8_t m) {
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

HeaderSize jpeg_size(const ByteReader& r) {
  std::optional<PixelSize> size;
  // Offset where the next marker is due; it starts at 2, just after the start-of-image marker, so
  // the first length field is read at 4.
  uint64_t last_end = 2;
  imgsrc::walk_jpeg_segments(r, 0, [&](const imgsrc::JpegSegment& s) {
    last_end = s.body + s.length;
    if (is_sof(s.marker)) {
      auto h = r.be16(s.body + 1);
      auto w = r.be16(s.body + 3);
      if (h && w) size = PixelSize{*w, *h};
      return false;
    }
    return true;
  });
  if (size) return size->width && size->height ? found(size->width, size->height) : unknown();
  // The walk stopped without a frame header: more bytes help only when it ran off the end, either
  // before the next marker's length or inside the segment it announces.
  auto length = r.be16(last_end + 2);
  if (!length || !r.has(last_end + 2, *length)) return need_more();
  return unknown();
}

HeaderSize webp_size(const ByteReader& r) {
  if (r.starts_with_at(12, "VP8X")) {
    auto w = r.bytes(24, 3), h = r.bytes(27, 3);
    if (!w || !h) return need_more();
    auto u24 = [](std::string_view b) {
      return uint64_t{static_cast<uint8_t>(b[0])} | uint64_t{static_cast<uint8_t>(b[1])} << 8 |
             uint64_t{static_cast<uint8_t>(b[2])} << 16;
    };
    // VP8X stores each side minus one in 24 little-endian bits: 7F 07 00 is 1919, so the width is
    // 1920.
    return found(u24(*w) + 1, u24(*h) + 1);
  }
  if (r.starts_with_at(12, "VP8L")) {
    auto bits = r.le32(21);
    if (!bits) return need_more();
    // Both sides are packed minus one, 14 bits each, the width in the low bits.
    return found((*bits & 0x3FFF) + 1, ((*bits >> 14) & 0x3FFF) + 1);
  }
  if (r.starts_with_at(12, "VP8 ")) {
    auto w = r.le16(26), h = r.le16(28);
    if (!w || !h) return need_more();
    // The top two bits of each field are a scaling hint and are masked off.
    if ((*w & 0x3FFF) == 0 || (*h & 0x3FFF) == 0) return unknown();
    return found(*w & 0x3FFF, *h & 0x3FFF);
  }
  return r.size() < 16 ? need_more() : unknown();
}

HeaderSize tiff_size(const ByteReader& r) {
  const auto header = imgsrc::tiff_header(r.data());
  if (!header) return need_more();
  const bool big = header->big;
  const auto ifd = header->first_ifd;
  auto count = r.u16(ifd, big);
  if (!count) return need_more();
  std::optional<uint64_t> width, height;
  for (uint64_t i = 0; i < *count; ++i) {
    // Entries are 12 bytes each and follow the two-byte count.
    const uint64_t entry = uint64_t{ifd} + 2 + 12 * i;
    auto tag = r.u16(entry, big), type = r.u16(entry + 2, big);
    if (!tag || !type) return need_more();
    if (*tag != 256 && *tag != 257) continue;
    const auto value = imgsrc::ifd_integer(r.data(), big, imgsrc::IfdEntry{entry, *tag, *type, 0});
    if (!value) return unknown();
    (*tag == 256 ? width : height) = *value;
  }
  if (width && height && *width && *height) return found(*width, *height);
  return unknown();
}

}  // namespace

HeaderSize read_header_size(std::string_view bytes) {
  const ByteReader r(bytes);
  if (has_magic(bytes, ImageType::jpeg)) return jpeg_size(r);
  if (has_magic(bytes, ImageType::png)) {
    auto w = r.be32(16), h = r.be32(20);
    if (!w || !h) return need_more();
    if (!r.starts_with_at(12, "IHDR") || !*w || !*h) return unknown();
    return found(*w, *h);
  }
  if (has_magic(bytes, ImageType::gif)) {
    auto w = r.le16(6), h = r.le16(8);
    if (!w || !h) return need_more();
    return *w && *h ? found(*w, *h) : unknown();
  }
  if (has_magic(bytes, ImageType::webp)) return webp_size(r);
  if (has_magic(bytes, ImageType::bmp)) {
    auto dib = r.le32(14);
    if (!dib) return need_more();
    if (*dib == 12) {
      auto w = r.le16(18), h = r.le16(20);
      if (!w || !h) return need_more();
      return *w && *h ? found(*w, *h) : unknown();
    }
    auto w = r.le32(18), h = r.le32(22);
    if (!w || !h) return need_more();
    const auto sw = static_cast<int32_t>(*w), sh = static_cast<int32_t>(*h);
    // A negative height marks rows stored top-down, so -480 is reported as 480; INT32_MIN is
    // turned away with the zero sizes.
    if (sw <= 0 || sh == 0 || sh == INT32_MIN) return unknown();
    return found(static_cast<uint64_t>(sw), static_cast<uint64_t>(sh < 0 ? -int64_t{sh} : sh));
  }
  if (has_magic(bytes, ImageType::tiff)) return tiff_size(r);  // classic TIFF only
  if (has_magic(bytes, ImageType::psd)) {
    auto h = r.be32(14), w = r.be32(18);
    if (!w || !h) return need_more();
    return *w && *h ? found(*w, *h) : unknown();
  }
  return unknown();
}

}  // namespace qm
