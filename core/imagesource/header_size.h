// The image-header size reader: pixel width and height of the common raster formats (JPEG, PNG,
// GIF, WebP, BMP, TIFF, PSD) from their own headers, without any codec library.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qm {

struct PixelSize {
  uint64_t width = 0;
  uint64_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

enum class HeaderSizeStatus : uint8_t {
  found,
  need_more,  // the format is known but the size lies beyond the bytes given
  unknown,    // no recognised signature, or a broken header
};

struct HeaderSize {
  HeaderSizeStatus status = HeaderSizeStatus::unknown;
  PixelSize size;
};

// Reads the size from the first bytes of a file. Pure; never reads past `bytes`.
HeaderSize read_header_size(std::string_view bytes);

}  // namespace qm
