// Text from bytes that may not be UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// Valid UTF-8 is copied; each maximal invalid subsequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace qm
