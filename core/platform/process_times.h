// The processor time a running process has used.
#pragma once

#include <optional>
#include <string_view>

namespace qm {

// User and system seconds used so far by process `pid` and all its threads; nullopt once it is
// gone (or reaped) or when the system does not say.
std::optional<double> process_processor_seconds(int pid);

// The same read off a /proc/PID/stat text, whose clock ticks are `ticks_per_second`: nullopt
// for a text that is not one.
std::optional<double> stat_processor_seconds(std::string_view stat, long ticks_per_second);

}  // namespace qm
