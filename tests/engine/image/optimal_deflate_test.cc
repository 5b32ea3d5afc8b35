#include "engine/image/png/optimiser/optimal_deflate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/image/png/optimiser/huffman_lengths.h"
#include "platform/deflate.h"
#include "support/png_images.h"

namespace qm {
namespace {

using pngopt::optimal_zlib;
using pngopt::OptimalDeflateSettings;

std::string random_bytes(size_t n, uint32_t seed, int alphabet = 256) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(rng() % uint32_t(alphabet));
  return s;
}

// Rows of a drawing as a PNG stores them: a filter byte, then mostly repeats of the row above
// with a few changes, so matches of every length and the row's distance abound.
std::string drawn_rows(size_t width, size_t rows) {
  std::mt19937 rng(7);
  std::string out, row(width, 'a');
  for (size_t y = 0; y < rows; ++y) {
    for (int k = 0; k < 3; ++k) {
      const size_t at = rng() % width, n = 1 + rng() % 40;
      for (size_t x = at; x < std::min(width, at + n); ++x) row[x] = char('a' + rng() % 6);
    }
    out += char(y % 3);
    out += row;
  }
  return out;
}

std::string photo_bytes() {
  const auto rgba = test::natural_photo(160, 120);
  std::string out;
  for (size_t i = 0; i < rgba.size(); ++i)
    if (i % 4 != 3) out += char(rgba[i] - (i >= 4 ? rgba[i - 4] : 0));
  return out;
}

// The rows of a 16-colour UI picture at 4 bits a pixel, no filter: chrome, a banner graded
// through an 8-entry ramp, text rows and a column of round buttons with graded rims. Its best
// parse takes many literals, which the matches-cheap starting model never reaches.
std::string palette_ui_rows(uint32_t w, uint32_t h) {
  constexpr int kRamp = 8;
  std::string out;
  for (uint32_t y = 0; y < h; ++y) {
    out += '\0';
    uint8_t pair = 0;
    for (uint32_t x = 0; x < w; ++x) {
      int k = y < 28 ? 2 : x < 180 ? 1 : 0;
      if (y >= 40 && y < 120 && x >= 200) k = 8 + int((x - 200) * kRamp / (w - 200));
      const uint32_t line = (y - 140) % 18, col = (x - 200) % 7;
      const uint32_t glyph = ((x - 200) / 7 * 2654435761u) ^ ((y - 140) / 18 * 40503u);
      if (y > 140 && x > 200 && x < w - 240 && line < 11 && col < 5 && (glyph >> 7) % 5 != 0 &&
          ((glyph >> (line + col)) & 1))
        k = (y / 90) % 3 == 0 ? 4 : 3;
      if (y >= 160) {
        const int bx = int(w) - 120, by = 160 + int((y - 160) / 70) * 70 + 30;
        const double d = std::hypot(double(int(x) - bx), double(int(y) - by)) - 26;
        if (d < 1.5) k = d < -1.5 ? 5 : 8 + int((d + 1.5) / 3 * (kRamp - 1));
      }
      pair = uint8_t(pair << 4 | k);
      if (x % 2 == 1) out += char(pair);
    }
  }
  return out;
}

// A picture of identical rows (the parse crosses them by its longest matches), its last rows
// changed a little, where the stretch of repeats ends within a match's reach.
std::string repeated_rows() {
  const std::string row = random_bytes(3001, 9);
  std::string out;
  for (int y = 0; y < 60; ++y) out += row;
  for (int y = 0; y < 3; ++y) out += row.substr(0, 700 + 97 * y) + random_bytes(5, 10 + uint32_t(y));
  return out;
}

// Every kind of input comes back whole through zlib: nothing, one byte, noise (stored blocks),
// one byte repeated (a single literal and no distance code), long runs, repeated rows, text,
// drawings, photo residues, and input longer than the coder's one-megabyte pieces.
TEST(OptimalDeflate, RoundTripsEveryKindOfInput) {
  std::string mixed = drawn_rows(999, 1500) + random_bytes(300000, 3) + std::string(200000, '\0');
  const struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"noise", random_bytes(100000, 1)},
      {"two symbols", random_bytes(50000, 2, 2)},
      {"one byte repeated", std::string(70000, 'q')},
      {"zeros", std::string(300000, '\0')},
      {"rows repeated, then changed", repeated_rows()},
      {"short text", "a tale of two cities, a tale of two"},
      {"drawing", drawn_rows(500, 400)},
      {"photo", photo_bytes()},
      {"past one piece", mixed},
  };
  std::optional<std::string> mixed_alone;  // the last case's stream, coded one piece at a time
  for (const Case& c : cases) {
    auto z = optimal_zlib(c.bytes, OptimalDeflateSettings{});
    ASSERT_TRUE(z) << c.name;
    const Inflated back = zlib_inflate_capped(*z, c.bytes.size() + 1);
    ASSERT_TRUE(back.ok()) << c.name;
    EXPECT_TRUE(back.bytes == c.bytes) << c.name;
    // Nothing grows past a stored copy's few bytes per 64 KiB.
    EXPECT_LE(z->size(), c.bytes.size() + 5 * (c.bytes.size() / 65535 + 1) + 6) << c.name;
    if (&c == &cases[std::size(cases) - 1]) mixed_alone = std::move(*z);
  }
  // Pieces coded side by side join into the same stream.
  OptimalDeflateSettings side;
  side.threads = 3;
  ASSERT_TRUE(mixed_alone);
  EXPECT_EQ(optimal_zlib(mixed, side), mixed_alone);
}

// The parse and its blocks beat libdeflate's best level on the data the optimiser gives it.
TEST(OptimalDeflate, SmallerThanLibdeflateStrongest) {
  for (const std::string& bytes : {drawn_rows(500, 400), photo_bytes(), palette_ui_rows(1280, 800)}) {
    const auto ours = optimal_zlib(bytes, OptimalDeflateSettings{});
    ASSERT_TRUE(ours);
    EXPECT_LT(ours->size(), deflate_compress(bytes, 12, DeflateWrapper::zlib)->size());
  }
}

// 16-bit grey samples of a photo, Paeth-like residues: a high byte near zero and a low byte of
// noise, which the matches-dear starting model leads on from its first round.
std::string deep_grey_bytes() {
  const auto rgba = test::natural_photo(200, 150, 5);
  std::mt19937 rng(11);
  std::string out;
  for (size_t i = 0; i + 4 < rgba.size(); i += 4) {
    out += char(rgba[i + 4] - rgba[i]);
    out += char(rng() % 256);
  }
  return out;
}

// Refining the starting model ahead first, and the other only while it may catch up, comes back
// whole and ends within a hair of refining both in full: on drawn palette indices, whose
// trailing start wins in the end, not a byte more.
TEST(OptimalDeflate, LeaderFirstKeepsTheFullRefinementsBytes) {
  const struct Case {
    const char* name;
    std::string bytes;
    double at_most;  // of the full refinement's size
  } cases[] = {
      {"drawn palette indices", palette_ui_rows(1280, 200), 1.0},
      {"drawing", drawn_rows(500, 400), 1.003},
      {"photo", photo_bytes(), 1.003},
      {"16-bit grey photo", deep_grey_bytes(), 1.003},
  };
  OptimalDeflateSettings full;
  full.full_refinement = true;
  for (const Case& c : cases) {
    const auto quick = optimal_zlib(c.bytes, OptimalDeflateSettings{});
    const auto whole = optimal_zlib(c.bytes, full);
    ASSERT_TRUE(quick && whole) << c.name;
    const Inflated back = zlib_inflate_capped(*quick, c.bytes.size() + 1);
    ASSERT_TRUE(back.ok()) << c.name;
    EXPECT_TRUE(back.bytes == c.bytes) << c.name;
    EXPECT_LE(double(quick->size()), c.at_most * double(whole->size()))
        << c.name << ": " << quick->size() << " against " << whole->size();
  }
}

TEST(OptimalDeflate, StopEndsTheRun) {
  std::atomic<bool> stop{true};
  EXPECT_FALSE(optimal_zlib(drawn_rows(500, 100), OptimalDeflateSettings{}, &stop));
}

// Code lengths: never past the limit, a complete prefix code (Kraft sum exactly 1), and the
// optimal one where the limit does not bind.
TEST(HuffmanLengths, LimitedCompleteAndOptimal) {
  std::vector<uint32_t> fibonacci{1, 1};
  while (fibonacci.size() < 30)
    fibonacci.push_back(fibonacci[fibonacci.size() - 1] + fibonacci[fibonacci.size() - 2]);
  const struct Case {
    const char* name;
    std::vector<uint32_t> counts;
    int max_bits;
    std::vector<uint8_t> expect;  // empty: only the limit and completeness are checked
  } cases[] = {
      {"one symbol", {0, 5, 0}, 15, {0, 1, 0}},
      {"two symbols", {3, 0, 9}, 15, {1, 0, 1}},
      {"textbook", {5, 9, 12, 13, 16, 45}, 15, {4, 4, 3, 3, 3, 1}},
      {"fibonacci, limit binds", fibonacci, 15, {}},
      {"fibonacci, code-length limit",
       std::vector<uint32_t>(fibonacci.begin(), fibonacci.begin() + 19),
       7,
       {}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> lengths(c.counts.size());
    pngopt::limited_code_lengths(c.counts, c.max_bits, lengths);
    if (!c.expect.empty()) {
      EXPECT_EQ(lengths, c.expect) << c.name;
      continue;
    }
    double kraft = 0;
    for (size_t i = 0; i < lengths.size(); ++i) {
      EXPECT_GT(lengths[i], 0) << c.name;
      EXPECT_LE(lengths[i], c.max_bits) << c.name;
      kraft += std::ldexp(1.0, -lengths[i]);
    }
    EXPECT_DOUBLE_EQ(kraft, 1.0) << c.name;
  }
}

}  // namespace
}  // namespace qm
