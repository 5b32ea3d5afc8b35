#include "imagesource/jpeg_segments.h"

#include "imagesource/exif.h"

namespace qm::imgsrc {

namespace {

// MPF: a TIFF-structured block after "MPF\0"; tag B002 (MP Entry) holds 16 bytes per image:
// attributes, size, offset (from the block's TIFF header; 0 for the first image), two links.
void read_mpf(const ByteReader& r, uint64_t base, uint64_t length, JpegAppSegments& out) {
  const ByteReader mpf(*r.bytes(base, length));
  const auto header = tiff_header(mpf.data());
  if (!header) return;
  const bool big = header->big;
  for (const IfdEntry& e : read_ifd_entries(mpf.data(), big, header->first_ifd)) {
    auto at = mpf.u32(e.position + 8, big);
    if (!at) return;
    if (e.tag != 0xB002) continue;
    for (uint64_t k = 1; k < e.count / 16; ++k) {
      auto offset = mpf.u32(uint64_t{*at} + 16 * k + 8, big);
      if (!offset) return;
      if (*offset != 0 && r.has(base + *offset, 2)) out.mpf_images.push_back(base + *offset);
    }
    return;
  }
}

}  // namespace

JpegAppSegments jpeg_app_segments(const ByteReader& r) {
  JpegAppSegments out;
  walk_jpeg_segments(r, 0, [&](const JpegSegment& s) {
    const std::string_view body = *r.bytes(s.body, s.length);
    if (s.marker == 0xE1 && !out.exif && body.starts_with(std::string_view("Exif\0\0", 6)))
      out.exif = body;
    else if (s.marker == 0xE2 && out.mpf_images.empty() &&
             body.starts_with(std::string_view("MPF\0", 4)))
      read_mpf(r, s.body + 4, s.length - 4, out);
    return true;
  });
  return out;
}

}  // namespace qm::imgsrc
