// Numbers as the page reads them: integers within ±(2^53 − 1), so a JSON reader that holds
// numbers as doubles reads back exactly what was written.
#pragma once

#include <algorithm>
#include <cstdint>

namespace qm {

inline constexpr std::int64_t kMaxSafeInteger = 9007199254740991;  // 2^53 − 1

inline std::int64_t safe_integer(std::int64_t v) { return std::clamp(v, -kMaxSafeInteger, kMaxSafeInteger); }

inline std::uint64_t safe_count(std::uint64_t v) {
  return std::min(v, static_cast<std::uint64_t>(kMaxSafeInteger));
}

}  // namespace qm
