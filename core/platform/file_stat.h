// A file's type, size, permission bits and dates, read in one call.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/file_times.h"

namespace qm {

enum class FileType { kRegular, kDirectory, kSymlink, kOther };

struct FileStat {
  FileType type = FileType::kOther;
  std::uint64_t size = 0;
  std::uint32_t permissions = 0;  // the mode's 07777 bits
  FileTime modified;
  std::optional<FileTime> created;  // absent where the file system keeps no birth time
  std::uint64_t device = 0;         // the file system holding the file
  std::uint64_t inode = 0;
};

// Follows a final symbolic link when `follow` is set. 0 or errno.
int stat_file(const char* path, bool follow, FileStat& out);

// The same for an open descriptor.
int stat_fd(int fd, FileStat& out);

}  // namespace qm
