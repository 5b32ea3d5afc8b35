#include "base/file_name_fit.h"

namespace qm {

std::string fit_file_name(std::string_view prefix, std::string_view name,
                          std::string_view suffix) {
  const std::size_t fixed = prefix.size() + suffix.size();
  std::size_t keep = fixed >= kMaxFileNameBytes ? 0 : kMaxFileNameBytes - fixed;
  if (keep < name.size()) {
    // Never end inside a multi-byte character: back up over continuation bytes.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name = name.substr(0, keep);
  }
  std::string out;
  out.reserve(prefix.size() + name.size() + suffix.size());
  out.append(prefix).append(name).append(suffix);
  return out;
}

}  // namespace qm
