/*
 * Prices a run of literals and matches as a Deflate block and writes it in the cheapest form.
 * Symbol counts become code lengths, the lengths become a compact tree header, and both sizes feed
 * the choice between dynamic, fixed and stored. Estimating and writing share the same helpers, so
 * the Huffman size reported for a set of counts is the size that gets written. The end-of-block
 * symbol is added here and is not expected in the counts.
 */
#include "engine/image/png/optimiser/deflate_blocks.h"

#include <algorithm>
#include <vector>

#include "engine/image/png/optimiser/huffman_lengths.h"

namespace qm::pngopt {

namespace {

// Lengths are sent in this order, which puts the less likely ones last, so that trailing zeros can
// be left out through `hclen`.
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                          11, 4,  12, 3, 13, 2, 14, 1, 15};
constexpr int kRepeatExtra[3] = {2, 3, 7};  // code-length symbols 16, 17, 18

struct LengthTable {
  uint8_t code[259]{};
  LengthTable() {
    for (int c = 0; c < 29; ++c) {
      // Each code runs up to the next base, so code 27 covers 227 to 257 and code 28 is left with
      // 258 alone.
      const int end = c < 28 ? kLengthBase[c + 1] : 259;
      for (int l = kLengthBase[c]; l < end; ++l) code[l] = uint8_t(c);
    }
  }
};
const LengthTable kLengthTable;

// The code lengths of one block: litlen (288) then distance (32).
struct BlockLengths {
  std::array<uint8_t, 288> litlen{};
  std::array<uint8_t, 32> distance{};
};

BlockLengths fixed_lengths() {
  BlockLengths l;
  for (size_t i = 0; i < 288; ++i) l.litlen[i] = uint8_t(fixed_litlen_bits(i));
  l.distance.fill(5);
  return l;
}
const BlockLengths kFixed = fixed_lengths();

// A code with a single used symbol is incomplete, which some decoders refuse: a second symbol of
// length 1 makes it whole.
void complete_single(std::span<uint8_t> lengths) {
  size_t used = 0, which = 0;
  for (size_t i = 0; i < lengths.size(); ++i)
    if (lengths[i]) ++used, which = i;
  if (used == 0)
    lengths[0] = lengths[1] = 1;
  else if (used == 1)
    lengths[which == 0 ? 1 : 0] = 1;
}

BlockLengths dynamic_lengths(const SymbolCounts& counts) {
  BlockLengths l;
  std::array<uint32_t, 288> ll = counts.litlen;
  // The counts come from items alone, yet each block ends with symbol 256, so it must get a code.
  ll[256] = 1;
  // Symbols 286 and 287 and distances 30 and 31 exist only in the fixed code, so they are left out
  // of the dynamic one.
  limited_code_lengths(std::span<const uint32_t>(ll.data(), 286), 15,
                       std::span<uint8_t>(l.litlen.data(), 286));
  limited_code_lengths(std::span<const uint32_t>(counts.distance.data(), 30), 15,
                       std::span<uint8_t>(l.distance.data(), 30));
  complete_single(std::span<uint8_t>(l.litlen.data(), 286));
  complete_single(std::span<uint8_t>(l.distance.data(), 30));
  return l;
}

// One code-length symbol (0 to 18) with its repeat bits.
struct LengthSymbol {
  uint8_t symbol;
  uint8_t extra;
};

// How the trees' code lengths are written.
struct TreeHeader {
  int hlit = 257, hdist = 1, hclen = 4;
  std::vector<LengthSymbol> symbols;
  std::array<uint8_t, 19> lengths{};
  // Starts at the maximum so that the first option tried replaces it.
  uint64_t bits = UINT64_MAX;
};

// Splits the lengths into runs and spends each run on the repeat symbols allowed. With `use18`,
// 150 zeros become {18, 127} for 138 and {18, 1} for the other 12.
void run_length(std::span<const uint8_t> lengths, bool use16, bool use17, bool use18,
                std::vector<LengthSymbol>& out) {
  out.clear();
  for (size_t i = 0; i < lengths.size();) {
    const uint8_t v = lengths[i];
    size_t run = 1;
    while (i + run < lengths.size() && lengths[i + run] == v) ++run;
    i += run;
    if (v == 0) {
      while (use18 && run >= 11) {
        const size_t k = std::min<size_t>(run, 138);
        out.push_back({18, uint8_t(k - 11)});
        run -= k;
      }
      while (use17 && run >= 3) {
        const size_t k = std::min<size_t>(run, 10);
        out.push_back({17, uint8_t(k - 3)});
        run -= k;
      }
    }
    // Symbol 16 repeats the previous length, so the value is written once first, and a run must be
    // at least 4 to leave a repeat of 3. A run of eight 5s becomes 5, {16, 3} for six more, and a
    // final 5.
    if (use16 && run >= 4) {
      out.push_back({v, 0});
      --run;
      while (run >= 3) {
        const size_t k = std::min<size_t>(run, 6);
        out.push_back({16, uint8_t(k - 3)});
        run -= k;
      }
    }
    for (; run; --run) out.push_back({v, 0});
  }
}

TreeHeader tree_header(const BlockLengths& l) {
  TreeHeader best;
  // Trailing unused symbols are trimmed, but the format needs at least 257 literal/length codes
  // and one distance code.
  int hlit = 286, hdist = 30;
  while (hlit > 257 && !l.litlen[size_t(hlit - 1)]) --hlit;
  while (hdist > 1 && !l.distance[size_t(hdist - 1)]) --hdist;
  std::vector<uint8_t> all(l.litlen.begin(), l.litlen.begin() + hlit);
  // The two lists are coded as one sequence, so a run may cross from the first into the second.
  all.insert(all.end(), l.distance.begin(), l.distance.begin() + hdist);
  std::vector<LengthSymbol> symbols;
  // Tries each on/off mix of symbols 16, 17 and 18. A repeat symbol can cost more than it saves,
  // because it needs a code of its own.
  for (int option = 0; option < 8; ++option) {
    run_length(all, option & 1, option & 2, option & 4, symbols);
    std::array<uint32_t, 19> counts{};
    for (LengthSymbol s : symbols) ++counts[s.symbol];
    std::array<uint8_t, 19> lengths{};
    // These lengths are written in 3 bits each, hence the limit of 7.
    limited_code_lengths(counts, 7, lengths);
    complete_single(lengths);
    int hclen = 19;
    while (hclen > 4 && !lengths[kCodeLengthOrder[hclen - 1]]) --hclen;
    // 14 is the 5 + 5 + 4 bits of the three count fields, followed by 3 bits for each length sent.
    uint64_t bits = 14 + 3 * uint64_t(hclen);
    for (int s = 0; s < 19; ++s) bits += uint64_t(counts[size_t(s)]) * lengths[size_t(s)];
    for (int s = 16; s < 19; ++s)
      bits += uint64_t(counts[size_t(s)]) * uint64_t(kRepeatExtra[s - 16]);
    if (bits < best.bits) best = TreeHeader{hlit, hdist, hclen, symbols, lengths, bits};
  }
  return best;
}

uint64_t symbol_bits(const SymbolCounts& c, const BlockLengths& l) {
  uint64_t bits = l.litlen[256];  // the end of block
  for (size_t i = 0; i < 286; ++i)
    if (i != 256) bits += uint64_t(c.litlen[i]) * l.litlen[i];
  for (size_t i = 0; i < 30; ++i) bits += uint64_t(c.distance[i]) * l.distance[i];
  return bits + c.extra_bits();
}

// Canonical codes, bit-reversed for LSB-first output.
template <size_t N>
std::array<uint16_t, N> codes_of(const std::array<uint8_t, N>& lengths) {
  std::array<uint16_t, 16> count{}, next{};
  for (uint8_t l : lengths) ++count[l];
  // Unused symbols have length 0 and must not shift the first code of length 1.
  count[0] = 0;
  for (int b = 1, code = 0; b < 16; ++b) {
    // Lengths 1, 2, 2 give first codes 0 and binary 10, so the symbols get 0, 10 and 11. Reversed
    // for output, these become 0, 01 and 11.
    code = (code + count[size_t(b - 1)]) << 1;
    next[size_t(b)] = uint16_t(code);
  }
  std::array<uint16_t, N> codes{};
  for (size_t i = 0; i < N; ++i) {
    const int len = lengths[i];
    if (!len) continue;
    uint32_t c = next[size_t(len)]++, r = 0;
    for (int b = 0; b < len; ++b, c >>= 1) r = (r << 1) | (c & 1);
    codes[i] = uint16_t(r);
  }
  return codes;
}

void write_symbols(BitWriter& out, std::span<const LzItem> items, const BlockLengths& l) {
  const auto ll = codes_of(l.litlen);
  const auto d = codes_of(l.distance);
  for (LzItem it : items) {
    if (!it.distance) {
      out.put(ll[it.value], l.litlen[it.value]);
      continue;
    }
    // A match of 20 bytes at distance 10 has length code 12, so it writes symbol 269 with extra
    // value 1 in 2 bits, then distance code 6 with extra value 1 in 2 bits.
    const uint8_t lc = length_code(it.value);
    out.put(ll[257u + lc], l.litlen[257u + lc]);
    out.put(uint32_t(it.value - kLengthBase[lc]), kLengthExtra[lc]);
    const uint8_t dc = distance_code(it.distance);
    out.put(d[dc], l.distance[dc]);
    out.put(uint32_t(it.distance - kDistanceBase[dc]), kDistanceExtra[dc]);
  }
  out.put(ll[256], l.litlen[256]);
}

uint64_t stored_bits(size_t bytes) {
  // A stored block holds at most 65535 bytes, so 65536 need two. Empty input still needs one.
  const uint64_t pieces = std::max<uint64_t>(1, (bytes + 65534) / 65535);
  return pieces * 40 + 8 * uint64_t(bytes);  // header, padding (at most), LEN and NLEN
}

}  // namespace

uint8_t length_code(uint32_t length) { return kLengthTable.code[length]; }

uint64_t SymbolCounts::extra_bits() const {
  uint64_t bits = 0;
  for (size_t i = 0; i < 29; ++i) bits += uint64_t(litlen[257 + i]) * kLengthExtra[i];
  for (size_t i = 0; i < 30; ++i) bits += uint64_t(distance[i]) * kDistanceExtra[i];
  return bits;
}

uint64_t huffman_block_bits(const SymbolCounts& counts) {
  const BlockLengths l = dynamic_lengths(counts);
  const uint64_t dynamic = 3 + tree_header(l).bits + symbol_bits(counts, l);
  return std::min(dynamic, 3 + symbol_bits(counts, kFixed));
}

void write_block(BitWriter& out, std::span<const LzItem> items, std::string_view raw, bool last) {
  SymbolCounts counts;
  counts.add(items);
  const BlockLengths l = dynamic_lengths(counts);
  const TreeHeader header = tree_header(l);
  const uint64_t dynamic = 3 + header.bits + symbol_bits(counts, l);
  const uint64_t fixed = 3 + symbol_bits(counts, kFixed);
  // Stored wins only when strictly smaller than both Huffman forms.
  if (stored_bits(raw.size()) < std::min(dynamic, fixed)) {
    size_t at = 0;
    // Runs at least once, so empty input still gives a block. Only the piece that reaches the end
    // of `raw` may carry the final flag.
    do {
      const size_t n = std::min<size_t>(raw.size() - at, 65535);
      out.put(last && at + n == raw.size() ? 1 : 0, 1);
      out.put(0, 2);
      out.align();
      out.put(uint32_t(n), 16);
      out.put(uint32_t(~n & 0xFFFF), 16);
      out.append(raw.substr(at, n));
      at += n;
    } while (at < raw.size());
    return;
  }
  out.put(last ? 1 : 0, 1);
  // On a tie the fixed form is used, which needs no trees.
  if (fixed <= dynamic) {
    out.put(1, 2);
    write_symbols(out, items, kFixed);
    return;
  }
  out.put(2, 2);
  out.put(uint32_t(header.hlit - 257), 5);
  out.put(uint32_t(header.hdist - 1), 5);
  out.put(uint32_t(header.hclen - 4), 4);
  for (int i = 0; i < header.hclen; ++i) out.put(header.lengths[kCodeLengthOrder[i]], 3);
  const auto cl = codes_of(header.lengths);
  for (LengthSymbol s : header.symbols) {
    out.put(cl[s.symbol], header.lengths[s.symbol]);
    // Only 16, 17 and 18 carry repeat bits; smaller symbols are lengths themselves.
    if (s.symbol >= 16) out.put(s.extra, kRepeatExtra[s.symbol - 16]);
  }
  write_symbols(out, items, l);
}

}  // namespace qm::pngopt
