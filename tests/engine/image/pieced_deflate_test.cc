#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "engine/image/png/optimiser/pieced_deflate.h"
#include "platform/deflate.h"

namespace qm {
namespace {

std::string noise_bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    s[i] = char(seed >> 24);
  }
  return s;
}

// Piece k of a case: its bytes are fixed by the case and k alone.
struct PiecedCase {
  const char* name;
  std::vector<size_t> sizes;
  int kind;  // 0 noise, 1 a row repeated, 2 zeros
};

std::string piece_bytes(const PiecedCase& c, size_t k) {
  const size_t n = c.sizes[k];
  if (c.kind == 2) return std::string(n, '\0');
  if (c.kind == 0) return noise_bytes(n, uint32_t(k + 1));
  const std::string row = noise_bytes(997, 7);
  std::string s;
  while (s.size() < n) s += row;
  s.resize(n);
  return s;
}

// Pieces of every size and content join into one zlib stream of their bytes in order, at every
// level (each piece's last block ends at a different bit).
TEST(PiecedDeflate, PiecesJoinIntoOneStream) {
  const PiecedCase cases[] = {
      {"one piece", {5000}, 0},
      {"small noisy pieces", {1, 2, 3, 7, 13, 100, 0, 4096, 65537}, 0},
      {"repeated rows", {300000, 1, 250000, 77777}, 1},
      {"zeros", {1 << 20, 12345, 1 << 20}, 2},
      {"stored and coded", {70000, 3, 70000, 2}, 0},
  };
  for (const PiecedCase& c : cases) {
    std::string whole;
    for (size_t k = 0; k < c.sizes.size(); ++k) whole += piece_bytes(c, k);
    for (int level : {1, 6, 9, 12}) {
      for (size_t threads : {size_t(1), size_t(3)}) {
        auto z = pngopt::pieced_zlib(
            c.sizes.size(), [&](size_t k, std::string& out) { out = piece_bytes(c, k); }, level, threads);
        ASSERT_EQ(z.result, pngopt::PiecedResult::ok) << c.name;
        const Inflated back = inflate_exact(z.zlib, DeflateWrapper::zlib, whole.size());
        ASSERT_TRUE(back.ok()) << c.name << " level " << level;
        EXPECT_TRUE(back.bytes == whole) << c.name << " level " << level;
        const Inflated again = zlib_inflate_capped(z.zlib, whole.size() + 1);
        ASSERT_TRUE(again.ok()) << c.name << " level " << level;  // zlib checks the Adler-32
      }
    }
  }
}

// A stop raised while piece 3 is made ends the run before piece 4 is made.
TEST(PiecedDeflate, StopsBetweenPieces) {
  std::atomic<bool> stop{false};
  size_t made = 0;
  auto z = pngopt::pieced_zlib(
      100,
      [&](size_t k, std::string& out) {
        ++made;
        if (k == 2) stop.store(true);
        out = noise_bytes(1000, uint32_t(k));
      },
      6, 1, &stop);
  EXPECT_EQ(z.result, pngopt::PiecedResult::stopped);
  EXPECT_EQ(made, 3u);
  EXPECT_TRUE(z.zlib.empty());
}

}  // namespace
}  // namespace qm
