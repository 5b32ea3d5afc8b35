// A tool's argument list as one line, for comparing with the expected command.
#pragma once

#include <string>

namespace qm::test {

template <typename Args>
std::string args_line(const Args& a) {
  std::string out;
  for (const auto& s : a) out += (out.empty() ? "" : " ") + s;
  return out;
}

}  // namespace qm::test
