// sRGB decoding for the metric: the transfer function and its two lookup tables (8- and 16-bit
// samples), built once per process on first use and read-only afterwards.
#pragma once

#include <array>
#include <vector>

namespace qm {

// v / 12.92 up to 0.04045, else ((v + 0.055) / 1.055)^2.4; single precision.
float srgb_to_linear(float v);

const std::array<float, 256>& srgb_table8();
const std::vector<float>& srgb_table16();  // 65,536 entries

}  // namespace qm
