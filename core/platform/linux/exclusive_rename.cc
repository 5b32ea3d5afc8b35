#include "platform/exclusive_rename.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "base/test_seams.h"

namespace qm {

int rename_noreplace_by_link(const char* from, const char* to) {
  // link(2) fails with EEXIST when `to` exists, so the destination is never replaced.
  if (::link(from, to) != 0) return errno;
  if (::unlink(from) != 0) {
    const int err = errno;
    ::unlink(to);  // undo, so the file keeps its one name
    return err;
  }
  return 0;
}

int rename_noreplace(const char* from, const char* to) {
  if (rename_should_fail()) return EIO;
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  // EINVAL: the file system does not support the flag (ENOSYS: the kernel lacks the call).
  if (err == EINVAL || err == ENOSYS) return rename_noreplace_by_link(from, to);
  return err;
}

}  // namespace qm
