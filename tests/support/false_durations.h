// Media files whose containers state a false duration: an MP4's movie or track headers, or a
// Matroska segment's duration, rewritten in place.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "support/temp_dir.h"

namespace qm::test {

// Every `box` ("mvhd", "mdhd") of the MP4 at `file` (only the nth when `nth` is not npos) gets
// the duration `to` gives for its (timescale, duration).
inline void patch_mp4_durations(
    const std::filesystem::path& file, const std::string& box, std::size_t nth,
    const std::function<std::uint64_t(std::uint32_t, std::uint64_t)>& to) {
  std::string b = read_file(file);
  auto be = [&b](std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
  };
  std::size_t seen = 0;
  for (std::size_t at = b.find(box); at != std::string::npos; at = b.find(box, at + 1)) {
    if (seen++ != nth && nth != std::string::npos) continue;
    const bool v1 = b[at + 4] == 1;
    const std::size_t scale_at = at + 8 + (v1 ? 16 : 8);
    const int width = v1 ? 8 : 4;
    const std::uint64_t d =
        to(static_cast<std::uint32_t>(be(scale_at, 4)), be(scale_at + 4, width));
    for (int i = 0; i < width; ++i)
      b[scale_at + 4 + i] = static_cast<char>(d >> (8 * (width - 1 - i)) & 0xff);
  }
  write_file(file, b);
}

// The durations scaled by `k`.
inline std::function<std::uint64_t(std::uint32_t, std::uint64_t)> scaled_duration(double k) {
  return [k](std::uint32_t, std::uint64_t d) { return static_cast<std::uint64_t>(d * k); };
}

// The Matroska segment's duration (an 8-byte float, in milliseconds) set to `ms`; false when the
// file holds none.
inline bool patch_mkv_duration(const std::filesystem::path& file, double ms) {
  std::string b = read_file(file);
  const std::size_t at = b.find(std::string("\x44\x89\x88", 3));
  if (at == std::string::npos) return false;
  std::uint64_t bits = 0;
  std::memcpy(&bits, &ms, 8);
  for (int i = 0; i < 8; ++i) b[at + 3 + i] = static_cast<char>(bits >> (8 * (7 - i)) & 0xff);
  write_file(file, b);
  return true;
}

}  // namespace qm::test
