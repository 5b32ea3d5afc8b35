// File-system calls confined to the allowed folders. Each wrapper checks its path first (an
// "access_denied" error comes back unchanged), then makes one system call on the canonical path
// the check returned; a system failure is an "io" error naming the path as the caller passed it.
// Stateless; any thread may call them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "fs/allowed_roots.h"
#include "platform/file_stat.h"
#include "platform/unique_fd.h"
#include "base/error.h"

namespace qm {

// Type, size, permission bits, modification and (where kept) creation time.
using FileMetadata = FileStat;

// The path as a NUL-terminated string for the system calls; "io", "{shown} contains a NUL byte"
// when it holds one.
Expected<std::string> path_to_cstring(const fs::path& path, std::string_view shown);
Expected<std::string> path_to_cstring(const fs::path& path);

// stat, following a final symbolic link.
Expected<FileMetadata> guarded_metadata(const AllowedRoots& roots, std::string_view path);

// Existence test by lstat: true when something (a dangling link too) is there, false on any
// system failure. Only the path check can make it fail.
Expected<bool> guarded_lstat(const AllowedRoots& roots, std::string_view path);

// lstat of the path exactly as passed (a final link is not followed); the check is made on the
// parent folder. For looking at an entry before deleting it.
Expected<FileMetadata> guarded_lstat_entry(const AllowedRoots& roots, std::string_view path);

// Creates the folder and every missing parent (mode 0777 before the umask); an existing folder is
// success, an existing file is an error.
Status guarded_create_dir_all(const AllowedRoots& roots, std::string_view path);

// unlink of the entry itself: a symbolic link is removed, never its target. The folder is resolved
// and the entry must lie inside the allowed folders.
Status guarded_remove_file(const AllowedRoots& roots, std::string_view path);

// Removes the folder with its whole content; links inside it are removed, never followed.
Status guarded_remove_dir_all(const AllowedRoots& roots, std::string_view path);

// Open read-only.
Expected<UniqueFd> guarded_open(const AllowedRoots& roots, std::string_view path);

// Open for writing, created or truncated, mode 0666 before the umask.
Expected<UniqueFd> guarded_create_file(const AllowedRoots& roots, std::string_view path);

// Outcome of a move that may fail with a system error the caller needs to tell apart (EEXIST:
// the destination is taken; EXDEV: another file system).
struct MoveResult {
  enum class Kind { kDone, kSystemError, kCheckFailed };

  Kind kind = Kind::kDone;
  int errnum = 0;         // kSystemError: errno (EINVAL for a path holding a NUL byte)
  std::string text;       // kSystemError: the system's text, or our own for a NUL byte
  CoreError check_error;  // kCheckFailed: the path check's error

  static MoveResult done() { return {}; }
  static MoveResult system_error(int errnum);
  static MoveResult system_error(int errnum, std::string text);
  static MoveResult check_failed(CoreError error);

  bool ok() const { return kind == Kind::kDone; }
  bool is_errno(int e) const { return kind == Kind::kSystemError && errnum == e; }
  // The check's error unchanged; for a full disk or a folder that cannot be written, the
  // disk_error naming the folder holding `path`; else "io", "{path}: {text}".
  CoreError to_core_error(std::string_view path) const;
};

// Moves `from` to `to` unless something exists at `to` (then EEXIST and nothing changes).
MoveResult rename_exclusive(const AllowedRoots& roots, std::string_view from, std::string_view to);

}  // namespace qm
