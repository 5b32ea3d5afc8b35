#include "platform/background_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace qm {

namespace {

// linux/ioprio.h's encoding.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassBestEffort = 2;
constexpr int kIoprioClassIdle = 3;

// 1: background, 0: not, -1: not read yet (a new thread starts with its creator's priorities).
thread_local int background = -1;

int io_priority(pid_t tid) {
  return static_cast<int>(::syscall(SYS_ioprio_get, kIoprioWhoProcess, tid));
}

// Whether `ioprio` already yields at least as much as background work's.
bool io_lowered(int ioprio) {
  if (ioprio < 0) return false;
  const int cls = ioprio >> kIoprioClassShift;
  const int level = ioprio & ((1 << kIoprioClassShift) - 1);
  return cls == kIoprioClassIdle || (cls == kIoprioClassBestEffort && level >= kBackgroundIoLevel);
}

}  // namespace

void lower_to_background() {
  const pid_t tid = ::gettid();
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (errno == 0 && nice < kBackgroundNice)
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kBackgroundNice);
  if (!io_lowered(io_priority(tid)))
    (void)::syscall(SYS_ioprio_set, kIoprioWhoProcess, tid,
                    (kIoprioClassBestEffort << kIoprioClassShift) | kBackgroundIoLevel);
  background = 1;
}

bool in_background() {
  // Told by the I/O priority, which a process started under `nice` keeps at its default.
  if (background < 0) background = io_lowered(io_priority(::gettid())) ? 1 : 0;
  return background == 1;
}

}  // namespace qm
