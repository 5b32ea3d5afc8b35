#include "engine/image/png/optimiser/lz_matches.h"

#include <algorithm>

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

}  // namespace

LzMatchFinder::LzMatchFinder(std::string_view data, int max_depth)
    : data_(data),
      max_depth_(max_depth),
      head_(size_t(1) << kHashBits, kNone),
      smaller_(kSlots, kNone),
      larger_(kSlots, kNone) {}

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
  uint32_t* below = &smaller_[pos % kSlots];
  uint32_t* above = &larger_[pos % kSlots];
  uint32_t len_below = 0, len_above = 0, best = kMinMatch - 1;
  size_t found = 0;
  for (int depth = max_depth_;; --depth) {
    if (cur == kNone || pos - cur > kMaxDistance || depth == 0) {
      *below = *above = kNone;
      return found;
    }
    const unsigned char* there = d + cur;
    uint32_t len = std::min(len_below, len_above);
    while (len < max_len && there[len] == here[len]) ++len;
    if (len > best) {
      best = len;
      if (out) out[found++] = LzMatch{uint16_t(len), uint16_t(pos - cur)};
      if (len == max_len) {
        // The node's string equals ours as far as we look: ours takes its place.
        *below = smaller_[cur % kSlots];
        *above = larger_[cur % kSlots];
        return found;
      }
    }
    if (there[len] < here[len]) {
      *below = cur;
      below = &larger_[cur % kSlots];
      cur = *below;
      len_below = len;
    } else {
      *above = cur;
      above = &smaller_[cur % kSlots];
      cur = *above;
      len_above = len;
    }
  }
}

}  // namespace qm::pngopt
