// An optimal-parse Deflate coder for PNG image data: every match the tree finds at each
// position, a shortest-path parse under a bit-cost model that is refined from its own output for
// a few rounds from each of two starting models, block boundaries placed where the estimated size drops most, and each block's
// trees and repeat codes chosen to be smallest. Output is a zlib-format stream.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace qm::pngopt {

struct OptimalDeflateSettings {
  int max_depth = 96;   // tree nodes visited per position
  int rounds = 8;       // parses per block from each starting cost model at most
  int max_blocks = 16;  // blocks per megabyte of input at most
  int threads = 1;      // megabyte pieces coded side by side
  // Each starting model refined in turn, the second while it gains more than it trails by,
  // rather than the one ahead after a round first and the other while it may catch up.
  bool full_refinement = false;
};

// The zlib stream of `bytes`; none when `stop` was raised along the way. Throws std::bad_alloc
// when its working memory (a few tens of megabytes per thread) cannot be had.
std::optional<std::string> optimal_zlib(std::string_view bytes,
                                        const OptimalDeflateSettings& settings,
                                        const std::atomic<bool>* stop = nullptr);

}  // namespace qm::pngopt
