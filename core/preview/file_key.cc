/*
 * Joins path, size and time into a cache key; the NUL separators cannot occur in a path, so the
 * fields cannot run together.
 */
#include "preview/file_key.h"

namespace qm {

std::string file_key(const std::filesystem::path& resolved, std::uint64_t size,
                     std::int64_t modified_ms) {
  std::string key = resolved.native();
  key += '\0';
  key += std::to_string(size);
  key += '\0';
  key += std::to_string(modified_ms < 0 ? 0 : modified_ms);
  return key;
}

std::string file_key(const std::filesystem::path& resolved, const FileStat& meta) {
  // Whole milliseconds: 12 s and 345,678,901 ns give 12345.
  const std::int64_t ms =
      meta.modified.seconds < 0
          ? 0
          : meta.modified.seconds * 1000 + static_cast<std::int64_t>(meta.modified.nanoseconds / 1'000'000);
  return file_key(resolved, meta.size, ms);
}

}  // namespace qm
