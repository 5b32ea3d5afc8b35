/*
 * Runs each path through the allowed-folder check, turns the result into a string without NUL
 * bytes, and hands that to the system call. Most wrappers go through checked_cstring, which
 * resolves the whole path; removing a file and the source of a rename use check_allowed_entry
 * instead, so that they act on a link itself. Errors are built from the caller's text, not the
 * canonical path. Renames answer with a MoveResult, which keeps the errno so that move_file can
 * react to it before it becomes a CoreError.
 */
#include "fs/guarded_calls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/disk_error.h"
#include "platform/exclusive_rename.h"

namespace qm {

namespace {

// Checks the path and converts the canonical result, naming the caller's text in errors.
Expected<std::string> checked_cstring(const AllowedRoots& roots, std::string_view path) {
  QM_ASSIGN_OR_RETURN(fs::path canonical, check_allowed_path(roots, path));
  return path_to_cstring(canonical, path);
}

// mkdir -p with the system's own errors: EEXIST when a file stands where the folder should be.
int make_dirs(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : EEXIST;
  // Create from the deepest existing ancestor downwards.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    // For "/a/b/c" the prefixes are "/a", "/a/b" and, once no slash is left, the whole path.
    // Starting the search at index 1 skips the root slash.
    const std::string prefix = path.substr(0, slash);
    // EEXIST is expected for ancestors already there, and for a folder another process makes at
    // the same moment.
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return errno;
    if (slash == std::string::npos) break;
  }
  // A tolerated EEXIST on the last step does not say whether a folder or a file is there, so the
  // type is looked up again.
  if (::stat(path.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : EEXIST;
}

}  // namespace

Expected<std::string> path_to_cstring(const fs::path& path, std::string_view shown) {
  const std::string& text = path.native();
  // c_str() readers stop at the first NUL, so "a", NUL, "b" would silently act on "a".
  if (text.find('\0') != std::string::npos)
    return core_error(ErrorCode::io, std::string(shown) + " contains a NUL byte");
  return text;
}

Expected<std::string> path_to_cstring(const fs::path& path) {
  return path_to_cstring(path, path.native());
}

Expected<FileMetadata> guarded_metadata(const AllowedRoots& roots, std::string_view path) {
  QM_ASSIGN_OR_RETURN(std::string c, checked_cstring(roots, path));
  FileMetadata meta;
  if (const int err = stat_file(c.c_str(), /*follow=*/true, meta)) return io_core_error(path, err);
  return meta;
}

Expected<bool> guarded_lstat(const AllowedRoots& roots, std::string_view path) {
  QM_ASSIGN_OR_RETURN(fs::path canonical, check_allowed_path(roots, path));
  auto c = path_to_cstring(canonical, path);
  if (!c.ok()) return false;  // no such name can exist
  struct stat st;
  return ::lstat(c->c_str(), &st) == 0;
}

Expected<FileMetadata> guarded_lstat_entry(const AllowedRoots& roots, std::string_view path) {
  const fs::path p{std::string(path)};
  // "/a/b" is checked through "/a". "/" and a bare name such as "b" have no usable parent and are
  // checked as they are.
  const bool has_parent = p.has_relative_path() && p.has_parent_path();
  QM_TRY(check_allowed_path(roots, has_parent ? p.parent_path().native() : p.native()));
  // Converts the path as passed, since a resolved one would describe a final link's target.
  QM_ASSIGN_OR_RETURN(std::string c, path_to_cstring(p, path));
  FileMetadata meta;
  if (const int err = stat_file(c.c_str(), /*follow=*/false, meta)) return io_core_error(path, err);
  return meta;
}

Status guarded_create_dir_all(const AllowedRoots& roots, std::string_view path) {
  QM_ASSIGN_OR_RETURN(std::string c, checked_cstring(roots, path));
  if (const int err = make_dirs(c)) return make_folder_error(path, err);
  return {};
}

Status guarded_remove_file(const AllowedRoots& roots, std::string_view path) {
  // The entry itself goes, so a link is removed and never its target.
  QM_ASSIGN_OR_RETURN(const fs::path entry, check_allowed_entry(roots, path));
  QM_ASSIGN_OR_RETURN(std::string c, path_to_cstring(entry, path));
  if (::unlink(c.c_str()) != 0) return io_core_error(path, errno);
  return {};
}

Status guarded_remove_dir_all(const AllowedRoots& roots, std::string_view path) {
  QM_ASSIGN_OR_RETURN(std::string c, checked_cstring(roots, path));
  struct stat st;
  // A missing folder is an error here, whereas remove_all would count it as nothing to remove and
  // succeed.
  if (::lstat(c.c_str(), &st) != 0) return io_core_error(path, errno);
  // remove_all would also delete a plain file, so anything but a folder is turned away first.
  if (!S_ISDIR(st.st_mode)) return io_core_error(path, ENOTDIR);
  // remove_all deletes links inside the folder without following them.
  std::error_code ec;
  // The error_code form reports failure without throwing; what was deleted before the failure
  // stays deleted.
  fs::remove_all(fs::path(c), ec);
  if (ec) return io_core_error(path, ec.value());
  return {};
}

Expected<UniqueFd> guarded_open(const AllowedRoots& roots, std::string_view path) {
  QM_ASSIGN_OR_RETURN(std::string c, checked_cstring(roots, path));
  UniqueFd fd(::open(c.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return io_core_error(path, errno);
  return fd;
}

Expected<UniqueFd> guarded_create_file(const AllowedRoots& roots, std::string_view path) {
  QM_ASSIGN_OR_RETURN(std::string c, checked_cstring(roots, path));
  UniqueFd fd(::open(c.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return io_core_error(path, errno);
  return fd;
}

MoveResult MoveResult::system_error(int errnum) {
  return system_error(errnum, std::strerror(errnum));
}

MoveResult MoveResult::system_error(int errnum, std::string text) {
  MoveResult r;
  r.kind = Kind::kSystemError;
  r.errnum = errnum;
  r.text = std::move(text);
  return r;
}

MoveResult MoveResult::check_failed(CoreError error) {
  MoveResult r;
  r.kind = Kind::kCheckFailed;
  r.check_error = std::move(error);
  return r;
}

// Meant for a failed result: kDone would still yield an "io" error, with empty text after the
// path. A system error on "/a/b.txt" is first offered to disk_error with the folder "/a", and the
// general message is used only when that gives nothing.
CoreError MoveResult::to_core_error(std::string_view path) const {
  if (kind == Kind::kCheckFailed) return check_error;
  if (kind == Kind::kSystemError) {
    if (auto e = disk_error(fs::path(std::string(path)).parent_path().native(), errnum))
      return std::move(*e);
  }
  return core_error(ErrorCode::io, std::string(path) + ": " + text);
}

MoveResult rename_exclusive(const AllowedRoots& roots, std::string_view from, std::string_view to) {
  auto src = check_allowed_entry(roots, from);
  if (!src.ok()) return MoveResult::check_failed(std::move(src).error());
  auto dst = check_allowed_path(roots, to);
  if (!dst.ok()) return MoveResult::check_failed(std::move(dst).error());
  auto s = path_to_cstring(*src, from);
  // Reported as EINVAL, so it matches neither EEXIST nor EXDEV; move_file returns it at once and
  // can use both paths afterwards without converting them again.
  if (!s.ok()) return MoveResult::system_error(EINVAL, s.error().message);
  auto d = path_to_cstring(*dst, to);
  if (!d.ok()) return MoveResult::system_error(EINVAL, d.error().message);
  if (const int err = rename_noreplace(s->c_str(), d->c_str())) return MoveResult::system_error(err);
  return MoveResult::done();
}

}  // namespace qm
