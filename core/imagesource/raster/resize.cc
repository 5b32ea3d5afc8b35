/*
 * Resamples rows first and columns second, which costs two short filters per pixel instead of one
 * square one. resize_pixels asks fit_size for the target and hands a changed size to resize_to,
 * which checks the image and picks the sample type for resample. The taps are computed once per
 * axis and reused for each row or column. Between premultiply and the final division the values
 * are floats with colour multiplied by alpha, and rounding waits until the end.
 */
#include "imagesource/raster/resize.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace qm {

namespace {

constexpr double kPi = 3.14159265358979323846;

double sinc(double x) {
  // Here sin(px) / px would be 0 / 0; the limit is 1.
  if (x == 0.0) return 1.0;
  const double px = kPi * x;
  return std::sin(px) / px;
}

// The kernel is negative between 1 and 2, so weighted sums can overshoot the sample range;
// resample clamps for that.
double lanczos3(double x) {
  x = std::fabs(x);
  return x < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
}

// The taps of one output coordinate: source positions [first, first + weights.size()).
struct Taps {
  uint32_t first = 0;
  std::vector<float> weights;
};

// Output i covers source [(i) × scale, (i + 1) × scale); the kernel widens by the scale when
// shrinking so every source pixel contributes.
std::vector<Taps> make_taps(uint32_t src, uint32_t dst) {
  const double scale = double(src) / dst;
  // Never below 1: when enlarging, the kernel keeps its plain radius of 3 source pixels.
  const double stretch = std::max(scale, 1.0);
  const double support = 3.0 * stretch;
  std::vector<Taps> out(dst);
  for (uint32_t i = 0; i < dst; ++i) {
    // Pixel centres sit at half positions. For src = 100, dst = 50, i = 10: scale 2, centre 21,
    // support 6, so the taps run over sources 15 to 26, and source 15 is weighed at (15.5 - 21) /
    // 2 = -2.75.
    const double centre = (i + 0.5) * scale;
    const auto lo = static_cast<int64_t>(std::max(0.0, std::floor(centre - support)));
    const auto hi = static_cast<int64_t>(std::min<double>(src, std::ceil(centre + support)));
    Taps& t = out[i];
    t.first = static_cast<uint32_t>(lo);
    double sum = 0.0;
    std::vector<double> w;
    for (int64_t j = lo; j < hi; ++j) {
      const double v = lanczos3((j + 0.5 - centre) / stretch);
      w.push_back(v);
      sum += v;
    }
    if (w.empty()) {  // cannot happen for src ≥ 1, kept for safety
      t.first = std::min<uint32_t>(static_cast<uint32_t>(centre), src - 1);
      w.push_back(1.0);
      sum = 1.0;
    }
    t.weights.resize(w.size());
    // Dividing by the sum makes the weights add up to 1, so flat areas keep their value even at
    // the borders, where the range is cut off and part of the kernel is lost.
    for (size_t k = 0; k < w.size(); ++k) t.weights[k] = static_cast<float>(w[k] / sum);
  }
  return out;
}

// Premultiplied float RGBA of the source (alpha scaled to 0..1, colour × alpha kept in sample
// units), so transparent pixels contribute no colour.
template <class T>
std::vector<float> premultiply(const std::vector<T>& src, size_t pixels, float full) {
  std::vector<float> out(pixels * 4);
  const float inv = 1.0f / full;
  for (size_t p = 0; p < pixels; ++p) {
    const float a = src[p * 4 + 3] * inv;
    out[p * 4 + 0] = src[p * 4 + 0] * a;
    out[p * 4 + 1] = src[p * 4 + 1] * a;
    out[p * 4 + 2] = src[p * 4 + 2] * a;
    out[p * 4 + 3] = a;
  }
  return out;
}

template <class T>
std::vector<T> resample(const std::vector<T>& src, uint32_t sw, uint32_t sh, uint32_t dw,
                        uint32_t dh, float full) {
  const std::vector<float> pm = premultiply(src, size_t{sw} * sh, full);
  const auto htaps = make_taps(sw, dw);
  const auto vtaps = make_taps(sh, dh);

  // Horizontal pass: sh rows of dw pixels.
  std::vector<float> mid(size_t{sh} * dw * 4);
  for (uint32_t y = 0; y < sh; ++y) {
    const float* row = pm.data() + size_t{y} * sw * 4;
    float* out = mid.data() + size_t{y} * dw * 4;
    for (uint32_t x = 0; x < dw; ++x) {
      const Taps& t = htaps[x];
      float r = 0, g = 0, b = 0, a = 0;
      const float* p = row + size_t{t.first} * 4;
      for (size_t k = 0; k < t.weights.size(); ++k, p += 4) {
        const float w = t.weights[k];
        r += p[0] * w;
        g += p[1] * w;
        b += p[2] * w;
        a += p[3] * w;
      }
      out[x * 4 + 0] = r;
      out[x * 4 + 1] = g;
      out[x * 4 + 2] = b;
      out[x * 4 + 3] = a;
    }
  }

  // Vertical pass over whole rows (vectorisable across the row), then un-premultiply.
  std::vector<T> result(size_t{dw} * dh * 4);
  std::vector<float> acc(size_t{dw} * 4);
  for (uint32_t y = 0; y < dh; ++y) {
    const Taps& t = vtaps[y];
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (size_t k = 0; k < t.weights.size(); ++k) {
      const float w = t.weights[k];
      const float* row = mid.data() + (size_t{t.first} + k) * dw * 4;
      for (size_t i = 0; i < acc.size(); ++i) acc[i] += row[i] * w;
    }
    T* out = result.data() + size_t{y} * dw * 4;
    for (uint32_t x = 0; x < dw; ++x) {
      // The kernel's negative parts can push alpha outside 0..1; the clamped value serves both the
      // stored alpha and the division below.
      const float a = std::clamp(acc[x * 4 + 3], 0.0f, 1.0f);
      const float alpha = std::round(a * full);
      out[x * 4 + 3] = static_cast<T>(alpha);
      for (int c = 0; c < 3; ++c) {
        // A pixel with zero alpha has no colour to recover, so it becomes transparent black
        // instead of dividing by zero.
        const float v = a > 0.0f ? acc[x * 4 + c] / a : 0.0f;
        out[x * 4 + c] = static_cast<T>(std::clamp(std::round(v), 0.0f, full));
      }
    }
  }
  return result;
}

}  // namespace

FittedSize fit_size(uint32_t width, uint32_t height, std::optional<uint32_t> max_edge) {
  FittedSize out{width, height, false};
  const uint32_t longer = std::max(width, height);
  if (!max_edge || *max_edge == 0 || *max_edge >= longer) return out;
  const double s = double(*max_edge) / longer;
  // 5000 × 3 with max_edge 100 gives s = 0.02: the short side comes to 0.06, rounds to 0 and is
  // raised to 1, since resize_to refuses a zero side.
  auto side = [&](uint32_t v) {
    return std::max<uint32_t>(1, static_cast<uint32_t>(std::round(s * v)));  // round: half away
  };
  out.width = side(width);
  out.height = side(height);
  out.changed = true;
  return out;
}

Expected<RgbaImage> resize_to(const RgbaImage& image, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0 || image.width == 0 || image.height == 0)
    return core_error(ErrorCode::engine_failed, "resize: empty image");
  const size_t need = size_t{image.width} * image.height * 4;
  RgbaImage out;
  out.width = width;
  out.height = height;
  out.grey = image.grey;
  if (const auto* p = image.bits8()) {
    if (p->size() < need)
      return core_error(ErrorCode::engine_failed, "resize: the sample buffer is smaller than the image");
    out.pixels = resample(*p, image.width, image.height, width, height, 255.0f);
  } else {
    // Copied into a buffer of exactly the needed size: samples lacking at the end stay 0, extra
    // ones are left out, and resample can index without checks.
    Bits16 samples(need, 0);
    const auto& q = *image.bits16();
    std::copy_n(q.begin(), std::min(need, q.size()), samples.begin());
    out.pixels = resample(samples, image.width, image.height, width, height, 65535.0f);
  }
  return out;
}

Expected<std::optional<RgbaImage>> resize_pixels(const RgbaImage& image,
                                                 std::optional<uint32_t> max_edge) {
  const FittedSize size = fit_size(image.width, image.height, max_edge);
  // No resize needed is a success with an empty optional, so callers test the Expected first, then
  // the optional.
  if (!size.changed) return std::optional<RgbaImage>{};
  auto out = resize_to(image, size.width, size.height);
  if (!out.ok()) return std::move(out).error();
  return std::optional<RgbaImage>{std::move(*out)};
}

}  // namespace qm
