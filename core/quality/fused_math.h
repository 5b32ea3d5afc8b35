// Fused multiply-add with a single rounding, as the metric's float arithmetic needs it: the
// processor's instruction where there is one (x86-64 with AVX2 and FMA, or any AArch64), else
// the C library's exact fmaf. Hot loops are written once as always-inline templates over `F`
// and instantiated twice: under QM_FAST_TARGET with `HardFma`, and plainly with `SoftFma`.
#pragma once

#include <cmath>
#include <cstdlib>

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

// True when code under QM_FAST_TARGET may run here. QM_PORTABLE_MATH=1 in the environment keeps
// every caller on its portable form (the tests run both forms).
inline bool fast_target_available() {
  static const bool yes = [] {
    const char* portable = std::getenv("QM_PORTABLE_MATH");
    if (portable && portable[0] == '1') return false;
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return true;
#endif
  }();
  return yes;
}

}  // namespace qm
