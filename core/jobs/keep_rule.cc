#include "jobs/keep_rule.h"

namespace qm {

bool keep_output(std::uint64_t orig, std::uint64_t out, bool compress_same_format, bool changed) {
  if (!compress_same_format || changed) return true;
  if (orig <= out) return false;
  const std::uint64_t saved = orig - out;
  using Wide = unsigned __int128;  // saved × 100 must not wrap for huge files
  return saved >= 2048 && Wide{saved} * 100 >= Wide{orig} * 5;
}

}  // namespace qm
