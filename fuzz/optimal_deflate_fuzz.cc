// The PNG optimiser's Deflate coder over any bytes: what it writes must inflate to its input
// (matches, block splits, trees, stored blocks at their edges). Inputs stay small, the parse is
// refined twice, into four blocks at most and with a shallower match search, so the fuzzer runs
// enough inputs to explore; the edges all fit in 16 KiB (the long-repeat shortcut needs under
// 1 KiB, a block split a few dozen items).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/image/png/optimiser/optimal_deflate.h"
#include "platform/deflate.h"

namespace {

constexpr std::size_t kMaxInput = 16384;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  qm::pngopt::OptimalDeflateSettings settings;
  settings.rounds = 2;
  settings.max_blocks = 4;
  settings.max_depth = 32;
  const auto z = qm::pngopt::optimal_zlib(bytes, settings);
  if (!z) std::abort();
  const qm::Inflated back = qm::zlib_inflate_capped(*z, size + 1);
  if (!back.ok() || back.bytes != bytes) std::abort();
  return 0;
}
