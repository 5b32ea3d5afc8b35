// Windows bitmap: file header and DIB header, read by hand.
#include "imagesource/byte_reader.h"
#include "imagesource/codec.h"
#include "imagesource/signature.h"
#include "imagesource/dib.h"

namespace qm::imgsrc {

namespace {

// The DIB header's first field is its own length, which tells the header versions apart; testing
// it backs up the short magic in sniff_bmp.
bool known_dib_size(uint32_t size) {
  return size == 12 || size == 40 || size == 52 || size == 56 || size == 64 || size == 108 ||
         size == 124;
}

}  // namespace

bool sniff_bmp(std::string_view b) {
  ByteReader r(b);
  auto dib = r.le32(14);
  return has_magic(b, ImageType::bmp) && dib && known_dib_size(*dib);
}

Expected<SourceInfo> read_bmp_info(std::string_view b, const SourceLimits& limits) {
  ByteReader r(b);
  // A missing length becomes 0 and takes the branch below for longer headers, where the absent
  // fields give the "cut short" error.
  const uint32_t dib = r.le32(14).value_or(0);
  FrameProperties p;
  uint64_t width = 0, height = 0;
  uint16_t bpp = 0;
  // The 12-byte header stores width and height as unsigned 16-bit values; the longer ones use
  // signed 32-bit values at other offsets.
  if (dib == 12) {
    auto w = r.le16(18), h = r.le16(20), d = r.le16(24);
    if (!w || !h || !d) return reader_error("bmp", "the header is cut short");
    width = *w;
    height = *h;
    bpp = *d;
  } else {
    auto w = r.le32(18), h = r.le32(22);
    auto d = r.le16(28);
    if (!w || !h || !d) return reader_error("bmp", "the header is cut short");
    const auto sw = static_cast<int32_t>(*w), sh = static_cast<int32_t>(*h);
    if (sw <= 0 || sh == INT32_MIN) return reader_error("bmp", "the header holds a bad size");
    width = static_cast<uint64_t>(sw);
    // A negative height marks rows stored top-down, so -480 gives a height of 480. The negation is
    // done in 64 bits.
    height = static_cast<uint64_t>(sh < 0 ? -static_cast<int64_t>(sh) : sh);
    bpp = *d;
    const uint32_t compression = r.le32(30).value_or(0);
    // 32-bit pixels carry alpha when the header names an alpha mask (V3+ or BI_ALPHABITFIELDS).
    const uint32_t alpha_mask = dib >= 56 ? r.le32(66).value_or(0) : 0;
    p.has_alpha = bpp == 32 && (alpha_mask != 0 || compression == 6);
  }
  if (bpp != 1 && bpp != 2 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
    return reader_error("bmp", "unknown bits per pixel");
  QM_TRY(check_frame_size("bmp", width, height, limits));
  p.width = static_cast<uint32_t>(width);
  p.height = static_cast<uint32_t>(height);
  p.color_model = "RGB";
  return single_frame(ImageType::bmp, std::move(p));
}

Expected<DecodedFrame> decode_bmp_frame(std::string_view b, size_t index, const FrameProperties&,
                                  const SourceLimits& limits) {
  if (index != 0) return reader_error("bmp", "no such frame");
  // Byte 10 of the file header holds the offset of the pixel data from the file's start.
  auto offset = ByteReader(b).le32(10);
  if (!offset) return decode_error("bmp", "the header is cut short");
  return decode_dib(b, DibLayout{14, *offset, false}, limits);
}

}  // namespace qm::imgsrc
