// What /proc says of a process the test started.
#pragma once

#include <sys/types.h>

#include <fstream>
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

}  // namespace qm::test
