/*
 * Compares paths by their lossy text, trying the raw bytes first to spare the conversion.
 */
#include "base/same_path.h"

#include "base/lossy_utf8.h"

namespace qm {

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.native() == b.native()) return true;
  return path_text(a) == path_text(b);
}

}  // namespace qm
