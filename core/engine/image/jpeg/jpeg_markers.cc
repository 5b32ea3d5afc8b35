/*
 * Builds marker payloads in memory from the kept items present, each led by its identifier and
 * without the segment's length field.
 */
#include "engine/image/jpeg/jpeg_markers.h"

namespace qm {

namespace {

// The 65,533-byte payload limit less the 12-byte identifier and two numbering bytes.
constexpr size_t kIccChunk = 65'519;
constexpr size_t kMaxIccChunks = 255;

}  // namespace

std::vector<JpegMarker> write_jpeg_markers(const KeptMetadata& kept) {
  std::vector<JpegMarker> out;
  if (kept.exif && kExifId.size() + kept.exif->size() <= kMaxMarkerPayload)
    out.push_back({0xE1, std::string(kExifId) + *kept.exif});
  if (kept.xmp && kXmpId.size() + kept.xmp->size() <= kMaxMarkerPayload)
    out.push_back({0xE1, std::string(kXmpId) + *kept.xmp});
  if (kept.icc && !kept.icc->empty()) {
    const std::string& icc = *kept.icc;
    // Rounds up: 65,520 bytes make two chunks, the second holding one byte.
    const size_t chunks = (icc.size() + kIccChunk - 1) / kIccChunk;
    // A cut-short profile would be a damaged one: a profile beyond 255 chunks is left out.
    if (chunks <= kMaxIccChunks)
      for (size_t i = 0; i < chunks; ++i) {
        std::string payload(kIccId);
        payload.push_back(static_cast<char>(i + 1));
        payload.push_back(static_cast<char>(chunks));
        // `append` stops at the profile's end, so the last chunk may be shorter.
        payload.append(icc, i * kIccChunk, kIccChunk);
        out.push_back({0xE2, std::move(payload)});
      }
  }
  return out;
}

}  // namespace qm
