/*
 * Builds the whole bitmap in one string: file header, DIB header, pixel rows, then the ICC profile
 * if there is one. All sizes and offsets are worked out first, because the headers state them
 * before the data they describe. Samples pass through one narrowing helper, both when looking for
 * transparency and when writing.
 */
#include "imagesource/bmp_writer.h"

#include <cstdint>
#include <limits>

#include "base/work_clock.h"
namespace qm::imgsrc {

namespace {

constexpr uint32_t kFileHeader = 14;
constexpr uint32_t kInfoHeader = 40;   // BITMAPINFOHEADER
constexpr uint32_t kV4Header = 108;    // BITMAPV4HEADER: bit fields with an alpha mask
constexpr uint32_t kV5Header = 124;    // BITMAPV5HEADER: an embedded profile
constexpr uint32_t kBitFields = 3;     // BI_BITFIELDS
constexpr uint32_t kSrgbSpace = 0x73524742;      // 'sRGB'
constexpr uint32_t kEmbeddedSpace = 0x4D424544;  // 'MBED'
constexpr uint32_t kIntentImages = 4;            // LCS_GM_IMAGES
constexpr int32_t kPixelsPerMetre = 2835;        // 72 dpi

// Writes the low byte first, as the format demands, whatever the host's byte order.
void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// 16-bit v becomes (v × 255 + 32767) / 65535, as the raster layer narrows.
uint8_t sample(const DecodedFrame& f, size_t i) {
  if (!f.sixteen_bit) return f.pixels8[i];
  return static_cast<uint8_t>((uint32_t{f.pixels16[i]} * 255 + 32767) / 65535);
}

}  // namespace

Expected<std::string> encode_bmp(const DecodedFrame& frame) {
  const WorkClock clock(TimedWork::encode);
  const uint64_t count = uint64_t{frame.width} * frame.height;
  const size_t have = frame.sixteen_bit ? frame.pixels16.size() : frame.pixels8.size();
  if (count == 0) return core_error(ErrorCode::engine_failed, "bmp: image has no pixels");
  // The loops below index the samples unchecked and rely on this test for four samples per pixel.
  if (have < count * 4) return core_error(ErrorCode::engine_failed, "bmp: the samples are cut short");
  // The header's sizes are signed 32-bit fields; a larger height would read as negative, meaning
  // top-down rows.
  if (frame.width > uint32_t{std::numeric_limits<int32_t>::max()} ||
      frame.height > uint32_t{std::numeric_limits<int32_t>::max()})
    return core_error(ErrorCode::engine_failed, "bmp: image too large to write");

  bool alpha = false;
  // Tests the narrowed value, so a 16-bit alpha of 65500 becomes 255 and counts as opaque. The
  // scan stops at the first pixel that is not.
  for (uint64_t i = 0; i < count && !alpha; ++i) alpha = sample(frame, i * 4 + 3) != 255;
  const uint32_t bpp = alpha ? 32 : 24;
  const bool profile = frame.icc && !frame.icc->empty();
  // A profile decides first: the 124-byte header has room for the alpha masks too, so both can be
  // present.
  const uint32_t header = profile ? kV5Header : alpha ? kV4Header : kInfoHeader;
  // Rows are padded to a multiple of 4 bytes: 3 pixels at 24 bits are 72 bits, and (72 + 31) / 32
  // * 4 = 12 bytes.
  const uint64_t stride = (uint64_t{bpp} * frame.width + 31) / 32 * 4;
  const uint64_t image_size = stride * frame.height;
  const uint64_t pixels_at = kFileHeader + header;
  const uint64_t file_size = pixels_at + image_size + (profile ? frame.icc->size() : 0);
  if (file_size > std::numeric_limits<uint32_t>::max())
    return core_error(ErrorCode::engine_failed, "bmp: image too large to write");

  std::string out;
  out.reserve(static_cast<size_t>(file_size));
  out += "BM";
  put32(out, static_cast<uint32_t>(file_size));
  put32(out, 0);
  put32(out, static_cast<uint32_t>(pixels_at));

  put32(out, header);
  put32(out, frame.width);
  put32(out, frame.height);  // positive: rows bottom-up
  put16(out, 1);
  put16(out, static_cast<uint16_t>(bpp));
  put32(out, alpha ? kBitFields : 0);
  put32(out, static_cast<uint32_t>(image_size));
  put32(out, static_cast<uint32_t>(kPixelsPerMetre));
  put32(out, static_cast<uint32_t>(kPixelsPerMetre));
  put32(out, 0);  // colours used
  put32(out, 0);  // colours important
  // These fields bring the header from 40 to 108 bytes: 16 of masks, 4 of colour space and 48 of
  // zeros.
  if (header > kInfoHeader) {
    // Masks (read only with bit fields), colour space, endpoints and gamma (unused).
    put32(out, alpha ? 0x00FF0000u : 0);
    put32(out, alpha ? 0x0000FF00u : 0);
    put32(out, alpha ? 0x000000FFu : 0);
    put32(out, alpha ? 0xFF000000u : 0);
    put32(out, profile ? kEmbeddedSpace : kSrgbSpace);
    out.append(36 + 12, '\0');
  }
  if (header == kV5Header) {
    put32(out, kIntentImages);
    // Leaves out the 14-byte file header: with 48 bytes of pixels the field holds 124 + 48 = 172,
    // while the profile starts at byte 186 of the file.
    put32(out, static_cast<uint32_t>(header + image_size));  // from the header's start
    put32(out, static_cast<uint32_t>(frame.icc->size()));
    put32(out, 0);
  }

  const size_t pad = static_cast<size_t>(stride - uint64_t{bpp / 8} * frame.width);
  // Compares before decrementing, so the unsigned counter runs from height - 1 down to 0 without
  // wrapping inside the loop.
  for (uint32_t row = frame.height; row-- > 0;) {
    const size_t base = size_t{row} * frame.width * 4;
    for (uint32_t x = 0; x < frame.width; ++x) {
      const size_t i = base + size_t{x} * 4;
      // Blue, green, red, alpha is the byte order that the masks above describe in a little-endian
      // 32-bit pixel.
      out += static_cast<char>(sample(frame, i + 2));
      out += static_cast<char>(sample(frame, i + 1));
      out += static_cast<char>(sample(frame, i));
      if (alpha) out += static_cast<char>(sample(frame, i + 3));
    }
    out.append(pad, '\0');
  }
  // Has to follow the last row directly, where the profile offset in the header points.
  if (profile) out += *frame.icc;
  return out;
}

}  // namespace qm::imgsrc
