// Small helpers shared by the benchmarks: shell quoting and wall-clock seconds.
#pragma once

#include <chrono>
#include <string>

namespace qm::bench {

using Clock = std::chrono::steady_clock;

inline std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace qm::bench
