// The key of one version of a file: resolved path, NUL, size in decimal, NUL, modification time
// in Unix milliseconds in decimal (missing or before the epoch: 0).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/file_stat.h"

namespace qm {

std::string file_key(const std::filesystem::path& resolved, std::uint64_t size,
                     std::int64_t modified_ms);
std::string file_key(const std::filesystem::path& resolved, const FileStat& meta);

}  // namespace qm
