/*
 * Repeats fsync while signals interrupt it and returns other failures as errno values; for a
 * folder, an error from closing counts too.
 */
#include "platform/sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.h"

namespace qm {

int full_sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int sync_directory(const char* path) {
  UniqueFd fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno;
  if (const int err = full_sync(fd.get())) return err;
  return fd.close();
}

}  // namespace qm
