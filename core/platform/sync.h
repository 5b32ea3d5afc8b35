// Flushing files and folders to the disk.
#pragma once

namespace qm {

// fsync(2) of an open file, repeated on EINTR. 0 or errno.
int full_sync(int fd);

// Opens the folder, flushes it (so renames and new names inside it are durable) and closes it.
// 0 or errno.
int sync_directory(const char* path);

}  // namespace qm
