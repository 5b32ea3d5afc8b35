#include "engine/image/png/optimiser/row_filters.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>

#include "platform/deflate.h"

namespace qm::pngopt {

namespace {

int paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// `out` gets the filter type byte and the filtered row.
void filter_row(const std::string& row, const std::string* prev, int bpp, int type,
                std::string& out) {
  const auto* px = reinterpret_cast<const uint8_t*>(row.data());
  const auto* up = prev ? reinterpret_cast<const uint8_t*>(prev->data()) : nullptr;
  out.resize(row.size() + 1);
  out[0] = char(type);
  for (size_t i = 0; i < row.size(); ++i) {
    const int a = i >= size_t(bpp) ? px[i - bpp] : 0;
    const int b = up ? up[i] : 0;
    const int c = up && i >= size_t(bpp) ? up[i - bpp] : 0;
    int v = px[i];
    switch (type) {
      case 1: v -= a; break;
      case 2: v -= b; break;
      case 3: v -= (a + b) >> 1; break;
      case 4: v -= paeth(a, b, c); break;
      default: break;
    }
    out[i + 1] = char(uint8_t(v));
  }
}

double entropy_of(const uint32_t* counts, size_t n, double total) {
  double e = 0;
  for (size_t i = 0; i < n; ++i)
    if (counts[i]) {
      const double p = counts[i] / total;
      e -= p * std::log2(p);
    }
  return e;
}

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
  std::vector<uint32_t> counts = std::vector<uint32_t>(65536);
  std::vector<uint16_t> touched;

  void count(const std::string& f) {
    touched.clear();
    for (size_t i = 2; i < f.size(); ++i) {
      const uint16_t k = uint16_t(uint8_t(f[i - 1]) << 8 | uint8_t(f[i]));
      if (counts[k]++ == 0) touched.push_back(k);
    }
  }
  void clear() {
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

std::string filter_image(const std::vector<std::vector<std::string>>& passes, int bpp,
                         FilterStrategy strategy) {
  std::string out;
  std::string trial, best;
  PairCounter pairs;
  std::optional<DeflateSizer> fast;
  if (strategy == FilterStrategy::brute_force) fast.emplace(1);
  for (const auto& rows : passes) {
    std::vector<size_t> starts;  // where each filtered row of this pass begins in `out`
    for (size_t y = 0; y < rows.size(); ++y) {
      const std::string* prev = y ? &rows[y - 1] : nullptr;
      int fixed = -1;
      if (strategy == FilterStrategy::none) fixed = 0;
      if (strategy == FilterStrategy::sub) fixed = 1;
      if (strategy == FilterStrategy::up) fixed = 2;
      if (strategy == FilterStrategy::average) fixed = 3;
      if (strategy == FilterStrategy::paeth) fixed = 4;
      if (fixed >= 0) {
        filter_row(rows[y], prev, bpp, fixed, trial);
        starts.push_back(out.size());
        out += trial;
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
            cost = pairs.entropy(double(trial.size() > 1 ? trial.size() - 2 : 1));
            pairs.clear();
            break;
          default: {
            // The previous lines as already filtered, then this trial row.
            const size_t from = starts.size() > size_t(kBruteForceLines)
                                    ? starts[starts.size() - kBruteForceLines]
                                    : (starts.empty() ? out.size() : starts.front());
            std::string block = out.substr(from) + trial;
            cost = double(fast->raw_size(block));
            break;
          }
        }
        if (cost < best_cost) {
          best_cost = cost;
          best.swap(trial);
        }
      }
      starts.push_back(out.size());
      out += best;
    }
  }
  return out;
}

}  // namespace qm::pngopt
