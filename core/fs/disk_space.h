// Room left on the disks holding given folders, to tell a failure that a full disk caused (a
// tool's own text rarely says so) from any other.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/error.h"

namespace qm {

// Bytes an unprivileged writer may still use on the disk holding `folder` (or its nearest
// existing ancestor); 0 when no file can be made there any more; nullopt when unknown.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& folder);

// For a failed step that wrote into `folders`: "The disk holding {folder} is full" for the first
// of them whose disk has less than `needed` bytes left, or, when `error` carries the system's
// "No space left on device" (or the quota's) text, for the one with the least room. nullopt when
// no disk is short.
std::optional<CoreError> full_disk_behind(const CoreError& error,
                                          const std::vector<std::filesystem::path>& folders,
                                          std::uint64_t needed);

}  // namespace qm
