/*
 * Closes owned descriptors and moves whole buffers through read and write, which may be
 * interrupted or handle fewer bytes than asked. The loops repeat on EINTR and return other errors
 * as errno values; bytes moved before an error stay written or appended.
 */
#include "platform/unique_fd.h"

#include <unistd.h>

#include <cerrno>

#include "base/test_seams.h"

namespace qm {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() {
  if (fd_ < 0) return EBADF;
  // Linux releases the descriptor even when close fails, so it is never retried.
  const int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

int write_all(int fd, std::string_view bytes) {
  if (!bytes.empty() && write_should_fail()) return ENOSPC;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // After a short write of 3 bytes out of 10, the next pass offers the remaining 7.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int read_to_end(int fd, std::string& out) {
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
  }
}

int copy_to_end(int from, int to, const std::function<void()>& after_block) {
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    // Passes on just the n bytes read, since the rest of buf may hold an older block.
    if (const int err = write_all(to, std::string_view(buf, static_cast<size_t>(n)))) return err;
    if (after_block) after_block();
  }
}

}  // namespace qm
