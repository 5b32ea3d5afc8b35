// White space trimming for text read from tools and files.
#pragma once

#include <string_view>

namespace qm {

// `s` without leading and trailing ASCII white space (space, \t, \n, \r, \f, \v).
constexpr std::string_view trim(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace qm
