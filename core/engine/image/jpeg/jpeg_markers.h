// The APPn segments that carry kept metadata in a written JPEG: EXIF (APP1), XMP (APP1) and the
// ICC profile cut into numbered APP2 chunks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/image/metadata/image_metadata.h"

namespace qm {

struct JpegMarker {
  uint8_t code = 0;     // 0xE1, 0xE2, ...
  std::string payload;  // the segment's bytes after its length field
  bool operator==(const JpegMarker&) const = default;
};

inline constexpr size_t kMaxMarkerPayload = 65'533;
inline constexpr std::string_view kExifId{"Exif\0\0", 6};
inline constexpr std::string_view kXmpId{"http://ns.adobe.com/xap/1.0/\0", 29};
inline constexpr std::string_view kExtendedXmpId{"http://ns.adobe.com/xmp/extension/\0", 35};
inline constexpr std::string_view kIccId{"ICC_PROFILE\0", 12};

// EXIF, then XMP, then the ICC chunks (up to 65,519 profile bytes each, numbered from 1). An item
// that does not fit a segment (or a profile needing more than 255 chunks) is left out; the
// others are still written.
std::vector<JpegMarker> write_jpeg_markers(const KeptMetadata& kept);

}  // namespace qm
