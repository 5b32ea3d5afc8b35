#include "platform/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace qm {

LockedFile open_locked(const char* path, bool create) {
  LockedFile out;
  const int flags = create ? (O_RDWR | O_CREAT) : O_RDONLY;
  out.fd = UniqueFd(::open(path, flags | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!out.fd) {
    out.error = errno;
    return out;
  }
  // flock, never fcntl record locks: those belong to the process, not to the open file.
  while (::flock(out.fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    out.error = errno;
    out.fd.reset();
    break;
  }
  return out;
}

}  // namespace qm
