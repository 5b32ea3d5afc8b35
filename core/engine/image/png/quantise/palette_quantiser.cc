/*
 * Reduces 8-bit RGBA pixels to an indexed image of at most 256 colours, either as opaque RGB or in
 * premultiplied RGBA. Both ways first try exact_colours, and a picture with few enough colours
 * needs no approximation. Otherwise a histogram feeds median_cut for a starting palette, k-means
 * steps move its entries, and finish rounds them and maps the pixels, with dithering if asked. The
 * templates share these steps between 3 and 4 channels.
 */
#include "engine/image/png/quantise/palette_quantiser.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>

namespace qm {

namespace {

// A colour in the quantiser's space: RGB (opaque) or premultiplied RGBA, 0 to 255.
template <int N>
using Vec = std::array<float, N>;

template <int N>
float dist2(const Vec<N>& a, const Vec<N>& b) {
  float d = 0;
  for (int i = 0; i < N; ++i) d += (a[i] - b[i]) * (a[i] - b[i]);
  return d;
}

// Premultiplying makes colour count less as alpha falls: (200, 100, 0, 128) becomes about (100.4,
// 50.2, 0, 128), and fully transparent pixels meet at zero whatever their RGB.
template <int N>
Vec<N> colour_of(const uint8_t* p) {
  Vec<N> v;
  if constexpr (N == 3) {
    v = {float(p[0]), float(p[1]), float(p[2])};
  } else {
    const float a = p[3] / 255.0f;
    v = {p[0] * a, p[1] * a, p[2] * a, float(p[3])};
  }
  return v;
}

// Nearest palette entry, searching outward along the first axis of a palette sorted by it.
template <int N>
class Nearest {
 public:
  // The palette position travels with each colour, because find must answer in the palette's
  // order, not the sorted one. The colours are copied, so a changed palette needs a new Nearest.
  explicit Nearest(const std::vector<Vec<N>>& palette) {
    for (size_t i = 0; i < palette.size(); ++i) order_.push_back({palette[i], int(i)});
    std::sort(order_.begin(), order_.end(), [](const auto& a, const auto& b) { return a.first[0] < b.first[0]; });
  }
  // Starts at the first entry whose first channel is not below the colour's, looks upward, then
  // downward. A direction ends once the first channel's difference alone squares to `best` or
  // more, since later entries are no closer: with `best` at 25 and c[0] at 100, an entry at 105
  // stops the upward search. On equal distances the entry found earlier stays.
  int find(const Vec<N>& c) const {
    auto it = std::lower_bound(order_.begin(), order_.end(), c[0],
                               [](const auto& e, float v) { return e.first[0] < v; });
    const size_t start = size_t(it - order_.begin());
    float best = std::numeric_limits<float>::max();
    int idx = 0;
    for (size_t i = start; i < order_.size(); ++i) {
      const float d0 = order_[i].first[0] - c[0];
      if (d0 * d0 >= best) break;
      const float d = dist2<N>(order_[i].first, c);
      if (d < best) best = d, idx = order_[i].second;
    }
    for (size_t i = start; i-- > 0;) {
      const float d0 = c[0] - order_[i].first[0];
      if (d0 * d0 >= best) break;
      const float d = dist2<N>(order_[i].first, c);
      if (d < best) best = d, idx = order_[i].second;
    }
    return idx;
  }

 private:
  std::vector<std::pair<Vec<N>, int>> order_;
};

// Histogram bins of 5 bits per channel (4 for RGBA), with their sums.
template <int N>
struct Bin {
  Vec<N> sum{};
  double count = 0;
};

template <int N>
std::vector<Bin<N>> histogram(const std::vector<uint8_t>& rgba) {
  constexpr int bits = N == 3 ? 5 : 4;
  std::unordered_map<uint32_t, Bin<N>> bins;
  for (size_t i = 0; i < rgba.size(); i += 4) {
    uint32_t key = 0;
    // For RGB, (200, 100, 50) shifts down to 25, 12, 6 and gives the key 25 × 1024 + 12 × 32 + 6 =
    // 25,990. The key uses the raw bytes even for RGBA, while the sums are premultiplied.
    for (int c = 0; c < N; ++c) key = key << bits | (rgba[i + c] >> (8 - bits));
    Bin<N>& b = bins[key];
    const Vec<N> v = colour_of<N>(&rgba[i]);
    for (int c = 0; c < N; ++c) b.sum[c] += v[c];
    b.count += 1;
  }
  std::vector<Bin<N>> out;
  out.reserve(bins.size());
  for (auto& [k, b] : bins) out.push_back(b);
  // A fixed order, so the result does not depend on the hash table.
  std::sort(out.begin(), out.end(), [](const Bin<N>& a, const Bin<N>& b) {
    for (int c = 0; c < N; ++c)
      if (a.sum[c] / a.count != b.sum[c] / b.count) return a.sum[c] / a.count < b.sum[c] / b.count;
    return a.count < b.count;
  });
  return out;
}

// Median cut: the box with the largest weighted spread is split at the weighted median of its
// widest axis until there are `colours` boxes.
template <int N>
std::vector<Vec<N>> median_cut(std::vector<Bin<N>> bins, int colours) {
  struct Box {
    size_t from, to;  // bins [from, to)
  };
  auto mean = [&](const Bin<N>& b, int c) { return b.sum[c] / float(b.count); };
  // The score is the widest channel's range times the square root of the pixel count. A range of
  // 60 over 400 pixels scores 1,200 and is split before a range of 100 over 100 pixels, which
  // scores 1,000.
  auto spread = [&](const Box& box, int* axis) {
    float lo[N], hi[N];
    double weight = 0;
    for (int c = 0; c < N; ++c) lo[c] = 1e9f, hi[c] = -1e9f;
    for (size_t i = box.from; i < box.to; ++i) {
      for (int c = 0; c < N; ++c) lo[c] = std::min(lo[c], mean(bins[i], c)), hi[c] = std::max(hi[c], mean(bins[i], c));
      weight += bins[i].count;
    }
    int best = 0;
    for (int c = 1; c < N; ++c)
      if (hi[c] - lo[c] > hi[best] - lo[best]) best = c;
    *axis = best;
    return double(hi[best] - lo[best]) * std::sqrt(weight);
  };
  std::vector<Box> boxes{{0, bins.size()}};
  while (int(boxes.size()) < colours) {
    int pick = -1, axis = 0;
    double top = 0;
    for (size_t i = 0; i < boxes.size(); ++i) {
      if (boxes[i].to - boxes[i].from < 2) continue;
      int a;
      const double s = spread(boxes[i], &a);
      if (s > top) top = s, pick = int(i), axis = a;
    }
    // No box has two bins that differ, so the palette stays shorter than `colours`.
    if (pick < 0) break;
    Box box = boxes[pick];
    // Sorting only the box's own range keeps the ranges of the other boxes valid.
    std::sort(bins.begin() + box.from, bins.begin() + box.to,
              [&](const Bin<N>& a, const Bin<N>& b) { return mean(a, axis) < mean(b, axis); });
    double total = 0, run = 0;
    for (size_t i = box.from; i < box.to; ++i) total += bins[i].count;
    // The loop stops one bin short of the end, so each side gets at least one. Counts 5, 1, 1, 3
    // cut after the first bin, which already reaches half of 10; counts 1, 1, 8 do not reach half
    // in time and cut before the last.
    size_t cut = box.from + 1;
    for (size_t i = box.from; i < box.to - 1; ++i) {
      run += bins[i].count;
      cut = i + 1;
      if (run >= total / 2) break;
    }
    boxes[pick] = {box.from, cut};
    boxes.push_back({cut, box.to});
  }
  std::vector<Vec<N>> palette;
  for (const Box& box : boxes) {
    Vec<N> s{};
    double n = 0;
    for (size_t i = box.from; i < box.to; ++i) {
      for (int c = 0; c < N; ++c) s[c] += bins[i].sum[c];
      n += bins[i].count;
    }
    for (int c = 0; c < N; ++c) s[c] /= float(n);
    palette.push_back(s);
  }
  return palette;
}

// Distinct colours when there are at most `colours`.
std::optional<std::vector<std::array<uint8_t, 4>>> exact_colours(const std::vector<uint8_t>& rgba,
                                                                 int colours, bool opaque) {
  std::unordered_map<uint32_t, int> seen;
  std::vector<std::array<uint8_t, 4>> out;
  for (size_t i = 0; i < rgba.size(); i += 4) {
    const uint8_t a = opaque ? 255 : rgba[i + 3];
    const uint32_t k = rgba[i] | rgba[i + 1] << 8 | rgba[i + 2] << 16 | uint32_t(a) << 24;
    if (seen.emplace(k, int(out.size())).second) {
      // Reached at the first colour beyond the limit: with `colours` at 2, the third distinct one
      // ends the scan.
      if (int(out.size()) == colours) return std::nullopt;
      out.push_back({rgba[i], rgba[i + 1], rgba[i + 2], a});
    }
  }
  return out;
}

template <int N>
std::array<uint8_t, 4> to_entry(const Vec<N>& v) {
  auto clamp8 = [](float x) { return uint8_t(std::clamp(std::lround(x), 0L, 255L)); };
  if constexpr (N == 3) {
    return {clamp8(v[0]), clamp8(v[1]), clamp8(v[2]), 255};
  } else {
    // Undoes the premultiplication: (100.4, 50.2, 0, 128) scaled by 255 / 128 returns to (200,
    // 100, 0, 128). An alpha that rounds to 0 must leave before the division.
    const uint8_t a = clamp8(v[3]);
    if (a == 0) return {0, 0, 0, 0};
    const float k = 255.0f / v[3];
    return {clamp8(v[0] * k), clamp8(v[1] * k), clamp8(v[2] * k), a};
  }
}

// Maps every pixel to the palette, diffusing `strength` of each error when `dither`.
template <int N>
std::vector<uint8_t> map_pixels(const std::vector<uint8_t>& rgba, uint32_t width,
                                uint32_t height, const std::vector<Vec<N>>& palette, bool dither,
                                float strength) {
  const Nearest<N> nearest(palette);
  std::vector<uint8_t> out(size_t{width} * height);
  // Column x keeps its error in slot x + 1, so the neighbours on both sides exist at the row's
  // ends too. What lands in slots 0 and width + 1 is not read.
  std::vector<Vec<N>> cur(width + 2), next(width + 2);
  for (uint32_t y = 0; y < height; ++y) {
    // After a swap this buffer still holds the errors already spent on the row before.
    std::fill(next.begin(), next.end(), Vec<N>{});
    for (uint32_t x = 0; x < width; ++x) {
      const size_t i = size_t{y} * width + x;
      Vec<N> c = colour_of<N>(&rgba[i * 4]);
      if (dither) {
        for (int k = 0; k < N; ++k) c[k] = std::clamp(c[k] + cur[x + 1][k], 0.0f, 255.0f);
        if constexpr (N == 4)
          for (int k = 0; k < 3; ++k) c[k] = std::min(c[k], c[3]);  // premultiplied stays valid
      }
      const int idx = nearest.find(c);
      out[i] = uint8_t(idx);
      if (!dither) continue;
      Vec<N> err;
      for (int k = 0; k < N; ++k) err[k] = (c[k] - palette[idx][k]) * strength;
      // The Floyd-Steinberg shares: an error of 16 sends 7 to the right, 3 below left, 5 below and
      // 1 below right.
      for (int k = 0; k < N; ++k) {
        cur[x + 2][k] += err[k] * 7 / 16;
        next[x][k] += err[k] * 3 / 16;
        next[x + 1][k] += err[k] * 5 / 16;
        next[x + 2][k] += err[k] * 1 / 16;
      }
    }
    std::swap(cur, next);
  }
  return out;
}

// The palette's entries after rounding (what the file will hold), for mapping.
template <int N>
std::vector<Vec<N>> rounded(const std::vector<Vec<N>>& palette) {
  std::vector<Vec<N>> out;
  for (const auto& v : palette) {
    const auto e = to_entry<N>(v);
    uint8_t px[4] = {e[0], e[1], e[2], e[3]};
    out.push_back(colour_of<N>(px));
  }
  return out;
}

template <int N>
IndexedImage finish(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height,
                    const std::vector<Vec<N>>& palette, bool dither, float strength) {
  IndexedImage out;
  out.width = width;
  out.height = height;
  // Mapping against the rounded entries makes the diffused error match the colours written. Both
  // lists keep the order of `palette`, so one index fits either.
  const auto exact = rounded<N>(palette);
  for (const auto& v : palette) out.palette.push_back(to_entry<N>(v));
  out.indices = map_pixels<N>(rgba, width, height, exact, dither, strength);
  return out;
}

IndexedImage exact_image(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height,
                         std::vector<std::array<uint8_t, 4>> colours, bool opaque) {
  IndexedImage out;
  out.width = width;
  out.height = height;
  // `colours` must come from exact_colours on the same pixels with the same `opaque`; a colour
  // missing from the map would silently become index 0.
  std::unordered_map<uint32_t, uint8_t> index;
  for (size_t i = 0; i < colours.size(); ++i) {
    const auto& e = colours[i];
    index[e[0] | e[1] << 8 | e[2] << 16 | uint32_t(e[3]) << 24] = uint8_t(i);
  }
  out.indices.resize(size_t{width} * height);
  for (size_t i = 0; i < out.indices.size(); ++i) {
    const uint8_t a = opaque ? 255 : rgba[i * 4 + 3];
    out.indices[i] = index[rgba[i * 4] | rgba[i * 4 + 1] << 8 | rgba[i * 4 + 2] << 16 | uint32_t(a) << 24];
  }
  out.palette = std::move(colours);
  return out;
}

// A small fixed-seed generator: the same image always gets the same palette.
struct SplitMix {
  uint64_t s = 0x9E3779B97F4A7C15ull;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

}  // namespace

IndexedImage quantise_opaque(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height,
                             int colours, bool dither) {
  // At most 256 entries, so that an index fits in a byte.
  colours = std::clamp(colours, 2, 256);
  if (auto exact = exact_colours(rgba, colours, true)) return exact_image(rgba, width, height, std::move(*exact), true);
  std::vector<Vec<3>> palette = median_cut<3>(histogram<3>(rgba), colours);
  // Mini-batch k-means: each sample moves its nearest centre by 1 / (that centre's count).
  const size_t pixels = size_t{width} * height;
  const size_t samples = size_t(kOpaqueSamplingFactor * double(pixels));
  std::vector<double> counts(palette.size(), 0);
  SplitMix rng;
  std::vector<std::pair<int, Vec<3>>> batch;
  for (size_t done = 0; done < samples; done += kOpaqueBatchPixels) {
    // Rebuilt for each batch because it holds a copy of the centres. Within a batch, samples are
    // matched to the centres as they stood at its start.
    const Nearest<3> nearest(palette);
    batch.clear();
    for (size_t k = 0; k < std::min(kOpaqueBatchPixels, samples - done); ++k) {
      const size_t i = size_t(rng.next() % pixels);
      const Vec<3> c = colour_of<3>(&rgba[i * 4]);
      batch.push_back({nearest.find(c), c});
    }
    for (const auto& [idx, c] : batch) {
      // The counts run on over the batches, so a centre is the mean of the samples it has
      // received. The first has rate 1 and replaces the median-cut value: a centre at 10 given 20
      // and then 30 moves to 20, then 25.
      counts[idx] += 1;
      const float rate = float(1.0 / counts[idx]);
      for (int k = 0; k < 3; ++k) palette[idx][k] += (c[k] - palette[idx][k]) * rate;
    }
  }
  return finish<3>(rgba, width, height, palette, dither, kOpaqueDitherStrength);
}

IndexedImage quantise_with_alpha(const std::vector<uint8_t>& rgba, uint32_t width,
                                 uint32_t height, int colours, bool dither) {
  colours = std::clamp(colours, 2, 256);
  if (auto exact = exact_colours(rgba, colours, false)) return exact_image(rgba, width, height, std::move(*exact), false);
  std::vector<Vec<4>> palette = median_cut<4>(histogram<4>(rgba), colours);
  // Lloyd iterations over the histogram bins' means, weighted by their counts.
  const auto bins = histogram<4>(rgba);
  for (int it = 0; it < kAlphaKmeansIterations; ++it) {
    const Nearest<4> nearest(palette);
    std::vector<Vec<4>> sums(palette.size(), Vec<4>{});
    std::vector<double> counts(palette.size(), 0);
    for (const auto& b : bins) {
      Vec<4> m;
      for (int k = 0; k < 4; ++k) m[k] = b.sum[k] / float(b.count);
      const int idx = nearest.find(m);
      for (int k = 0; k < 4; ++k) sums[idx][k] += b.sum[k];
      counts[idx] += b.count;
    }
    // A centre that no bin chose keeps its place, which also avoids a division by zero.
    for (size_t i = 0; i < palette.size(); ++i)
      if (counts[i] > 0)
        for (int k = 0; k < 4; ++k) palette[i][k] = sums[i][k] / float(counts[i]);
  }
  return finish<4>(rgba, width, height, palette, dither, kAlphaDitherStrength);
}

// Gives four bytes per pixel with straight alpha. Each index must be below the palette's size;
// width and height are not consulted.
std::vector<uint8_t> expand_indexed(const IndexedImage& image) {
  std::vector<uint8_t> out(image.indices.size() * 4);
  for (size_t i = 0; i < image.indices.size(); ++i) {
    const auto& e = image.palette[image.indices[i]];
    std::copy(e.begin(), e.end(), out.begin() + i * 4);
  }
  return out;
}

}  // namespace qm
