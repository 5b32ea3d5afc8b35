// Length-limited Huffman code lengths (package-merge: the optimal code under the limit), for the
// Deflate coder's trees.
#pragma once

#include <cstdint>
#include <span>

namespace qm::pngopt {

// Code lengths for `counts` (0 for symbols of count 0), none longer than `max_bits`. A single
// used symbol gets length 1. `max_bits` must allow every used symbol a code
// (2^max_bits >= number of used symbols).
void limited_code_lengths(std::span<const uint32_t> counts, int max_bits,
                          std::span<uint8_t> lengths);

}  // namespace qm::pngopt
