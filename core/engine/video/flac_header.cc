/*
 * Walks a FLAC stream's metadata blocks through the caller's read callback, fetching block
 * headers, the STREAMINFO body and two sync bytes, and stepping over other block bodies by their
 * length. A short read or a broken rule gives none, so a caller never sees a half-filled header.
 */
#include "engine/video/flac_header.h"

namespace qm::media {
namespace {

// Big-endian read with no bounds check: the caller has already checked that `b` holds at + n
// bytes. Above 8 bytes the leading ones would be shifted out.
std::uint64_t flac_be(const std::string& b, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

}  // namespace

std::optional<double> FlacHeader::duration() const {
  if (sample_rate == 0 || total_samples == 0) return std::nullopt;
  return static_cast<double>(total_samples) / sample_rate;
}

std::optional<FlacHeader> read_flac_header(const ReadAt& read) {
  if (read(0, 4) != "fLaC") return std::nullopt;
  FlacHeader h;
  std::uint64_t at = 4;
  for (int i = 0; i < kMaxFlacBlocks; ++i) {
    const std::string head = read(at, 4);
    if (head.size() != 4) return std::nullopt;
    const bool last = (static_cast<unsigned char>(head[0]) & 0x80) != 0;
    const unsigned type = static_cast<unsigned char>(head[0]) & 0x7F;
    const std::uint64_t length = flac_be(head, 1, 3);
    if (type == 127 || (i == 0) != (type == 0)) return std::nullopt;  // STREAMINFO first, once
    if (type == 0) {
      if (length != 34) return std::nullopt;
      const std::string s = read(at + 4, 34);
      if (s.size() != 34) return std::nullopt;
      // 16+16 block sizes, 24+24 frame sizes, then 20 rate, 3 channels − 1, 5 bits − 1, 36 samples.
      const std::uint64_t packed = flac_be(s, 10, 8);
      // The 64 bits split as 20 + 3 + 5 + 36, hence the shifts by 44, 41 and 36.
      h.sample_rate = static_cast<std::uint32_t>(packed >> 44);
      h.channels = static_cast<std::uint32_t>((packed >> 41) & 0x7) + 1;
      h.bits_per_sample = static_cast<std::uint32_t>((packed >> 36) & 0x1F) + 1;
      h.total_samples = packed & 0xFFFFFFFFFULL;
      if (h.sample_rate == 0) return std::nullopt;
    }
    if (type == 6) h.picture = true;
    // STREAMINFO puts the second block at 4 + 4 + 34 = 42.
    at += 4 + length;
    if (last) {
      h.audio_offset = at;
      // The first frame's sync code follows the last block.
      const std::string sync = read(at, 2);
      // The mask drops the lowest bit, so both FF F8 and FF F9 pass.
      if (sync.size() != 2 || static_cast<unsigned char>(sync[0]) != 0xFF ||
          (static_cast<unsigned char>(sync[1]) & 0xFE) != 0xF8)
        return std::nullopt;
      return h;
    }
  }
  return std::nullopt;
}

}  // namespace qm::media
