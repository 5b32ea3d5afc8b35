// A GIF of many 1 × 1 frames written byte by byte (no encoder): the shape of a frame-count bomb.
#pragma once

#include <cstddef>
#include <string>

namespace qm::test {

// A 1 × 1 screen with a two-colour table and `frames` images, each behind a graphic control
// extension (transparent when `transparent`); `trailer` ends the file.
inline std::string many_frame_gif(size_t frames, bool transparent = false, bool trailer = true) {
  using namespace std::string_literals;
  std::string b = "GIF89a\x01\0\x01\0\x80\0\0"s + std::string(6, '\0');
  b.reserve(b.size() + frames * 23 + 1);
  const std::string control = "\x21\xF9\x04"s + (transparent ? "\x01"s : "\0"s) + "\x0A\0\0\0"s;
  const std::string image = "\x2C\0\0\0\0\x01\0\x01\0\0\x02\x02\x44\x01\0"s;
  for (size_t i = 0; i < frames; ++i) b += control + image;
  if (trailer) b += '\x3B';
  return b;
}

}  // namespace qm::test
