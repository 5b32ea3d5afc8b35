// The metadata blocks at the start of a FLAC file: the stream's shape from STREAMINFO and
// whether a picture block is present. The audio engine reads its own FLAC output this way
// instead of starting ffprobe again.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qm::media {

struct FlacHeader {
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  std::uint32_t bits_per_sample = 0;
  std::uint64_t total_samples = 0;  // 0: not known
  bool picture = false;             // a PICTURE block (attached picture)
  std::uint64_t audio_offset = 0;   // where the first frame starts

  // total_samples ÷ sample_rate, or none when either is unknown.
  std::optional<double> duration() const;
};

// Reads `n` bytes at `offset`; fewer (or none) past the end or on a failure.
using ReadAt = std::function<std::string(std::uint64_t offset, std::size_t n)>;

// The header of a native FLAC stream ("fLaC", STREAMINFO first, blocks up to the one marked
// last), or none when the bytes are not one. At most kMaxFlacBlocks blocks are walked.
inline constexpr int kMaxFlacBlocks = 4096;
std::optional<FlacHeader> read_flac_header(const ReadAt& read);

}  // namespace qm::media
