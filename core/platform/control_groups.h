// Where the kernel's figures are read (/proc, the cgroup v2 tree), and the process's control
// groups: the folders whose limits bound its memory and processor time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The roots the figures are read under; tests point them at a temporary folder.
struct SystemFiles {
  std::filesystem::path proc = "/proc";             // self/cgroup, meminfo
  std::filesystem::path cgroup = "/sys/fs/cgroup";  // the cgroup v2 hierarchy
};

// The process's cgroup v2 folder (the "0::" line of <proc>/self/cgroup) and each parent up to
// the hierarchy's root, innermost first, those that exist only. Empty without a v2 line. A limit
// set on any of them applies to the process.
std::vector<std::filesystem::path> control_group_folders(const SystemFiles& files);

// The text of a small kernel file (at most 64 KiB); nullopt when it cannot be read.
std::optional<std::string> read_kernel_file(const std::filesystem::path& path);

// A decimal count at the start of `text` (after blanks); nullopt when there is none or it
// overflows.
std::optional<std::uint64_t> leading_count(std::string_view text);

}  // namespace qm
