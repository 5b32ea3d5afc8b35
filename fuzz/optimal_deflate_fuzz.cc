// The PNG optimiser's Deflate coder over any bytes: what it writes must inflate to its input
// (matches, block splits, trees, stored blocks at their edges).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/image/png/optimiser/optimal_deflate.h"
#include "platform/deflate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  qm::pngopt::OptimalDeflateSettings settings;
  settings.rounds = 3;
  const auto z = qm::pngopt::optimal_zlib(bytes, settings);
  if (!z) std::abort();
  const qm::Inflated back = qm::zlib_inflate_capped(*z, size + 1);
  if (!back.ok() || back.bytes != bytes) std::abort();
  return 0;
}
