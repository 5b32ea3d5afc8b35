// The integer features of VMAF v0.6.1 on one luma plane pair, computed as the reference library
// (libvmaf, its "integer" extractors) defines them, bit for bit where it stores integers: VIF on
// four scales, ADM ("adm2") on four DWT scales and the motion blur whose mean absolute
// difference between neighbouring reference frames gives "motion2". Each function works on one
// frame pair (or one reference frame) with scratch memory the caller keeps, so frames can be
// scored on several threads at once, one scratch per thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qm::vmaf {

// One luma plane: 8-bit samples (`bpc` 8) or 16-bit samples holding `bpc` bits (10).
struct Luma {
  const void* data = nullptr;
  std::ptrdiff_t stride = 0;  // in samples
  uint32_t width = 0, height = 0;
  int bpc = 8;
};

// The smallest plane the features accept: four DWT levels take 17 samples to 2, the last level
// a mirrored filter can work on (the reference library scores 17×17 and fails at 16×16).
inline constexpr uint32_t kMinSide = 17;

struct VifScratch {
  std::vector<uint16_t> ref, dis;  // the current scale's planes (scales 1 to 3)
  std::vector<uint16_t> next_ref, next_dis;
  std::vector<uint32_t> rows;      // per-row work arrays
  std::vector<uint64_t> wide;
  std::vector<double> moments;     // a row's second moments, widened for the vector path
};

// The four VIF scale scores (num / den per scale, as floats like the reference).
std::array<double, 4> vif_scales(const Luma& ref, const Luma& dis, VifScratch& s);

// vif_scales on the portable path whatever the processor (the tests hold the vector path to it).
std::array<double, 4> vif_scales_portable(const Luma& ref, const Luma& dis, VifScratch& s);

struct AdmScratch {
  std::vector<int32_t> bands;  // DWT bands of both planes and the derived maps
  std::vector<int32_t> rows;
  std::vector<int32_t> cm_rows;
  std::vector<int32_t> overreach;  // what the last level reads before its band at 17 to 32 px
};

// The ADM score (the "adm2" feature): the sum over four scales of the masked, CSF-weighted
// distortion over the sum of the reference's CSF-weighted energy.
double adm_score(const Luma& ref, const Luma& dis, AdmScratch& s);

// adm_score on the portable path whatever the processor (the tests hold the vector path to it).
double adm_score_portable(const Luma& ref, const Luma& dis, AdmScratch& s);

// The motion blur of a reference plane (5-tap filter both ways) into `out` (width × height).
void motion_blur(const Luma& ref, std::vector<uint16_t>& tmp, std::vector<uint16_t>& out);

// The motion value between two blurred planes of `n` samples: the mean absolute difference
// (the blur carries 8 fractional bits), rounded through a float as the reference does.
double motion_value(const uint16_t* a, const uint16_t* b, uint32_t width, uint32_t height);

}  // namespace qm::vmaf
