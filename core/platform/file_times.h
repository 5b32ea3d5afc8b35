// File dates: a point in time as stored by the file system, and setting a file's dates.
#pragma once

#include <cstdint>

namespace qm {

struct FileTime {
  std::int64_t seconds = 0;      // since the Unix epoch
  std::uint32_t nanoseconds = 0; // 0 to 999,999,999

  bool operator==(const FileTime&) const = default;
};

// Sets the modification time of the open file; the access time is left alone. Linux has no way
// to set a creation time. 0 or errno.
int set_modification_time(int fd, FileTime modified);

}  // namespace qm
