// The recursive Gaussian blur of SSIMULACRA2: the third-order IIR approximation of
// Charalampidis, "Recursive Implementation of the Gaussian Filter Using Truncated Cosine
// Functions" (IEEE TSP 2016), run forwards over each row and then down each column, with zero
// outside the plane.
//
// The filter's three resonators have their poles on the unit circle, so single-precision
// rounding accumulates along a row or column, and the metric's variance terms (differences of
// nearly equal blurred values) magnify it. The published scores come from libjxl's float
// implementation (rows unrolled four outputs at a time, fused multiply-adds), so the arithmetic
// below follows the same operations in the same order to give the same values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qm {

// One float plane, rows of `width` samples without padding.
struct Plane {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<float> data;

  Plane() = default;
  Plane(uint32_t w, uint32_t h) : width(w), height(h), data(size_t{w} * h) {}
  float* row(uint32_t y) { return data.data() + size_t{y} * width; }
  const float* row(uint32_t y) const { return data.data() + size_t{y} * width; }
};

struct GaussianCoefficients {
  int radius = 0;
  float n2[3] = {};  // weight of the two input taps, per resonator
  float d1[3] = {};  // feedback of the previous output
  // Four outputs at once: per resonator and output lane, the weights of the previous output,
  // the one before it and the four inputs.
  float mul_prev[3][4] = {};
  float mul_prev2[3][4] = {};
  float mul_in[3][4] = {};
};

class RecursiveGaussian {
 public:
  explicit RecursiveGaussian(double sigma);

  // out = blur(in); `out` is resized to the input's size. Not thread-safe (scratch buffers).
  void blur(const Plane& in, Plane& out);

 private:
  GaussianCoefficients k_;
  std::vector<float> scratch_;
  Plane temp_;
};

}  // namespace qm
