// A file opened once after its path was resolved and checked against the allowed folders; every
// later stat, read and attribute read goes through the descriptor, so a path swapped after the
// check is never followed somewhere else. For readers that touch one file several times (the
// probe) in place of one guarded call per touch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fs/allowed_roots.h"
#include "fs/file_identity.h"
#include "platform/file_stat.h"
#include "platform/unique_fd.h"
#include "platform/xattr.h"

namespace qm {

// A folder opened once and checked against the allowed folders; the files right inside it are
// then opened by name relative to it, with no path walk or /proc lookup per file.
class CheckedFolder {
 public:
  // Errors: the check's "access_denied"; "io" naming `path`, also when /proc cannot tell where
  // the descriptor leads (the caller then opens each file by its path).
  static Expected<CheckedFolder> open(const AllowedRoots& roots, std::string_view path);

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  CheckedFolder() = default;
  std::string path_;
  UniqueFd fd_;
};

class CheckedFile {
 public:
  // Opens `path` (a final symbolic link is followed, like stat) without reading or side effects,
  // requires the file the descriptor holds to lie inside the roots, and reads its metadata.
  // A regular file is then opened for reading through that descriptor; when that fails, the
  // handle still answers its metadata and every read reports the failure.
  // Errors, worded like the guarded calls: the check's "access_denied", "io" naming `path`.
  static Expected<CheckedFile> open(const AllowedRoots& roots, std::string_view path);

  // Opens `path` only when it still holds what `seen` records: the same entry (a final link is
  // followed only when `seen` was a link), leading to the same regular file with the same size
  // and modification time. A fifo or device is never opened for reading. Errors: those of
  // open, or "io", "{path} changed since it was added" (touching nothing).
  static Expected<CheckedFile> open_as_seen(const AllowedRoots& roots, std::string_view path,
                                            const FileIdentity& seen);

  // Opens the file `name` right inside `folder` (`path` is its full path, for messages), as
  // `open` would, for an entry a folder listing found to be a regular file: it is opened for
  // reading at once. nullopt when it is anything else by then (a link, a folder, a special file,
  // gone, unreadable): the caller then takes `open`, which says what it is.
  static std::optional<CheckedFile> open_in(const CheckedFolder& folder, std::string_view name,
                                            std::string_view path);

  // The path as the caller passed it (for messages).
  const std::string& path() const { return path_; }
  const FileStat& metadata() const { return meta_; }
  // The path's own entry and the file it leads to, as opened.
  const FileIdentity& identity() const { return identity_; }
  // The read-only descriptor of a regular file; -1 when the file could not be opened for reading.
  int fd() const { return read_fd_.get(); }

  // The first min(size, limit) bytes. Errors: "io" naming the path.
  Expected<std::string> read_head(std::size_t limit) const;
  // Fills `buf` from `offset`; false on a short file or an error.
  bool read_exact_at(std::uint64_t offset, char* buf, std::size_t len) const;
  // An extended attribute's bytes; nullopt when absent or the file system keeps none.
  // Errors: "io" naming the path.
  Expected<std::optional<std::string>> xattr(const char* name) const;
  // The same read telling an absent attribute from a file system that keeps none.
  XattrValue xattr_value(const char* name) const;

 private:
  CheckedFile() = default;
  static Expected<CheckedFile> open_impl(const AllowedRoots& roots, std::string_view path,
                                         const FileIdentity* seen);

  std::string path_;
  FileStat meta_;
  FileIdentity identity_;
  UniqueFd read_fd_;
  int read_error_ = 0;  // errno of the reading open, when it failed
};

}  // namespace qm
