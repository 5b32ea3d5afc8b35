// Small helpers shared by the benchmarks: shell quoting, wall-clock and processor seconds.
#pragma once

#include <sys/resource.h>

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

// Processor seconds (user + system) of this process (`who` RUSAGE_SELF) or of its waited-for
// children (RUSAGE_CHILDREN).
inline double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The same of this process and its waited-for children together.
inline double cpu_now() { return cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN); }

}  // namespace qm::bench
