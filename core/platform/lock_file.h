// Lock files: an exclusive lock tied to one open file, released when it is closed or the
// process ends.
#pragma once

#include "platform/unique_fd.h"

namespace qm {

struct LockedFile {
  UniqueFd fd;    // holds the lock while open
  int error = 0;  // errno when no lock was taken; EWOULDBLOCK while another open file holds it
};

// Opens `path` (creating it with mode 0666 before the umask for reading and writing when
// `create` is set, else read-only) and takes an exclusive lock without waiting. The lock belongs
// to this open file: a second open of the same path, in this process too, fails.
LockedFile open_locked(const char* path, bool create);

}  // namespace qm
