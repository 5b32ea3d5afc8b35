// What a path held when it was probed: its own entry (a file or a symbolic link) and the file it
// leads to. Jobs and restore compare a path against it before they read or move anything.
#pragma once

#include <cstdint>

#include "platform/file_times.h"

namespace qm {

struct FileIdentity {
  bool is_link = false;            // the path's own entry was a symbolic link
  std::uint64_t entry_device = 0;  // the entry itself (the link, or the file when no link)
  std::uint64_t entry_inode = 0;
  std::uint64_t device = 0;        // the file it leads to
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  FileTime modified;

  bool operator==(const FileIdentity&) const = default;
};

}  // namespace qm
