// The folders inside which the core may touch the file system, and path resolution.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm {

namespace fs = std::filesystem;

// Canonical form of an absolute path: the deepest existing ancestor made canonical, the missing
// names appended verbatim. Any ".." needs the whole path to exist. Consults no roots.
Expected<std::filesystem::path> resolve_path(std::string_view path);

// Shared by the core, the queue and the tool runner. Roots are canonical, none inside another,
// and are only ever added.
class AllowedRoots {
 public:
  std::vector<fs::path> snapshot() const;

 private:
  friend Expected<fs::path> check_allowed_path(const AllowedRoots&, std::string_view);
  friend Expected<fs::path> check_allowed_entry(const AllowedRoots&, std::string_view);
  friend Status add_allowed_root(AllowedRoots&, std::string_view);
  friend bool within_allowed_roots(const AllowedRoots&, std::string_view);

  mutable std::mutex mu_;
  std::vector<fs::path> roots_;
};

using SharedRoots = std::shared_ptr<AllowedRoots>;

// True when `inner` equals `outer` or lies below it, compared component by component.
bool path_within(const fs::path& inner, const fs::path& outer);

// Resolves `path` and requires it inside a root; the caller works on the returned path.
Expected<fs::path> check_allowed_path(const AllowedRoots& roots, std::string_view path);

// Resolves the folder of `path` and keeps its last name as it is, so a final link names the link
// itself and never its target; requires the entry inside a root. For calls that work on the
// entry: unlink, rename, move.
Expected<fs::path> check_allowed_entry(const AllowedRoots& roots, std::string_view path);

// Whether an already canonical absolute path lies inside a root; resolves nothing.
bool within_allowed_roots(const AllowedRoots& roots, std::string_view canonical);

// "access_denied", "{path} is outside the allowed folders".
CoreError outside_roots_error(std::string_view path);

// Resolves `path` and merges it into the roots (roots below it are replaced by it).
Status add_allowed_root(AllowedRoots& roots, std::string_view path);

struct CancelToken;

// Whole content of an allowed file, read into one buffer of the file's size. Once `cancel` (when
// given) is set, the read stops between two 1 MiB steps with "cancelled".
Expected<std::string> read_allowed(const AllowedRoots& roots, std::string_view path,
                                   const CancelToken* cancel = nullptr);

}  // namespace qm
