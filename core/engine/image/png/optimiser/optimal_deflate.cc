#include "engine/image/png/optimiser/optimal_deflate.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <span>
#include <vector>

#include "engine/image/png/optimiser/deflate_blocks.h"
#include "engine/image/png/optimiser/lz_matches.h"
#include "engine/image/png/optimiser/match_arcs.h"
#include "engine/image/png/optimiser/side_by_side.h"
#include "platform/deflate.h"

namespace qm::pngopt {

namespace {

// Input is parsed a megabyte at a time: the matches of one piece are held at once.
constexpr size_t kPieceBytes = size_t(1) << 20;
// Blocks shorter than this many items are not split further.
constexpr size_t kMinSplitItems = 10;
// A refinement that saves less than this part of the block's bits is the last.
constexpr uint64_t kLeastGain = 2000;
// Symbol counts are kept at every this many items for quick counts of any range.
constexpr size_t kCountStride = 256;

// Bit costs of each symbol (extra bits included) under one model.
struct CostModel {
  std::array<float, 256> literal{};
  std::array<float, kMaxMatch + 1> length{};
  std::array<float, 30> distance{};

  float match(uint32_t distance_) const { return distance[distance_code(distance_)]; }

  // The costs of symbols whose codes take `litlen` bits (286 symbols) and `dist` bits (30).
  static CostModel of(std::span<const float> litlen, std::span<const float> dist) {
    CostModel m;
    std::copy_n(litlen.begin(), 256, m.literal.begin());
    for (uint32_t l = kMinMatch; l <= kMaxMatch; ++l) {
      const uint8_t code = length_code(l);
      m.length[l] = litlen[257u + code] + kLengthExtra[code];
    }
    for (size_t d = 0; d < 30; ++d) m.distance[d] = dist[d] + kDistanceExtra[d];
    return m;
  }

  static CostModel fixed() {
    std::array<float, 286> litlen{};
    for (size_t i = 0; i < litlen.size(); ++i) litlen[i] = float(fixed_litlen_bits(i));
    std::array<float, 30> dist{};
    dist.fill(5);
    return of(litlen, dist);
  }

  // Each symbol's cost is its information in the counts; an unseen one costs as if seen once.
  static CostModel from(const SymbolCounts& c) {
    auto costs = [](std::span<const uint32_t> counts, std::span<float> out) {
      uint64_t total = 0;
      for (uint32_t n : counts) total += n;
      const double whole = std::log2(double(std::max<uint64_t>(total, 1)));
      for (size_t i = 0; i < counts.size(); ++i)
        out[i] = float(counts[i] ? whole - std::log2(double(counts[i])) : whole);
    };
    std::array<uint32_t, 286> ll{};
    std::copy_n(c.litlen.begin(), ll.size(), ll.begin());
    ll[256] = 1;
    std::array<float, 286> litlen{};
    costs(ll, litlen);
    std::array<float, 30> dist{};
    costs(std::span<const uint32_t>(c.distance.data(), 30), dist);
    return of(litlen, dist);
  }
};

// The matches of every position of one piece of the input.
struct PieceMatches {
  size_t begin = 0;
  std::vector<uint32_t> first;  // per position, then one past the last
  std::vector<LzMatch> matches;
  // Per position: how many positions from it on, itself first, have a match of kMaxMatch bytes.
  std::vector<uint32_t> full_ahead;

  std::span<const LzMatch> at(size_t pos) const {
    const size_t i = pos - begin;
    return {matches.data() + first[i], matches.data() + first[i + 1]};
  }
};

void find_matches(LzMatchFinder& finder, size_t begin, size_t end, PieceMatches& out) {
  out.begin = begin;
  out.first.clear();
  out.first.reserve(end - begin + 1);
  out.matches.clear();
  out.matches.reserve(2 * (end - begin));
  LzMatch found[kMaxMatch];
  for (size_t pos = begin; pos < end; ++pos) {
    out.first.push_back(uint32_t(out.matches.size()));
    const size_t n = finder.find(pos, found);
    out.matches.insert(out.matches.end(), found, found + n);
  }
  out.first.push_back(uint32_t(out.matches.size()));
  out.full_ahead.assign(end - begin + 1, 0);
  for (size_t i = end - begin; i-- > 0;) {
    const uint32_t a = out.first[i], b = out.first[i + 1];
    if (b > a && out.matches[b - 1].length == kMaxMatch) out.full_ahead[i] = out.full_ahead[i + 1] + 1;
  }
}

// The cheapest parse of data[begin, end) under `model`: a shortest path over the literal and
// every match length at every position.
struct Parser {
  std::vector<float> cost;
  std::vector<uint32_t> step;  // how each position is reached: length | distance << 16

  void parse(std::string_view data, size_t begin, size_t end, const PieceMatches& m,
             const CostModel& model, std::vector<LzItem>& out) {
    const size_t n = end - begin;
    const auto* d = reinterpret_cast<const unsigned char*>(data.data()) + begin;
    cost.assign(n + 1, std::numeric_limits<float>::infinity());
    step.resize(n + 1);
    cost[0] = 0;
    const uint32_t* ahead = m.full_ahead.data() + (begin - m.begin);
    for (size_t i = 0; i < n; ++i) {
      if (i >= kMaxMatch && i + 2 * kMaxMatch <= n && ahead[i] > 2 * kMaxMatch &&
          ahead[i - kMaxMatch] >= ahead[i] + kMaxMatch) {
        // Deep in a stretch where every position repeats the bytes kMaxMatch back or further (a
        // run of one byte, rows repeated): the longest matches carry the parse across it, a
        // stretch of positions at a time, as zopfli does; relaxing every length at every
        // position there costs the whole parse's time and gains nothing.
        for (size_t k = 0; k < kMaxMatch; ++k, ++i) {
          const LzMatch longest = m.at(begin + i).back();
          const float c = cost[i] + model.length[kMaxMatch] + model.match(longest.distance);
          if (c < cost[i + kMaxMatch]) {
            cost[i + kMaxMatch] = c;
            step[i + kMaxMatch] = kMaxMatch | uint32_t(longest.distance) << 16;
          }
        }
        --i;
        continue;
      }
      const float here = cost[i];
      if (const float c = here + model.literal[d[i]]; c < cost[i + 1]) {
        cost[i + 1] = c;
        step[i + 1] = 1;
      }
      const size_t room = n - i;
      uint32_t from = kMinMatch;
      for (LzMatch match : m.at(begin + i)) {
        const uint32_t to = uint32_t(std::min<size_t>(match.length, room));
        if (to < from) break;
        relax_match_arcs(cost.data() + i, step.data() + i, model.length.data(),
                         here + model.match(match.distance), from, to, match.distance);
        from = to + 1;
      }
    }
    out.clear();
    for (size_t pos = n; pos > 0;) {
      const uint32_t len = step[pos] & 0xFFFF, distance = step[pos] >> 16;
      out.push_back(distance ? LzItem{uint16_t(len), uint16_t(distance)} : LzItem{d[pos - 1], 0});
      pos -= len;
    }
    std::reverse(out.begin(), out.end());
  }
};

// log2 of small whole numbers, looked up.
struct Log2Table {
  std::array<float, 4096> v{};
  Log2Table() {
    for (size_t i = 1; i < v.size(); ++i) v[i] = float(std::log2(double(i)));
  }
  double operator()(uint32_t n) const { return n < v.size() ? v[n] : std::log2(double(n)); }
};
const Log2Table kLog2;

double information_bits(const SymbolCounts& c) {
  auto part = [](std::span<const uint32_t> counts) {
    uint64_t total = 0;
    double sum = 0;
    for (uint32_t n : counts)
      if (n) total += n, sum += double(n) * kLog2(n);
    return total ? double(total) * std::log2(double(total)) - sum : 0.0;
  };
  return part(std::span<const uint32_t>(c.litlen.data(), 286)) + part(c.distance) +
         double(c.extra_bits());
}

// Quick symbol counts of any range of a parse.
class RangeCounts {
 public:
  explicit RangeCounts(std::span<const LzItem> items) : items_(items) {
    SymbolCounts c;
    for (size_t i = 0; i < items.size(); ++i) {
      if (i % kCountStride == 0) marks_.push_back(c);
      c.add(items[i]);
    }
    marks_.push_back(c);
  }
  SymbolCounts of(size_t begin, size_t end) const {
    SymbolCounts c = upto(end);
    c.subtract(upto(begin));
    return c;
  }
  uint64_t bits(size_t begin, size_t end) const { return huffman_block_bits(of(begin, end)); }
  // The symbols' information plus their extra bits, without the trees: the quick measure the
  // search for a split point ranks by.
  double estimate(size_t begin, size_t end) const { return information_bits(of(begin, end)); }

 private:
  SymbolCounts upto(size_t end) const {
    const size_t mark = end / kCountStride;
    SymbolCounts c = marks_[mark];
    c.add(items_.subspan(mark * kCountStride, end - mark * kCountStride));
    return c;
  }

  std::span<const LzItem> items_;
  std::vector<SymbolCounts> marks_;
};

// The point of (begin, end) where splitting gives the smallest estimated sum: nine evenly
// spaced tries, then nine within the best one's neighbours, and so on.
size_t best_split(const RangeCounts& counts, size_t begin, size_t end) {
  auto split_bits = [&](size_t at) {
    return counts.estimate(begin, at) + counts.estimate(at, end);
  };
  constexpr size_t kTries = 9;
  size_t lo = begin + 1, hi = end;
  size_t best_at = lo;
  double best = std::numeric_limits<double>::infinity();
  while (hi - lo > kTries) {
    size_t at[kTries];
    double bits[kTries];
    size_t k = 0;
    for (size_t i = 0; i < kTries; ++i) {
      at[i] = lo + (i + 1) * (hi - lo) / (kTries + 1);
      bits[i] = split_bits(at[i]);
      if (bits[i] < bits[k]) k = i;
    }
    if (bits[k] >= best) break;
    best = bits[k];
    best_at = at[k];
    lo = k == 0 ? lo : at[k - 1];
    hi = k == kTries - 1 ? hi : at[k + 1];
  }
  if (hi - lo <= kTries)
    for (size_t at = lo; at < hi; ++at)
      if (const double b = split_bits(at); b < best) best = b, best_at = at;
  return best_at;
}

// Item indices where new blocks begin (0 first), splitting the largest block that gains until
// `max_blocks`.
std::vector<size_t> split_points(std::span<const LzItem> items, size_t max_blocks) {
  std::vector<size_t> starts{0};
  if (items.size() < kMinSplitItems) return starts;
  const RangeCounts counts(items);
  std::vector<size_t> settled;  // starts of blocks that do not gain from a split
  while (starts.size() < max_blocks) {
    // The longest block not yet settled.
    size_t begin = 0, end = 0;
    for (size_t i = 0; i < starts.size(); ++i) {
      const size_t b = starts[i], e = i + 1 < starts.size() ? starts[i + 1] : items.size();
      if (std::find(settled.begin(), settled.end(), b) != settled.end()) continue;
      if (e - b > end - begin) begin = b, end = e;
    }
    if (end - begin < kMinSplitItems) break;
    const size_t at = best_split(counts, begin, end);
    if (at <= begin + 1 || at >= end ||
        counts.bits(begin, at) + counts.bits(at, end) >= counts.bits(begin, end)) {
      settled.push_back(begin);
      continue;
    }
    starts.insert(std::upper_bound(starts.begin(), starts.end(), at), at);
  }
  return starts;
}

// Block `b` of `items` cut where `starts` says.
std::span<const LzItem> block_at(std::span<const LzItem> items, const std::vector<size_t>& starts,
                                 size_t b) {
  const size_t end = b + 1 < starts.size() ? starts[b + 1] : items.size();
  return items.subspan(starts[b], end - starts[b]);
}

uint64_t blocks_bits(std::span<const LzItem> items, const std::vector<size_t>& starts) {
  const RangeCounts counts(items);
  uint64_t bits = 0;
  for (size_t i = 0; i < starts.size(); ++i)
    bits += counts.bits(starts[i], i + 1 < starts.size() ? starts[i + 1] : items.size());
  return bits;
}

bool stopped(const std::atomic<bool>* stop) {
  return stop && stop->load(std::memory_order_relaxed);
}

// The blocks of bytes[begin, end), the stream's last when `end` is its end; false when stopped.
bool compress_piece(std::string_view bytes, size_t begin, size_t end,
                    const OptimalDeflateSettings& settings, const std::atomic<bool>* stop,
                    BitWriter& out) {
  LzMatchFinder finder(bytes, settings.max_depth);
  // The window before the piece, so its matches reach back as far as Deflate allows.
  for (size_t pos = begin - std::min<size_t>(begin, kMaxDistance); pos < begin; ++pos)
    finder.skip(pos);
  PieceMatches matches;
  Parser parser;
  std::vector<LzItem> first, items, block, best;
  find_matches(finder, begin, end, matches);
  if (stopped(stop)) return false;
  // Blocks are placed on a parse under the fixed code's costs, then each block is parsed
  // again under costs of its own.
  parser.parse(bytes, begin, end, matches, CostModel::fixed(), first);
  const std::vector<size_t> first_starts = split_points(first, size_t(settings.max_blocks));
  items.clear();
  std::vector<size_t> starts;
  size_t at = begin;
  for (size_t b = 0; b < first_starts.size(); ++b) {
    const std::span<const LzItem> first_block = block_at(first, first_starts, b);
    const size_t block_bytes = covered_bytes(first_block);
    // Two starting models, as each settles where the other may not: the first parse's counts
    // (matches cheap), and the block's byte counts with every match symbol seen once (matches
    // dear; photographs, whose short matches cost more than their literals).
    SymbolCounts from_parse, from_bytes;
    from_parse.add(first_block);
    for (size_t i = at; i < at + block_bytes; ++i) ++from_bytes.litlen[uint8_t(bytes[i])];
    for (size_t k = 257; k < 286; ++k) from_bytes.litlen[k] = 1;
    for (size_t k = 0; k < 30; ++k) from_bytes.distance[k] = 1;
    // Each is refined on its own under costs from its own last parse until a round gains less
    // than kLeastGain; the smaller result is kept. The cheaper first parse is no guide: on
    // palette indices the matches-cheap start ends 4 % above the matches-dear one, which starts
    // behind. With `full_refinement` the two are refined in turn, the second until it trails the
    // first by more than its last round gained. Without it both take a round, the one ahead is
    // refined first, and the other only while its rounds, each gaining as much less than the last
    // as this one did, would make up what it trails by (photos: the matches-dear start leads and
    // the other's rounds never catch up; photos' palette indices: the reverse).
    uint64_t best_bits = UINT64_MAX;
    SymbolCounts counts[2] = {from_parse, from_bytes};
    uint64_t first_bits[2] = {UINT64_MAX, UINT64_MAX};
    // One parse under start `s`'s counts, which it replaces; its bits.
    auto round_of = [&](size_t s) {
      parser.parse(bytes, at, at + block_bytes, matches, CostModel::from(counts[s]), block);
      counts[s] = SymbolCounts{};
      counts[s].add(block);
      const uint64_t bits = huffman_block_bits(counts[s]);
      if (bits < best_bits) {
        best_bits = bits;
        best.swap(block);
      }
      return bits;
    };
    size_t order[2] = {0, 1};
    if (!settings.full_refinement) {
      for (size_t s = 0; s < 2; ++s) {
        if (stopped(stop)) return false;
        first_bits[s] = round_of(s);
      }
      if (first_bits[1] < first_bits[0]) std::swap(order[0], order[1]);
    }
    for (size_t s : order) {
      uint64_t bits_now = first_bits[s], last_gain = 0;
      for (int round = settings.full_refinement ? 0 : 1; round < settings.rounds; ++round) {
        if (stopped(stop)) return false;
        const uint64_t bits = round_of(s);
        const uint64_t gain = bits < bits_now ? bits_now - bits : 0;
        bits_now = std::min(bits_now, bits);
        if (round == 0) continue;
        if (gain <= bits_now / kLeastGain) break;
        const uint64_t behind = bits_now - std::min(bits_now, best_bits);
        if (settings.full_refinement || last_gain <= gain) {
          if (behind > gain) break;
        } else if (double(gain) * double(gain) / double(last_gain - gain) < double(behind)) {
          break;  // the gains' geometric rest falls short
        }
        last_gain = gain;
      }
    }
    starts.push_back(items.size());
    items.insert(items.end(), best.begin(), best.end());
    at += block_bytes;
  }
  // The refined parse may split better than the first one did.
  std::vector<size_t> again = split_points(items, size_t(settings.max_blocks));
  if (blocks_bits(items, again) < blocks_bits(items, starts)) starts.swap(again);
  at = begin;
  for (size_t b = 0; b < starts.size(); ++b) {
    const std::span<const LzItem> part = block_at(items, starts, b);
    const size_t n = covered_bytes(part);
    write_block(out, part, bytes.substr(at, n), end == bytes.size() && b + 1 == starts.size());
    at += n;
  }
  if (end < bytes.size()) {
    // An empty stored block ends the piece on a byte, as the next one begins (stored blocks
    // are padded to a byte of their own stream).
    out.put(0, 3);
    out.align();
    out.put(0, 16);
    out.put(0xFFFF, 16);
  }
  return true;
}

}  // namespace

std::optional<std::string> optimal_zlib(std::string_view bytes,
                                        const OptimalDeflateSettings& settings,
                                        const std::atomic<bool>* stop) {
  // Pieces are coded apart, side by side, each from a byte boundary, and joined.
  const size_t pieces = std::max<size_t>(1, (bytes.size() + kPieceBytes - 1) / kPieceBytes);
  std::vector<BitWriter> coded(pieces);
  std::atomic<bool> failed{false}, no_memory{false};
  side_by_side(pieces, size_t(std::max(1, settings.threads)), [&](size_t p) {
    if (failed.load(std::memory_order_relaxed)) return;
    const size_t begin = p * kPieceBytes, end = std::min(bytes.size(), begin + kPieceBytes);
    try {
      if (compress_piece(bytes, begin, end, settings, stop, coded[p])) return;
    } catch (const std::bad_alloc&) {
      no_memory.store(true);  // carried to the calling thread: nothing may leave a worker
    }
    failed.store(true, std::memory_order_relaxed);
  });
  if (no_memory.load()) throw std::bad_alloc();
  if (failed.load()) return std::nullopt;
  BitWriter out;
  out.put(0x78, 8);
  out.put(0xDA, 8);
  for (BitWriter& piece : coded) {
    piece.align();
    out.append(piece.bytes());
    piece = BitWriter();
  }
  const uint32_t adler = adler32_of(bytes);
  for (int shift = 24; shift >= 0; shift -= 8) out.put((adler >> shift) & 0xFF, 8);
  return std::move(out.bytes());
}

}  // namespace qm::pngopt
