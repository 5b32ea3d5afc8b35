/*
 * Turns the error number of a failed write into an io error that names a folder when the disk is
 * full or refuses writes, and otherwise the path with the system's text. The two path-based
 * builders differ only in how they pick that folder. Recognition later relies on the message text,
 * so builders and check share the same four constants.
 */
#include "base/disk_error.h"

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace qm {
namespace {

constexpr std::string_view kFullHead = "The disk holding ";
constexpr std::string_view kFullTail = " is full";
constexpr std::string_view kLockedHead = "The folder ";
constexpr std::string_view kLockedTail = " is not writable";

// The folder part of a path as text: everything before the last '/', "/" for a file at the
// root, the path itself when it has no '/'.
std::string_view folder_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return path;
  // "/a.txt" gives "/" and "/out/a.txt" gives "/out"; without the zero case a file at the root
  // would name an empty folder.
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

CoreError framed(std::string_view head, std::string_view folder, std::string_view tail) {
  std::string message(head);
  message += folder;
  message += tail;
  return core_error(ErrorCode::io, std::move(message));
}

}  // namespace

std::optional<CoreError> disk_error(std::string_view folder, int errnum) {
  switch (errnum) {
    case ENOSPC:
    case EDQUOT:
      return disk_full_error(folder);
    case EROFS:
    case EACCES:
      return framed(kLockedHead, folder, kLockedTail);
    default:
      return std::nullopt;
  }
}

CoreError disk_full_error(std::string_view folder) { return framed(kFullHead, folder, kFullTail); }

CoreError write_core_error(std::string_view path, int errnum) {
  if (auto e = disk_error(folder_of(path), errnum)) return std::move(*e);
  return io_core_error(path, errnum);
}

CoreError make_folder_error(std::string_view path, int errnum) {
  std::filesystem::path at{std::string(path)};
  // With an error_code, exists returns false instead of throwing, so a failed lookup just moves
  // the walk up: with only /a present, /a/b/c ends at /a.
  std::error_code ec;
  while (at.has_relative_path() && !std::filesystem::exists(at, ec)) at = at.parent_path();
  if (auto e = disk_error(at.native(), errnum)) return std::move(*e);
  return io_core_error(path, errnum);
}

bool is_disk_error(const CoreError& e) {
  // The code alone cannot decide, since io_core_error uses io too.
  const std::string_view m = e.message;
  return e.code == ErrorCode::io &&
         ((m.starts_with(kFullHead) && m.ends_with(kFullTail)) ||
          (m.starts_with(kLockedHead) && m.ends_with(kLockedTail)));
}

}  // namespace qm
