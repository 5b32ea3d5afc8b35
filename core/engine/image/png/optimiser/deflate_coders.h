// The two zlib-stream encoders of the optimiser: libdeflate (fast, level 0 to 12) and libzopfli
// (exhaustive and slow).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::pngopt {

// None when libdeflate cannot allocate its compressor.
std::optional<std::string> libdeflate_zlib(std::string_view data, int level);

// libzopfli's zlib stream: `iterations` per block, at most `max_splits` block splits.
std::string zopfli_zlib(std::string_view data, int iterations, int max_splits);

}  // namespace qm::pngopt
