/*
 * Finds and trims white space at either end of UTF-8 text without decoding the middle. Both
 * finders try lengths of one to three bytes, and the first that decodes as a whole sequence
 * decides; the trimmer repeats them until they answer 0. Three bytes are enough, as the highest
 * space listed is U+3000.
 */
#include "lib/unicode_space.h"

#include <cstdint>

namespace qm::app {

namespace {

bool is_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the (valid) UTF-8 sequence of `n` bytes at `p`; answers U+FFFF when it is not one.
uint32_t decode(const unsigned char* p, size_t n) {
  if (n == 1) return p[0] < 0x80 ? p[0] : 0xFFFF;
  for (size_t i = 1; i < n; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0xFFFF;
  // For example C2 A0 gives (0x02 << 6) | 0x20 = 0xA0, the no-break space.
  if (n == 2 && (p[0] & 0xE0) == 0xC0) return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
  if (n == 3 && (p[0] & 0xF0) == 0xE0)
    return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
  return 0xFFFF;
}

}  // namespace

size_t unicode_space_at(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    const uint32_t c = decode(p, n);
    if (c != 0xFFFF) return is_space(c) ? n : 0;
  }
  return 0;
}

size_t unicode_space_before_end(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    // For text ending in E3 80 80, the last byte alone and the last two are rejected, since a
    // continuation byte starts no sequence; all three give U+3000.
    const uint32_t c = decode(p + s.size() - n, n);
    if (c != 0xFFFF) return is_space(c) ? n : 0;
  }
  return 0;
}

std::string_view trim_unicode_space(std::string_view s) {
  while (size_t n = unicode_space_at(s)) s.remove_prefix(n);
  while (size_t n = unicode_space_before_end(s)) s.remove_suffix(n);
  return s;
}

}  // namespace qm::app
