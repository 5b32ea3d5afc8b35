#include "platform/process_times.h"

#include <unistd.h>

#include <charconv>
#include <string>

#include "platform/control_groups.h"

namespace qm {

std::optional<double> stat_processor_seconds(std::string_view stat, long ticks_per_second) {
  // The command name, in parentheses, may hold spaces and parentheses itself: the fields
  // after it start past the last ')'.
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos || ticks_per_second <= 0) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // After the name: state (3), then fields 4 to 13, utime (14) and stime (15).
  unsigned long long times[2] = {0, 0};
  for (int field = 3; field <= 15; ++field) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    if (field >= 14) {
      const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + end, times[field - 14]);
      if (ec != std::errc{} || ptr != rest.data() + end) return std::nullopt;
    }
    rest.remove_prefix(end);
  }
  return static_cast<double>(times[0] + times[1]) / static_cast<double>(ticks_per_second);
}

std::optional<double> process_processor_seconds(int pid) {
  if (pid <= 0) return std::nullopt;
  const std::optional<std::string> text =
      read_kernel_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  return stat_processor_seconds(*text, ticks);
}

}  // namespace qm
