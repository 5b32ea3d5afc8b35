// What /proc says of a process the test started.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace qm::test {

// True once the process has exited: gone from /proc, or a zombie its parent has not reaped.
inline bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// The niceness of thread `tid` of this process: field 19 of its /proc stat line.
inline std::optional<int> thread_nice(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return std::nullopt;
  const auto paren = text.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(paren + 1));
  std::string field;
  for (int n = 3; n <= 19 && fields >> field; ++n) {
    if (n == 19) return std::stoi(field);
  }
  return std::nullopt;
}

// The I/O priority of thread `tid` as ionice names it: "best-effort: prio 7".
inline std::string thread_io_priority(pid_t tid) {
  const long p = ::syscall(SYS_ioprio_get, 1 /* IOPRIO_WHO_PROCESS */, tid);
  if (p < 0) return "unknown";
  static const char* const kClasses[] = {"none", "realtime", "best-effort", "idle"};
  const long cls = p >> 13;
  if (cls == 3) return "idle";
  return std::string(cls >= 0 && cls < 4 ? kClasses[cls] : "unknown") + ": prio " +
         std::to_string(p & 0x1fff);
}

}  // namespace qm::test
