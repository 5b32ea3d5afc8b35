// Deflate's string matches for an optimal parse: a binary tree of the positions of the last
// 64 KiB, ordered by the bytes that follow each, walked once per position. Each walk gives the
// matches of increasing length it meets (the longest last), within Deflate's 32 KiB window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qm::pngopt {

inline constexpr uint32_t kMinMatch = 3;
inline constexpr uint32_t kMaxMatch = 258;
inline constexpr uint32_t kMaxDistance = 32768;

struct LzMatch {
  uint16_t length;
  uint16_t distance;
};

class LzMatchFinder {
 public:
  // `data` must outlive the finder. `max_depth` bounds the nodes visited per position.
  LzMatchFinder(std::string_view data, int max_depth);

  // Adds position `pos` to the tree and writes its matches to `out` (room for kMaxMatch), each
  // longer than the one before; returns how many. Positions must come in order, each once, by
  // find() or skip().
  size_t find(size_t pos, LzMatch* out) { return walk(pos, out); }
  // Adds `pos` without reporting its matches.
  void skip(size_t pos) { walk(pos, nullptr); }

 private:
  size_t walk(size_t pos, LzMatch* out);

  std::string_view data_;
  int max_depth_;
  std::vector<uint32_t> head_;
  size_t slots_, mask_;  // a power of two
  std::vector<uint32_t> smaller_, larger_;  // children, by position modulo the slots
};

}  // namespace qm::pngopt
