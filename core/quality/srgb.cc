#include "quality/srgb.h"

#include <cmath>

namespace qm {

float srgb_to_linear(float v) {
  return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
}

// Function-local statics: the first caller builds the table while the others wait.
const std::array<float, 256>& srgb_table8() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = srgb_to_linear(float(i) / 255.0f);
    return t;
  }();
  return table;
}

const std::vector<float>& srgb_table16() {
  static const std::vector<float> table = [] {
    std::vector<float> t(65536);
    for (int i = 0; i < 65536; ++i) t[i] = srgb_to_linear(float(i) / 65535.0f);
    return t;
  }();
  return table;
}

}  // namespace qm
