// sRGB decoding for the metric: the transfer function and its two lookup tables (8- and 16-bit
// samples), built once per process on first use and read-only afterwards.
//
// The arithmetic is the one the published SSIMULACRA 2.1 tool applies to its input (libjxl's
// loader and colour management): a sample becomes v × (1 / 255) (or 1 / 65535), the curve's
// linear toe is v × (1 / 12.92) up to 0.04045, and above it the curve is libjxl's rational
// approximation of ((v + 0.055) / 1.055)^2.4 (within 5e-7 of it), evaluated with fused
// multiply-adds. The metric turns one-ulp input differences into score changes of up to 0.4 on
// flat pictures, so the exact formula would not reproduce the published scores.
#pragma once

#include <array>
#include <vector>

namespace qm {

// Encoded sRGB in 0..1 to linear light; single precision.
float srgb_to_linear(float v);

// Sample to 0..1 as the published tool scales it.
inline float unit_from8(float v) { return v * (1.0f / 255.0f); }
inline float unit_from16(float v) { return v * (1.0f / 65535.0f); }

const std::array<float, 256>& srgb_table8();
const std::vector<float>& srgb_table16();  // 65,536 entries

}  // namespace qm
