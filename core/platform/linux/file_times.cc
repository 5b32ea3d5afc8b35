/*
 * Hands futimens a pair of times, access first and modification second, with the first marked as
 * omitted so that it stays unchanged.
 */
#include "platform/file_times.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace qm {

int set_modification_time(int fd, FileTime modified) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;  // access time
  times[1].tv_sec = static_cast<time_t>(modified.seconds);
  times[1].tv_nsec = static_cast<long>(modified.nanoseconds);
  return ::futimens(fd, times) == 0 ? 0 : errno;
}

}  // namespace qm
