/*
 * Climbs from a folder to its nearest existing ancestor to read the free space there, then uses
 * that figure to decide whether a failed step is better reported as a full disk.
 */
#include "fs/disk_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "base/disk_error.h"

namespace qm {

namespace fs = std::filesystem;

std::optional<std::uint64_t> free_bytes(const fs::path& folder) {
  fs::path at = folder;
  for (;;) {
    struct statvfs st {};
    if (::statvfs(at.c_str(), &st) == 0) {
      // Free blocks cannot hold a new file without a free inode; a total of 0 means the file
      // system reports no inode count, so the test is skipped.
      if (st.f_files > 0 && st.f_favail == 0) return 0;
      return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    }
    if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
    // The climb ends at "/" or at the empty path that a relative name shrinks to.
    if (!at.has_relative_path()) return std::nullopt;
    at = at.parent_path();
  }
}

std::optional<CoreError> full_disk_behind(const CoreError& error,
                                          const std::vector<fs::path>& folders,
                                          std::uint64_t needed) {
  if (is_disk_error(error)) return std::nullopt;
  const bool says_full = error.message.find(std::strerror(ENOSPC)) != std::string::npos ||
                         error.message.find(std::strerror(EDQUOT)) != std::string::npos;
  const fs::path* least = nullptr;
  std::uint64_t least_free = 0;
  for (const fs::path& folder : folders) {
    const auto room = free_bytes(folder);
    if (!room) continue;
    if (*room < needed) return disk_full_error(folder.native());
    // Strictly less, so on a tie the folder listed first is named.
    if (!least || *room < least_free) {
      least = &folder;
      least_free = *room;
    }
  }
  if (says_full && least) return disk_full_error(least->native());
  return std::nullopt;
}

}  // namespace qm
