// Pure readers of the facts a picture's first bytes decide (the image probe's cheap path). Each
// takes the bytes as they are and never reads past them; fuzz targets call them directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qm {

struct ImageHeadFacts {
  std::optional<bool> animated;
  std::optional<bool> has_alpha;
  std::optional<uint32_t> bit_depth;
  bool gain_map = false;
  bool exif = false;  // WebP: the VP8X flags announce an EXIF chunk

  bool operator==(const ImageHeadFacts&) const = default;
};

// IHDR depth and colour type, then the chunk walk up to the first IDAT/IEND ("acTL" animates,
// "tRNS" adds alpha). Nothing is set without IHDR.
ImageHeadFacts png_head_facts(std::string_view head);

// The GIF block walk over the file's bytes; none when fewer than 13 bytes.
struct GifWalk {
  bool animated = false;     // a second image was reached
  bool transparent = false;  // a graphic control extension before the first image says so
  bool operator==(const GifWalk&) const = default;
};
std::optional<GifWalk> gif_block_walk(std::string_view data);

// VP8X flags, VP8L alpha bit, or a plain VP8 picture.
ImageHeadFacts webp_head_facts(std::string_view head);

// AVIF and HEIC: alpha and sequence markers and gain-map strings in the head.
ImageHeadFacts heif_head_facts(std::string_view head);

// JPEG: gain-map strings ("hdrgainmap", "hdrgm:Version", "urn:iso:std:iso:ts:21496") in the head.
bool jpeg_head_has_gain_map(std::string_view head);
// JPEG: an "MPF\0" index (further pictures) in the head.
bool jpeg_head_has_mpf(std::string_view head);

}  // namespace qm
