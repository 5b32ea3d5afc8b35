#include "quality/srgb.h"

#include <cmath>

namespace qm {

float srgb_to_linear(float v) {
  if (v <= 0.04045f) return v * (1.0f / 12.92f);
  // libjxl's coefficients (TF_SRGB::DisplayFromEncoded), numerator then denominator, from the
  // constant term up.
  static constexpr float kP[5] = {2.200248328e-04f, 1.043637593e-02f, 1.624820318e-01f,
                                  7.961564959e-01f, 8.210152774e-01f};
  static constexpr float kQ[5] = {2.631846970e-01f, 1.076976492e+00f, 4.987528350e-01f,
                                  -5.512498495e-02f, 6.521209011e-03f};
  float p = kP[4], q = kQ[4];
  for (int k = 3; k >= 0; --k) {
    p = std::fmaf(p, v, kP[k]);
    q = std::fmaf(q, v, kQ[k]);
  }
  return p / q;
}

// Function-local statics: the first caller builds the table while the others wait.
const std::array<float, 256>& srgb_table8() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = srgb_to_linear(unit_from8(float(i)));
    return t;
  }();
  return table;
}

const std::vector<float>& srgb_table16() {
  static const std::vector<float> table = [] {
    std::vector<float> t(65536);
    for (int i = 0; i < 65536; ++i) t[i] = srgb_to_linear(unit_from16(float(i)));
    return t;
  }();
  return table;
}

}  // namespace qm
