#include "base/lossy_utf8.h"

namespace qm {

std::string lossy_utf8(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = byte(i);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // Sequence length and the allowed range of the second byte (no overlongs, no surrogates,
    // nothing above U+10FFFF).
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b == 0xE0) len = 3, lo = 0xA0;
    else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) len = 3;
    else if (b == 0xED) len = 3, hi = 0x9F;
    else if (b == 0xF0) len = 4, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) len = 4;
    else if (b == 0xF4) len = 4, hi = 0x8F;
    std::size_t good = 1;  // bytes of the sequence that fit so far
    if (len != 0) {
      for (; good < len && i + good < s.size(); ++good) {
        const unsigned char c = byte(i + good);
        const bool fits = good == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!fits) break;
      }
    }
    if (len != 0 && good == len) {
      out.append(s.substr(i, len));
    } else {
      out += kReplacement;
    }
    i += good;
  }
  return out;
}

}  // namespace qm
