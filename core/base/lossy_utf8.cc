#include "base/lossy_utf8.h"

namespace qm {

namespace {

// The bytes of the sequence that starts at s[i]: its length and true when it is well-formed UTF-8,
// else the length of its maximal invalid subsequence (at least 1) and false.
std::pair<std::size_t, bool> sequence_at(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = byte(i);
  if (b < 0x80) return {1, true};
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
  return {good, len != 0 && good == len};
}

}  // namespace

std::string lossy_utf8(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto [n, valid] = sequence_at(s, i);
    if (valid) out.append(s.substr(i, n));
    else out += kReplacement;
    i += n;
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto [n, valid] = sequence_at(s, i);
    if (!valid) return false;
    i += n;
  }
  return true;
}

}  // namespace qm
