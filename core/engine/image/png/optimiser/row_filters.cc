/*
 * Applies the five PNG row filters and chooses one for each row. A fixed strategy uses one type
 * throughout; the others filter a row all five ways and keep the cheapest by their own measure.
 * run_strategy does this for both filter_image, which returns the filtered bytes, and
 * choose_filters, which returns only the types. The remaining functions rebuild the bytes from
 * such a list of types. Filters read the unfiltered row above, so rows can be rebuilt from any
 * starting point.
 */
#include "engine/image/png/optimiser/row_filters.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <optional>

#include "platform/deflate.h"

namespace qm::pngopt {

namespace {

// Predicts from left (a), above (b) and upper left (c), taking whichever is nearest to a + b - c.
// With 10, 20 and 15 the estimate is 15, so c wins. Ties must go to a, then b, as a PNG decoder
// resolves them the same way.
int paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// `out` gets the filter type byte and the filtered row. One loop per type: the rows of a large
// picture are filtered many times over.
void filter_row_at(const std::string& row, const std::string* prev, int bpp, int type, uint8_t* at) {
  const auto* px = reinterpret_cast<const uint8_t*>(row.data());
  const auto* up = prev ? reinterpret_cast<const uint8_t*>(prev->data()) : nullptr;
  // The first `b` bytes have no pixel to their left; the cap keeps the loops inside a row shorter
  // than one pixel.
  const size_t n = row.size(), b = std::min(size_t(bpp), n);
  // Written before `type` may be swapped below, so the stream still names the filter that was
  // asked for.
  at[0] = uint8_t(type);
  auto* o = at + 1;
  // With zeros above, Up subtracts nothing, and Paeth's estimate equals the left byte, which makes
  // it Sub.
  if (!up && (type == 2 || type == 4)) type = type == 2 ? 0 : 1;  // the row above counts as zeros
  switch (type) {
    case 1:
      for (size_t i = 0; i < b; ++i) o[i] = px[i];
      // Differences wrap modulo 256 (3 - 5 is stored as 254), and the decoder's addition wraps
      // back.
      for (size_t i = b; i < n; ++i) o[i] = uint8_t(px[i] - px[i - bpp]);
      break;
    case 2:
      for (size_t i = 0; i < n; ++i) o[i] = uint8_t(px[i] - up[i]);
      break;
    case 3:
      for (size_t i = 0; i < b; ++i) o[i] = uint8_t(px[i] - ((up ? up[i] : 0) >> 1));
      for (size_t i = b; i < n; ++i) o[i] = uint8_t(px[i] - ((px[i - bpp] + (up ? up[i] : 0)) >> 1));
      break;
    case 4:
      // With nothing to the left, a and c are zero and the Paeth prediction is simply the byte
      // above.
      for (size_t i = 0; i < b; ++i) o[i] = uint8_t(px[i] - up[i]);
      for (size_t i = b; i < n; ++i) o[i] = uint8_t(px[i] - paeth(px[i - bpp], up[i], up[i - bpp]));
      break;
    default:
      std::memcpy(o, px, n);
      break;
  }
}

void filter_row(const std::string& row, const std::string* prev, int bpp, int type,
                std::string& out) {
  out.resize(row.size() + 1);
  filter_row_at(row, prev, bpp, type, reinterpret_cast<uint8_t*>(out.data()));
}

// Average bits per symbol: two symbols used equally often give 1.0. Zero counts are skipped
// because log2(0) is not finite.
double entropy_of(const uint32_t* counts, size_t n, double total) {
  double e = 0;
  for (size_t i = 0; i < n; ++i)
    if (counts[i]) {
      const double p = counts[i] / total;
      e -= p * std::log2(p);
    }
  return e;
}

// The type byte is counted here, unlike in signed_sum. A row's five candidates have equal length,
// so comparing averages ranks them as totals would.
double byte_entropy(const std::string& f) {
  std::array<uint32_t, 256> counts{};
  for (char c : f) ++counts[uint8_t(c)];
  return entropy_of(counts.data(), 256, double(f.size()));
}

// The filtered bytes after the type byte as distances from zero (0x01 and 0xFF both count 1).
double signed_sum(const std::string& f) {
  uint64_t sum = 0;
  for (size_t i = 1; i < f.size(); ++i) {
    const int v = uint8_t(f[i]);
    sum += uint64_t(v < 128 ? v : 256 - v);
  }
  return double(sum);
}

// Byte pairs of the row after its type byte.
struct PairCounter {
  // One slot for each possible byte pair. All must be zero when count() starts, so every count()
  // has to be followed by clear() before the next.
  std::vector<uint32_t> counts = std::vector<uint32_t>(65536);
  std::vector<uint16_t> touched;

  void count(const std::string& f) {
    touched.clear();
    // Starting at 2 makes the first pair bytes 1 and 2, which leaves the type byte out.
    for (size_t i = 2; i < f.size(); ++i) {
      const uint16_t k = uint16_t(uint8_t(f[i - 1]) << 8 | uint8_t(f[i]));
      if (counts[k]++ == 0) touched.push_back(k);
    }
  }
  void clear() {
    // Resets only the slots this row used, far cheaper than wiping 65536 of them for each
    // candidate. entropy() reads those slots, so it must run first.
    for (uint16_t k : touched) counts[k] = 0;
  }
  double distinct() const { return double(touched.size()); }
  double entropy(double total) const {
    double e = 0;
    for (uint16_t k : touched) {
      const double p = counts[k] / total;
      e -= p * std::log2(p);
    }
    return e;
  }
};

}  // namespace

// -1 marks a strategy that has to search for each row's type.
int fixed_filter(FilterStrategy strategy) {
  switch (strategy) {
    case FilterStrategy::none: return 0;
    case FilterStrategy::sub: return 1;
    case FilterStrategy::up: return 2;
    case FilterStrategy::average: return 3;
    case FilterStrategy::paeth: return 4;
    default: return -1;
  }
}

std::string filter_rows(const std::vector<std::vector<std::string>>& passes, int bpp,
                        const std::vector<uint8_t>& types) {
  size_t total = 0;
  for (const auto& rows : passes)
    for (const std::string& row : rows) total += row.size() + 1;
  std::string out, row_out;
  out.reserve(total);
  // Counts rows across all passes, while `y` restarts in each, so a pass's first row is filtered
  // without a row above. Rows beyond the end of `types` get type 0.
  size_t k = 0;
  for (const auto& rows : passes)
    for (size_t y = 0; y < rows.size(); ++y, ++k) {
      filter_row(rows[y], y ? &rows[y - 1] : nullptr, bpp, k < types.size() ? types[k] : 0, row_out);
      out += row_out;
    }
  return out;
}

namespace {

// The filtered data (kept when `keep`, and always for the brute-force strategy's context) and
// each row's type; false when `stop` was raised.
bool run_strategy(const std::vector<std::vector<std::string>>& passes, int bpp,
                  FilterStrategy strategy, bool keep, std::string& out, std::vector<uint8_t>* types,
                  const std::atomic<bool>* stop) {
  if (types) types->clear();
  keep = keep || strategy == FilterStrategy::brute_force;
  if (keep) {
    size_t total = 0;
    for (const auto& rows : passes)
      for (const std::string& row : rows) total += row.size() + 1;
    out.reserve(total);
  }
  std::string trial, best, block;
  PairCounter pairs;
  std::optional<DeflateSizer> fast;
  if (strategy == FilterStrategy::brute_force) fast.emplace(1);
  for (const auto& rows : passes) {
    // Kept per pass, so the brute-force context never reaches back into the previous pass.
    std::vector<size_t> starts;  // where each filtered row of this pass begins in `out`
    bool same_pair = false;  // rows y - 1 and y - 2 are the same
    for (size_t y = 0; y < rows.size(); ++y) {
      if (stop && stop->load(std::memory_order_relaxed)) return false;
      const std::string* prev = y ? &rows[y - 1] : nullptr;
      const int fixed = fixed_filter(strategy);
      // A heuristic looks at the row and the row above alone: a row repeating a row that
      // repeated the one above it gets the same choice and the same filtered bytes (left in
      // `best`). Flat and repeated pictures are all such rows.
      const bool repeats = prev && rows[y] == *prev;
      // Two repeats in a row are needed: in A A A the third row sees the same pair as the second,
      // but the second differs from the first, which had no equal row above it.
      const bool same_as_last = repeats && same_pair && fixed < 0 &&
                                strategy != FilterStrategy::brute_force;
      same_pair = repeats;
      if (same_as_last) {
        if (keep) {
          starts.push_back(out.size());
          out += best;
        }
        if (types) types->push_back(uint8_t(best[0]));
        continue;
      }
      if (fixed >= 0) {
        if (keep) {
          filter_row(rows[y], prev, bpp, fixed, trial);
          out += trial;
        }
        if (types) types->push_back(uint8_t(fixed));
        continue;
      }
      double best_cost = INFINITY;
      for (int type = 0; type < 5; ++type) {
        filter_row(rows[y], prev, bpp, type, trial);
        double cost = 0;
        switch (strategy) {
          case FilterStrategy::entropy: cost = byte_entropy(trial); break;
          case FilterStrategy::min_sum: cost = signed_sum(trial); break;
          case FilterStrategy::bigrams:
            pairs.count(trial);
            cost = pairs.distinct();
            pairs.clear();
            break;
          case FilterStrategy::bigram_entropy:
            pairs.count(trial);
            // A row of 10 bytes makes an 11-byte trial with 9 pairs, hence size - 2; the guard
            // stops the subtraction wrapping for an empty row.
            cost = pairs.entropy(double(trial.size() > 1 ? trial.size() - 2 : 1));
            pairs.clear();
            break;
          default: {
            // The previous lines as already filtered, then this trial row.
            const size_t from = starts.size() > size_t(kBruteForceLines)
                                    ? starts[starts.size() - kBruteForceLines]
                                    : (starts.empty() ? out.size() : starts.front());
            block.assign(out, from);
            block += trial;
            // The size includes the context, but that is identical for all five candidates, so the
            // differences come from the trial row alone.
            cost = double(fast->raw_size(block));
            break;
          }
        }
        // The strict comparison gives ties to the lowest type. Swapping avoids a copy, and the old
        // bytes left in `trial` are overwritten by the next filter_row.
        if (cost < best_cost) {
          best_cost = cost;
          best.swap(trial);
        }
      }
      if (keep) {
        starts.push_back(out.size());
        out += best;
      }
      if (types) types->push_back(uint8_t(best[0]));
    }
  }
  return true;
}

}  // namespace

std::string filter_image(const std::vector<std::vector<std::string>>& passes, int bpp,
                         FilterStrategy strategy, std::vector<uint8_t>* types,
                         const std::atomic<bool>* stop) {
  std::string out;
  // A stopped run yields an empty string, though `types` may already hold the rows done so far.
  if (!run_strategy(passes, bpp, strategy, true, out, types, stop)) return {};
  return out;
}

std::optional<std::vector<uint8_t>> choose_filters(const std::vector<std::vector<std::string>>& passes,
                                                   int bpp, FilterStrategy strategy,
                                                   const std::atomic<bool>* stop) {
  // Stays empty except under brute force, which needs its own output as context.
  std::string unused;
  std::vector<uint8_t> types;
  if (!run_strategy(passes, bpp, strategy, false, unused, &types, stop)) return std::nullopt;
  return types;
}

// Appends rows `begin` to `end` after whatever `out` already holds. It grows the string once and
// takes the write pointer only afterwards, since resizing can move the buffer.
void filter_rows_into(const std::vector<std::string>& rows, int bpp, const std::vector<uint8_t>& types,
                      size_t begin, size_t end, std::string& out) {
  const size_t at = out.size();
  end = std::min(end, rows.size());
  size_t total = at;
  for (size_t y = begin; y < end; ++y) total += rows[y].size() + 1;
  out.resize(total);
  filter_rows_to(rows, bpp, types, begin, end, reinterpret_cast<uint8_t*>(out.data()) + at);
}

// The caller must provide room at `at` for each row's size plus one byte. The first row of a range
// is still filtered against the row before it, so pieces written separately join into the same
// bytes as one run.
void filter_rows_to(const std::vector<std::string>& rows, int bpp, const std::vector<uint8_t>& types,
                    size_t begin, size_t end, uint8_t* at) {
  const auto type_at = [&](size_t y) { return y < types.size() ? types[y] : uint8_t(0); };
  bool last_repeats = false;  // row y - 1 repeats the row above it
  for (size_t y = begin; y < end && y < rows.size(); ++y) {
    // Compared even at `begin`, so that the second row of a range can already qualify for the
    // copy; `y > begin` below ensures there are written bytes to copy from.
    const bool repeats = y > 0 && rows[y] == rows[y - 1];
    const size_t n = rows[y].size() + 1;
    // The same row under the same row, filtered the same way: the bytes just written.
    if (y > begin && repeats && last_repeats && type_at(y - 1) == type_at(y))
      std::memcpy(at, at - n, n);
    else
      filter_row_at(rows[y], y ? &rows[y - 1] : nullptr, bpp, type_at(y), at);
    last_repeats = repeats;
    at += n;
  }
}

}  // namespace qm::pngopt
