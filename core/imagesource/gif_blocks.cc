#include "imagesource/gif_blocks.h"

#include "imagesource/byte_reader.h"

namespace qm::imgsrc {

namespace {

constexpr uint8_t kImageBlock = 0x2C, kExtensionBlock = 0x21, kTrailer = 0x3B;
constexpr uint8_t kGraphicControl = 0xF9;
constexpr uint64_t kBlocksBetweenStopChecks = 4096;

// Bytes of the colour table a packed field announces (its top bit set).
uint64_t gif_table_bytes(uint8_t packed) {
  return (packed & 0x80) ? 3 * (uint64_t{2} << (packed & 7)) : 0;
}

}  // namespace

GifBlocks walk_gif_blocks(std::string_view bytes, uint64_t max_images,
                          const std::function<bool()>& cancelled,
                          const std::function<void(bool transparent)>& on_image) {
  const ByteReader r(bytes);
  GifBlocks g;
  if (!(r.starts_with_at(0, "GIF87a") || r.starts_with_at(0, "GIF89a")) || !r.has(6, 7)) return g;
  g.header = true;
  g.width = *r.le16(6);
  g.height = *r.le16(8);
  uint64_t at = 13 + gif_table_bytes(*r.u8(10));
  bool transparent = false;  // from a graphic control extension ahead of the next image
  uint64_t blocks = 0;
  const auto stop_asked = [&] {
    if (++blocks % kBlocksBetweenStopChecks != 0 || !cancelled || !cancelled()) return false;
    g.end = GifBlocks::End::cancelled;
    return true;
  };
  // Skips a chain of sub-blocks (a length byte, that many bytes) up to its empty one; false when
  // the bytes end first or a stop is asked (g.end then says which).
  const auto skip_sub_blocks = [&]() -> bool {
    for (;;) {
      const auto length = r.u8(at);
      if (!length) return false;
      at += 1 + *length;
      if (*length == 0) return true;
      if (stop_asked()) return false;
    }
  };
  for (;;) {
    if (stop_asked()) return g;
    const auto kind = r.u8(at);
    if (!kind) return g;  // cut short
    if (*kind == kTrailer) {
      g.end = GifBlocks::End::trailer;
      return g;
    }
    if (*kind == kExtensionBlock) {
      const auto label = r.u8(at + 1);
      if (!label) return g;
      at += 2;
      if (*label == kGraphicControl) {
        const auto length = r.u8(at);
        if (length && *length >= 4 && r.has(at + 1, 1)) transparent = (*r.u8(at + 1) & 1) != 0;
      }
      if (!skip_sub_blocks()) return g;
      continue;
    }
    if (*kind != kImageBlock) {
      g.end = GifBlocks::End::bad_block;
      return g;
    }
    if (!r.has(at + 1, 9)) return g;
    const uint64_t table = gif_table_bytes(*r.u8(at + 9));
    if (!r.has(at + 10, table + 1)) return g;  // the table and the LZW code size
    if (g.images == max_images) {
      g.end = GifBlocks::End::too_many;
      return g;
    }
    ++g.images;
    if (on_image) on_image(transparent);
    transparent = false;
    at += 10 + table + 1;
    if (!skip_sub_blocks()) return g;
  }
}

}  // namespace qm::imgsrc
