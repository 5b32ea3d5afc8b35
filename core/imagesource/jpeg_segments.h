// A walk over the marker segments of a JPEG file, up to the start of scan.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "imagesource/byte_reader.h"

namespace qm::imgsrc {

struct JpegSegment {
  uint8_t marker;   // the byte after FF (E1 for APP1, C0 for SOF0, ...)
  uint64_t body;    // offset of the content, after the two length bytes
  uint64_t length;  // length of the content
};

// Calls `visit(segment)` for every segment of the JPEG whose SOI lies at `start`, in order, until
// SOS, EOI, a malformed marker, a length running past the buffer, or `visit` returns false.
template <class Visit>
void walk_jpeg_segments(const ByteReader& r, uint64_t start, Visit&& visit) {
  if (r.u8(start) != 0xFF || r.u8(start + 1) != 0xD8) return;
  uint64_t off = start + 2;
  while (r.u8(off) == 0xFF) {
    while (r.u8(off) == 0xFF) ++off;  // fill bytes
    auto marker = r.u8(off);
    if (!marker || *marker == 0xD9 || *marker == 0xDA || *marker == 0x00) return;
    ++off;
    if ((*marker >= 0xD0 && *marker <= 0xD7) || *marker == 0x01) continue;  // no length
    auto length = r.be16(off);
    if (!length || *length < 2 || !r.has(off, *length)) return;
    if (!visit(JpegSegment{*marker, off + 2, uint64_t{*length} - 2})) return;
    off += *length;
  }
}

struct JpegAppSegments {
  std::optional<std::string_view> exif;  // the APP1 "Exif" payload
  std::vector<uint64_t> mpf_images;      // offsets of the further images an MPF index lists
};

// The EXIF block and the MPF image offsets of the JPEG at the start of the buffer.
JpegAppSegments jpeg_app_segments(const ByteReader& r);

}  // namespace qm::imgsrc
