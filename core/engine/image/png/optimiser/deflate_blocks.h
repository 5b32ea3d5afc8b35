// Deflate's symbols, block sizes and block writing (RFC 1951) for the optimal coder: the
// histogram of a run of literals and matches, its exact size as a dynamic, fixed or stored block,
// and the block itself with the smallest of the eight ways to write its trees' code lengths.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qm::pngopt {

// A literal byte (distance 0) or a match of `value` bytes at `distance`.
struct LzItem {
  uint16_t value;
  uint16_t distance;
  size_t bytes() const { return distance ? value : 1; }
};

inline constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                             15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                             67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                             2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
inline constexpr uint16_t kDistanceBase[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                               6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// The length code (0 to 28; symbol 257 + code) of a match length, 3 to 258.
uint8_t length_code(uint32_t length);
// The distance code (0 to 29) of a distance, 1 to 32768.
inline uint8_t distance_code(uint32_t distance) {
  const uint32_t x = distance - 1;
  if (x < 4) return uint8_t(x);
  const int top = 31 - __builtin_clz(x);
  return uint8_t(2 * top + ((x >> (top - 1)) & 1));
}

struct SymbolCounts {
  std::array<uint32_t, 288> litlen{};
  std::array<uint32_t, 32> distance{};

  void add(LzItem item) {
    if (!item.distance) {
      ++litlen[item.value];
      return;
    }
    ++litlen[257 + length_code(item.value)];
    ++distance[distance_code(item.distance)];
  }
  void add(std::span<const LzItem> items) {
    for (LzItem i : items) add(i);
  }
  void subtract(const SymbolCounts& other) {
    for (size_t i = 0; i < litlen.size(); ++i) litlen[i] -= other.litlen[i];
    for (size_t i = 0; i < distance.size(); ++i) distance[i] -= other.distance[i];
  }
  // The length and distance codes' extra bits.
  uint64_t extra_bits() const;
};

// The input bytes a run of items stands for.
inline size_t covered_bytes(std::span<const LzItem> items) {
  size_t n = 0;
  for (LzItem i : items) n += i.bytes();
  return n;
}

// The fixed code's length of a literal/length symbol (0 to 287); its distance codes are 5 bits.
inline int fixed_litlen_bits(size_t symbol) {
  return symbol < 144 ? 8 : symbol < 256 ? 9 : symbol < 280 ? 7 : 8;
}

// Bits of the smallest block of these symbols (end of block included) in Huffman codes: dynamic
// or fixed, whichever is smaller, with the 3 header bits.
uint64_t huffman_block_bits(const SymbolCounts& counts);

// LSB-first bit output.
class BitWriter {
 public:
  void put(uint32_t bits, int count) {
    acc_ |= uint64_t(bits) << fill_;
    fill_ += count;
    while (fill_ >= 8) {
      out_.push_back(char(acc_ & 0xFF));
      acc_ >>= 8;
      fill_ -= 8;
    }
  }
  void align() {
    if (fill_) put(0, 8 - fill_);
  }
  // Whole bytes, after align().
  void append(std::string_view bytes) { out_.append(bytes); }

  std::string& bytes() { return out_; }

 private:
  std::string out_;
  uint64_t acc_ = 0;
  int fill_ = 0;
};

// Writes `items`, which encode `raw`, as the smallest of a dynamic, fixed or stored block
// (stored: as many blocks as 64 KiB pieces need), `last` marking the stream's final block.
void write_block(BitWriter& out, std::span<const LzItem> items, std::string_view raw, bool last);

}  // namespace qm::pngopt
