// The optimiser's exhaustive zlib-stream encoder, libzopfli (its fast one is libdeflate, through
// platform/zlib_format).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::pngopt {

// libzopfli's zlib stream: `iterations` per block, at most `max_splits` block splits.
std::string zopfli_zlib(std::string_view data, int iterations, int max_splits);

}  // namespace qm::pngopt
