#include "quality/metric.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "jobs/spare_lanes.h"
#include "quality/fused_math.h"
#include "quality/metric_coverage.h"
#include "quality/srgb.h"
#include "base/work_clock.h"

namespace qm {

namespace {

constexpr size_t kDetailedTiles = kMetricDetailedTiles;
constexpr size_t kInsertionSortLimit = 20;

#if defined(__x86_64__) || defined(__i386__)
// Eight 8-bit pixels at a time through the table (gathers of the same entries the plain loop
// reads); the rest as the plain loop does it. Returns the samples done.
QM_FAST_TARGET size_t linear_samples8_fast(const uint8_t* s, size_t n, const float* table, float* r,
                                           float* g, float* b) {
  const __m256i bytes = _mm256_set1_epi32(0xFF);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i * 4));
    const __m256i ri = _mm256_and_si256(px, bytes);
    const __m256i gi = _mm256_and_si256(_mm256_srli_epi32(px, 8), bytes);
    const __m256i bi = _mm256_and_si256(_mm256_srli_epi32(px, 16), bytes);
    _mm256_storeu_ps(r + i, _mm256_i32gather_ps(table, ri, 4));
    _mm256_storeu_ps(g + i, _mm256_i32gather_ps(table, gi, 4));
    _mm256_storeu_ps(b + i, _mm256_i32gather_ps(table, bi, 4));
  }
  return i;
}
#endif

// Samples [from, from + n) of `image` in linear light into `r`, `g` and `b`, composited in
// encoded sRGB when asked.
void linear_samples(const RgbaImage& image, bool composite, float background, size_t from,
                    size_t n, float* r, float* g, float* b) {
  auto fill = [&](const auto& pixels, float inv_full, const float* table) {
    const auto* s = pixels.data() + from * 4;
    if (!composite) {
      size_t i = 0;
#if defined(__x86_64__) || defined(__i386__)
      if constexpr (sizeof(*s) == 1)
        if (metric_vector_math()) i = linear_samples8_fast(s, n, table, r, g, b);
#endif
      for (; i < n; ++i) {
        r[i] = table[s[i * 4 + 0]];
        g[i] = table[s[i * 4 + 1]];
        b[i] = table[s[i * 4 + 2]];
      }
      return;
    }
    for (size_t i = 0; i < n; ++i) {
      const float a = float(s[i * 4 + 3]) * inv_full;
      const float under = background * (1.0f - a);
      r[i] = srgb_to_linear(a * (float(s[i * 4 + 0]) * inv_full) + under);
      g[i] = srgb_to_linear(a * (float(s[i * 4 + 1]) * inv_full) + under);
      b[i] = srgb_to_linear(a * (float(s[i * 4 + 2]) * inv_full) + under);
    }
  };
  if (const auto* p = image.bits8())
    fill(*p, unit_from8(1.0f), srgb_table8().data());
  else
    fill(*image.bits16(), unit_from16(1.0f), srgb_table16().data());
}

// Linear planes of `image` into `out`, composited in encoded sRGB when asked.
void linear_planes_into(const RgbaImage& image, bool composite, float background, LinearRgb& out) {
  for (auto& p : out.c) p.reshape(image.width, image.height);
  linear_samples(image, composite, background, 0, size_t{image.width} * image.height,
                 out.c[0].data.data(), out.c[1].data.data(), out.c[2].data.data());
}

// The rows of region `region` of `image` in linear light, from its row 0, made as the metric
// asks for them.
LinearRowFill linear_region_rows(const RgbaImage& image, const MetricRegion& region, bool composite,
                                 float background) {
  return [&image, region, composite, background](uint32_t y, float* r, float* g, float* b) {
    linear_samples(image, composite, background, size_t{region.y + y} * image.width + region.x,
                   region.width, r, g, b);
  };
}

// The same of the whole of `image`.
LinearRowFill linear_rows(const RgbaImage& image, bool composite, float background) {
  return linear_region_rows(image, MetricRegion{0, 0, image.width, image.height}, composite,
                            background);
}

bool measurable(const RgbaImage& image) { return image.width >= 8 && image.height >= 8; }

// Sample scaled to 0..1 in single precision.
template <class T>
float unit(T v, float full) {
  return float(v) / full;
}

// Luma of every other pixel of a tile (512 × 512, or a thin picture's), and its steps to the
// right and down (each luma made once: one row of them ahead).
template <class S>
double tile_detail(const S& s, uint32_t stride, float full, const MetricRegion& tile) {
  auto luma = [&](uint32_t x, uint32_t y) {
    const size_t i = (size_t{y} * stride + x) * 4;
    return 0.299 * unit(s[i], full) + 0.587 * unit(s[i + 1], full) + 0.114 * unit(s[i + 2], full);
  };
  const uint32_t samples = tile.width / 2;  // per row: x, x + 2, ..., x + width − 2
  std::vector<double> row(samples), below(samples);
  auto fill = [&](std::vector<double>& out, uint32_t y) {
    for (uint32_t i = 0; i < samples; ++i) out[i] = luma(tile.x + 2 * i, y);
  };
  fill(row, tile.y);
  double sum = 0, sum_sq = 0, grad = 0;
  uint64_t count = 0;
  for (uint32_t y = tile.y; y + 4 <= tile.y + tile.height; y += 2) {
    fill(below, y + 2);
    for (uint32_t i = 0; i + 1 < samples; ++i) {
      const double l = row[i];
      sum += l;
      sum_sq += l * l;
      grad += std::fabs(row[i + 1] - l) + std::fabs(below[i] - l);
      ++count;
    }
    std::swap(row, below);
  }
  if (count == 0) return 0.0;
  const double n = double(count);
  const double mean = sum / n;
  return sum_sq / n - mean * mean + grad / n;
}

// A key whose integer order is the total order of doubles (−NaN < −∞ < … < +∞ < NaN).
int64_t total_order_key(double v) {
  const auto bits = std::bit_cast<int64_t>(v);
  return bits < 0 ? bits ^ std::numeric_limits<int64_t>::max() : bits;
}

bool more_detailed(const TileDetail& a, const TileDetail& b) {
  return total_order_key(a.detail) > total_order_key(b.detail);
}

std::optional<double> score_prepared(const Ssimulacra2Source& source, const RgbaImage& part,
                                     bool composite, float background, const CancelTest& cancel,
                                     Ssimulacra2Workspace& work) {
  if (cancel && cancel()) return std::nullopt;
  if (part.width != source.width || part.height != source.height || !measurable(part)) return 0.0;
  return ssimulacra2_from_stats(ssimulacra2_stats(
      source, part.width, part.height, linear_rows(part, composite, background), work));
}

}  // namespace

bool never_cancelled() { return false; }

std::unique_ptr<Ssimulacra2Workspace> MetricScratch::take() const {
  std::lock_guard lock(mutex_);
  if (kept_.empty()) return std::make_unique<Ssimulacra2Workspace>();
  std::unique_ptr<Ssimulacra2Workspace> work = std::move(kept_.back());
  kept_.pop_back();
  return work;
}

void MetricScratch::give_back(std::unique_ptr<Ssimulacra2Workspace> work) const {
  // As many as the regions scored at once on lent lanes.
  constexpr size_t kKept = 4;
  std::lock_guard lock(mutex_);
  if (kept_.size() < kKept) kept_.push_back(std::move(work));
}

LinearRgb linear_planes(const RgbaImage& image, bool composite, float background) {
  LinearRgb out;
  linear_planes_into(image, composite, background, out);
  return out;
}

void sort_tiles_by_detail(std::vector<TileDetail>& tiles) {
  if (tiles.size() > kInsertionSortLimit) {
    std::stable_sort(tiles.begin(), tiles.end(), more_detailed);
    return;
  }
  for (size_t i = 1; i < tiles.size(); ++i) {
    const TileDetail t = tiles[i];
    size_t j = i;
    while (j > 0 && more_detailed(t, tiles[j - 1])) {
      tiles[j] = tiles[j - 1];
      --j;
    }
    tiles[j] = t;
  }
}

std::vector<MetricRegion> metric_regions(const RgbaImage& source) {
  if (metric_scores_whole(source.width, source.height))
    return {MetricRegion{0, 0, source.width, source.height}};
  const MetricTileSize size = metric_tile_size(source.width, source.height);
  std::vector<TileDetail> tiles;
  for (uint32_t y = 0; y + size.height <= source.height; y += size.height)
    for (uint32_t x = 0; x + size.width <= source.width; x += size.width) {
      const MetricRegion tile{x, y, size.width, size.height};
      const double d = source.bits8() ? tile_detail(*source.bits8(), source.width, 255.0f, tile)
                                      : tile_detail(*source.bits16(), source.width, 65535.0f, tile);
      tiles.push_back({x, y, size.width, size.height, d});
    }
  sort_tiles_by_detail(tiles);
  std::vector<MetricRegion> regions;
  const size_t count = tiles.size();
  for (size_t i = 0; i < std::min(count, kDetailedTiles); ++i)
    regions.push_back({tiles[i].x, tiles[i].y, tiles[i].width, tiles[i].height});
  if (count > kDetailedTiles) {
    // A pick fixed by the image size, so every image of one size samples the same place.
    const uint64_t h = ((uint64_t{source.width} * 0x9E3779B97F4A7C15ull) ^
                        (uint64_t{source.height} * 0xC2B2AE3D27D4EB4Full)) >>
                       17;
    const TileDetail& t = tiles[kDetailedTiles + h % (count - kDetailedTiles)];
    regions.push_back({t.x, t.y, t.width, t.height});
  }
  return regions;
}

namespace {

// A large picture's reference keeps no blurs of its full scale (24 rather than 48 bytes a
// pixel); its comparisons make them again.
constexpr uint64_t kKeepFullScaleBlursUpTo = kMetricWholeLimit;

MetricReference prepare_regions(const RgbaImage& source, std::vector<MetricRegion> regions) {
  const WorkClock clock(TimedWork::score);
  MetricReference ref;
  ref.canvas_width = source.width;
  ref.canvas_height = source.height;
  ref.has_alpha = has_translucent_pixel(source);
  ref.regions = std::move(regions);
  // A region keeps no copy of the picture's pixels: comparisons read only its prepared planes
  // (a region too small to measure is kept, for its pixel check).
  for (const auto& r : ref.regions) {
    const bool keep_pixels = r.width < 8 || r.height < 8;
    const bool whole = r == MetricRegion{0, 0, source.width, source.height};
    ref.region_images.push_back(!keep_pixels ? RgbaImage{Bits8{}, r.width, r.height, source.grey}
                                : whole      ? source
                                             : crop_region(source, r.x, r.y, r.width, r.height));
  }

  // The source side of every later comparison, made here once from the picture's own rows.
  // The regions side by side on lanes the queue lends (one region's own sweeps may borrow too).
  const size_t n = ref.region_images.size();
  ref.plain.resize(n);
  ref.over_black.resize(n);
  ref.over_white.resize(n);
  run_side_by_side(n, [&](size_t i) {
    const MetricRegion& r = ref.regions[i];
    if (!measurable(ref.region_images[i])) return;
    const bool keep = uint64_t{r.width} * r.height <= kKeepFullScaleBlursUpTo;
    const auto prepared = [&](bool composite, float background) {
      return prepare_ssimulacra2_source(r.width, r.height,
                                        linear_region_rows(source, r, composite, background), keep);
    };
    if (ref.has_alpha) {
      ref.over_black[i] = prepared(true, 0.0f);
      ref.over_white[i] = prepared(true, 1.0f);
    } else {
      // Compositing an opaque source changes nothing, so one set serves both backgrounds.
      ref.plain[i] = prepared(false, 0.0f);
    }
  });
  return ref;
}

}  // namespace

MetricReference prepare_reference(const RgbaImage& source) {
  return prepare_regions(source, metric_regions(source));
}

MetricReference prepare_whole_reference(const RgbaImage& source) {
  return prepare_regions(source, {MetricRegion{0, 0, source.width, source.height}});
}

std::optional<double> ssimulacra2_score(const RgbaImage& reference, const RgbaImage& candidate,
                                        bool composite, float background,
                                        const CancelTest& cancel) {
  if (cancel && cancel()) return std::nullopt;
  if (candidate.width != reference.width || candidate.height != reference.height ||
      !measurable(reference))
    return 0.0;
  return ssimulacra2(linear_planes(reference, composite, background),
                     linear_planes(candidate, composite, background));
}

namespace {

// The lowest score over the regions; `part_of(i)` gives the candidate's pixels of region i. The
// regions are scored side by side on lanes the queue lends, each with scratch of its own.
std::optional<double> score_regions(const MetricReference& ref, bool composite,
                                    const std::function<const RgbaImage&(size_t)>& part_of,
                                    const CancelTest& cancel) {
  const size_t pairs = std::min(ref.regions.size(), ref.region_images.size());
  if (pairs == 0) return 100.0;
  std::vector<std::optional<double>> scores(pairs);
  run_side_by_side(pairs, [&](size_t i) {
    const RgbaImage& source = ref.region_images[i];
    const RgbaImage& part = part_of(i);
    if (!measurable(source)) {
      scores[i] = pixels_identical(source, part) ? 100.0 : 0.0;
      return;
    }
    std::unique_ptr<Ssimulacra2Workspace> work;  // taken on first use, given back at the end
    struct GiveBack {
      const MetricScratch& scratch;
      std::unique_ptr<Ssimulacra2Workspace>& work;
      ~GiveBack() {
        if (work) scratch.give_back(std::move(work));
      }
    } give_back{ref.scratch, work};
    const bool prepared = i < ref.plain.size() && (ref.plain[i] || ref.over_black[i]);
    auto one = [&](bool comp, float bg) -> std::optional<double> {
      if (!prepared) return ssimulacra2_score(source, part, comp, bg, cancel);
      const Ssimulacra2Source& s =
          ref.has_alpha ? *(bg == 0.0f ? ref.over_black[i] : ref.over_white[i]) : *ref.plain[i];
      if (!work) work = ref.scratch.take();
      return score_prepared(s, part, comp, bg, cancel, *work);
    };
    if (composite) {
      const auto black = one(true, 0.0f);
      if (!black) return;
      const auto white = one(true, 1.0f);
      if (!white) return;
      scores[i] = std::fmin(*black, *white);
    } else {
      scores[i] = one(false, 0.0f);
    }
  });
  std::optional<double> lowest;
  for (const std::optional<double>& score : scores) {
    if (!score) return std::nullopt;  // cancelled
    lowest = lowest ? std::fmin(*lowest, *score) : *score;  // fmin ignores a NaN operand
  }
  if (std::isnan(*lowest)) return *lowest;
  return std::clamp(*lowest, -100.0, 100.0);
}

}  // namespace

std::optional<double> compare_images(const MetricReference& ref, const RgbaImage& candidate,
                                     const CancelTest& cancel) {
  const WorkClock clock(TimedWork::score);
  if (candidate.width != ref.canvas_width || candidate.height != ref.canvas_height) return 0.0;
  const bool whole = ref.regions.size() == 1 &&
                     ref.regions[0] == MetricRegion{0, 0, ref.canvas_width, ref.canvas_height};
  if (!whole) {
    // The regions' pixels alone are read, translucency included, as compare_region_images
    // reads them: pixels outside the tiles change no score.
    std::vector<RgbaImage> parts;
    parts.reserve(ref.regions.size());
    for (const MetricRegion& r : ref.regions)
      parts.push_back(crop_region(candidate, r.x, r.y, r.width, r.height));
    return compare_region_images(ref, parts, cancel);
  }
  const bool composite = ref.has_alpha || has_translucent_pixel(candidate);
  return score_regions(ref, composite, [&](size_t) -> const RgbaImage& { return candidate; }, cancel);
}

std::optional<double> compare_region_images(const MetricReference& ref,
                                            const std::vector<RgbaImage>& parts,
                                            const CancelTest& cancel) {
  const WorkClock clock(TimedWork::score);
  if (parts.size() != ref.regions.size()) return 0.0;
  bool composite = ref.has_alpha;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].width != ref.regions[i].width || parts[i].height != ref.regions[i].height) return 0.0;
    composite = composite || has_translucent_pixel(parts[i]);
  }
  return score_regions(ref, composite, [&](size_t i) -> const RgbaImage& { return parts[i]; }, cancel);
}

AnimationReference sample_gif_frames(const Animation& animation) {
  AnimationReference out;
  const size_t count = animation.frames.size();
  if (count == 0) return out;
  std::vector<uint64_t> starts(count, 0);
  for (size_t k = 1; k < count; ++k) starts[k] = starts[k - 1] + animation.frames[k - 1].delay_ms;
  std::vector<size_t> chosen;
  if (count < 7) {
    for (size_t k = 0; k < count; ++k) chosen.push_back(k);
  } else {
    const size_t d = count - 1;
    for (size_t k = 0; k <= 5; ++k) {
      const size_t idx = k * d / 5;
      if (std::find(chosen.begin(), chosen.end(), idx) == chosen.end()) chosen.push_back(idx);
    }
  }
  for (size_t idx : chosen) {
    out.frame_times.push_back(starts[idx]);
    RgbaImage frame{Bits8(animation.frames[idx].pixels), animation.width, animation.height, false};
    out.references.push_back(prepare_reference(frame));
  }
  return out;
}

}  // namespace qm
