#include "engine/image/png/optimiser/lz_matches.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace qm::pngopt {

namespace {

constexpr uint32_t kNone = UINT32_MAX;
constexpr int kHashBits = 16;
// Twice the window, so a node still in the window never shares its slot with a newer one.
constexpr uint32_t kSlots = 2 * kMaxDistance;

uint32_t hash3(const unsigned char* p) {
  const uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
  return (v * 0x9E3779B1u) >> (32 - kHashBits);
}

// How far `a` and `b` agree from `len` on, up to `max`: eight bytes a step (repeated rows and
// runs compare the whole kMaxMatch at nearly every position).
uint32_t agreeing_bytes(const unsigned char* a, const unsigned char* b, uint32_t len, uint32_t max) {
  while (std::endian::native == std::endian::little && len + 8 <= max) {
    uint64_t x, y;
    std::memcpy(&x, a + len, 8);
    std::memcpy(&y, b + len, 8);
    if (x != y) return len + uint32_t(__builtin_ctzll(x ^ y) >> 3);
    len += 8;
  }
  while (len < max && a[len] == b[len]) ++len;
  return len;
}

}  // namespace

LzMatchFinder::LzMatchFinder(std::string_view data, int max_depth)
    : data_(data),
      max_depth_(max_depth),
      head_(size_t(1) << kHashBits, kNone),
      // A short input needs no more slots than positions: none is ever reused.
      slots_(std::min<size_t>(kSlots, std::bit_ceil(std::max<size_t>(data.size(), 1)))),
      mask_(slots_ - 1),
      smaller_(slots_, kNone),
      larger_(slots_, kNone) {}

size_t LzMatchFinder::walk(size_t pos, LzMatch* out) {
  const auto* d = reinterpret_cast<const unsigned char*>(data_.data());
  const size_t left = data_.size() - pos;
  if (left < kMinMatch) return 0;
  const uint32_t max_len = uint32_t(std::min<size_t>(kMaxMatch, left));
  const unsigned char* here = d + pos;
  const uint32_t h = hash3(here);
  uint32_t cur = head_[h];
  head_[h] = uint32_t(pos);
  // Where the next node met whose string sorts below (above) ours is hung.
  uint32_t* below = &smaller_[pos & mask_];
  uint32_t* above = &larger_[pos & mask_];
  uint32_t len_below = 0, len_above = 0, best = kMinMatch - 1;
  size_t found = 0;
  for (int depth = max_depth_;; --depth) {
    if (cur == kNone || pos - cur > kMaxDistance || depth == 0) {
      *below = *above = kNone;
      return found;
    }
    const unsigned char* there = d + cur;
    const uint32_t len = agreeing_bytes(there, here, std::min(len_below, len_above), max_len);
    if (len > best) {
      best = len;
      if (out) out[found++] = LzMatch{uint16_t(len), uint16_t(pos - cur)};
      if (len == max_len) {
        // The node's string equals ours as far as we look: ours takes its place.
        *below = smaller_[cur & mask_];
        *above = larger_[cur & mask_];
        return found;
      }
    }
    if (there[len] < here[len]) {
      *below = cur;
      below = &larger_[cur & mask_];
      cur = *below;
      len_below = len;
    } else {
      *above = cur;
      above = &smaller_[cur & mask_];
      cur = *above;
      len_above = len;
    }
  }
}

}  // namespace qm::pngopt
