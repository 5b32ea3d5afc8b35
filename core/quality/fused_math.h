// Fused multiply-add with a single rounding, as the metric's float arithmetic needs it: the
// processor's instruction where there is one (x86-64 with AVX2 and FMA, or any AArch64), else
// the C library's exact fmaf. Hot loops are written once as always-inline templates over `F`
// and instantiated twice: under QM_FAST_TARGET with `HardFma`, and plainly with `SoftFma`.
#pragma once

#include <cmath>

#if defined(__x86_64__) || defined(__i386__)
#define QM_FAST_TARGET [[gnu::target("avx2,fma")]]
#else
#define QM_FAST_TARGET
#endif

namespace qm {

struct HardFma {
  static float fma(float a, float b, float c) { return __builtin_fmaf(a, b, c); }
};
struct SoftFma {
  static float fma(float a, float b, float c) { return std::fmaf(a, b, c); }
};

// True when code under QM_FAST_TARGET may run here.
inline bool fast_target_available() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
#else
  return true;
#endif
}

}  // namespace qm
