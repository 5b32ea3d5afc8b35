// How much memory the machine can still give the process without swapping or reaching a control
// group's limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/control_groups.h"

namespace qm {

// MemAvailable of <proc>/meminfo, lowered to the room under the memory limit of every control
// group the process is in (cgroup_memory_room); nullopt when meminfo cannot be read. Reads a few
// small files each call (tens of microseconds): callers read it afresh whenever they decide.
std::optional<std::uint64_t> available_memory(const SystemFiles& files = {});

// The "MemAvailable:" line of /proc/meminfo's text, in bytes; nullopt without one.
std::optional<std::uint64_t> meminfo_available(std::string_view meminfo);

// The least room left among the control groups of `files` that set memory.max: the limit less
// memory.current, plus memory.stat's inactive_file (page cache the kernel takes back before it
// refuses the group memory). nullopt when no group sets a limit ("max" everywhere).
std::optional<std::uint64_t> cgroup_memory_room(const SystemFiles& files);

}  // namespace qm
