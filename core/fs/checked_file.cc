#include "fs/checked_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "fs/done_marker_attr.h"
#include "fs/guarded_calls.h"
#include "platform/xattr.h"

namespace qm {

namespace {

// The error a guarded call would give for `path` after a failed system call: the check's
// refusal, the NUL-byte error, or "io" with `err`.
CoreError guarded_error(const AllowedRoots& roots, std::string_view path, int err) {
  auto canonical = check_allowed_path(roots, path);
  if (!canonical.ok()) return std::move(canonical).error();
  auto c = path_to_cstring(*canonical, path);
  if (!c.ok()) return std::move(c).error();
  return io_core_error(path, err);
}

// The path the kernel resolved for `fd`, from its /proc entry; false when /proc cannot tell.
bool descriptor_path(const char* proc_link, std::string& out) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(proc_link, buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf || buf[0] != '/') return false;
  out.assign(buf, static_cast<std::size_t>(n));
  return true;
}

CoreError changed_error(std::string_view path) {
  return core_error(ErrorCode::io, std::string(path) + " changed since it was added");
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Expected<CheckedFolder> CheckedFolder::open(const AllowedRoots& roots, std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
    return guarded_error(roots, path, EINVAL);
  CheckedFolder f;
  f.path_ = std::string(path);
  f.fd_.reset(::open(f.path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!f.fd_) return guarded_error(roots, path, errno);
  char proc_link[48];
  std::snprintf(proc_link, sizeof proc_link, "/proc/self/fd/%d", f.fd_.get());
  std::string canonical;
  if (!descriptor_path(proc_link, canonical)) return io_core_error(path, ENOENT);
  if (!within_allowed_roots(roots, canonical)) return outside_roots_error(path);
  return f;
}

std::optional<CheckedFile> CheckedFile::open_in(const CheckedFolder& folder, std::string_view name,
                                                std::string_view path) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return std::nullopt;
  const std::string entry(name);
  // Never through a link, and non-blocking should a fifo stand there; anything but a regular
  // file is closed unread.
  UniqueFd fd(::openat(folder.fd(), entry.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  CheckedFile f;
  if (stat_fd(fd.get(), f.meta_) != 0 || f.meta_.type != FileType::kRegular) return std::nullopt;
  f.path_ = std::string(path);
  f.identity_ = FileIdentity{false,         f.meta_.device, f.meta_.inode, f.meta_.device,
                             f.meta_.inode, f.meta_.size,   f.meta_.modified};
  f.read_fd_ = std::move(fd);
  return f;
}

Expected<CheckedFile> CheckedFile::open(const AllowedRoots& roots, std::string_view path) {
  return open_impl(roots, path, nullptr);
}

Expected<CheckedFile> CheckedFile::open_as_seen(const AllowedRoots& roots, std::string_view path,
                                                const FileIdentity& seen) {
  return open_impl(roots, path, &seen);
}

Expected<CheckedFile> CheckedFile::open_impl(const AllowedRoots& roots, std::string_view path,
                                             const FileIdentity* seen) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
    return guarded_error(roots, path, EINVAL);
  CheckedFile f;
  f.path_ = std::string(path);

  // O_PATH opens nothing: no read, no side effect of opening a device or a pipe, before the
  // check. The path's own entry first (the link itself when it is one), then, for a link, the
  // file it leads to, as stat would.
  UniqueFd entry(::open(f.path_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!entry) return guarded_error(roots, path, errno);
  FileStat entry_meta;
  if (const int err = stat_fd(entry.get(), entry_meta)) return io_core_error(path, err);
  const bool is_link = entry_meta.type == FileType::kSymlink;
  UniqueFd located;
  if (is_link) {
    located.reset(::open(f.path_.c_str(), O_PATH | O_CLOEXEC));
    if (!located) return guarded_error(roots, path, errno);
  } else {
    located = std::move(entry);
  }
  char proc_link[48];
  std::snprintf(proc_link, sizeof proc_link, "/proc/self/fd/%d", located.get());

  std::string canonical;
  const bool have_proc = descriptor_path(proc_link, canonical);
  struct stat opened {};
  if (have_proc) {
    if (!within_allowed_roots(roots, canonical)) return outside_roots_error(path);
  } else {
    // Without /proc: the slow check, then the checked name must still be the opened file.
    QM_ASSIGN_OR_RETURN(const fs::path checked, check_allowed_path(roots, path));
    struct stat named {};
    if (::fstat(located.get(), &opened) != 0) return io_core_error(path, errno);
    if (::stat(checked.c_str(), &named) != 0 || !same_file(opened, named))
      return outside_roots_error(path);
    canonical = checked.native();
  }

  if (!is_link) {
    f.meta_ = entry_meta;
  } else if (const int err = stat_fd(located.get(), f.meta_)) {
    return io_core_error(path, err);
  }
  f.identity_ = FileIdentity{is_link,       entry_meta.device, entry_meta.inode, f.meta_.device,
                             f.meta_.inode, f.meta_.size,      f.meta_.modified};
  if (seen && (f.meta_.type != FileType::kRegular || f.identity_ != *seen))
    return changed_error(path);
  if (f.meta_.type != FileType::kRegular) {
    f.read_error_ = f.meta_.type == FileType::kDirectory ? EISDIR : EINVAL;
    return f;
  }
  // Non-blocking: should a fifo or device stand there after all, the open never waits.
  if (have_proc) {
    // The descriptor's own /proc entry reaches the same file whatever the name now points at.
    f.read_fd_.reset(::open(proc_link, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!f.read_fd_) f.read_error_ = errno;
  } else {
    // The canonical name holds no link; one put there since is refused, another file is not
    // used.
    UniqueFd fd(::open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat reopened {};
    if (!fd) {
      f.read_error_ = errno;
    } else if (::fstat(fd.get(), &reopened) != 0 || !same_file(opened, reopened)) {
      f.read_error_ = ESTALE;
    } else {
      f.read_fd_ = std::move(fd);
    }
  }
  if (seen) {
    // What the job reads must be that regular file, read through this descriptor.
    struct stat held {};
    if (!f.read_fd_) return io_core_error(path, f.read_error_);
    if (::fstat(f.read_fd_.get(), &held) != 0 || !S_ISREG(held.st_mode) ||
        static_cast<std::uint64_t>(held.st_ino) != seen->inode)
      return changed_error(path);
  }
  return f;
}

Expected<std::string> CheckedFile::read_head(std::size_t limit) const {
  if (!read_fd_) return io_core_error(path_, read_error_);
  // Sized by the metadata (one byte more to see the end); grows when the file grew since.
  std::string buf;
  buf.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, meta_.size + 1)));
  std::size_t held = 0;
  while (held < limit) {
    if (held == buf.size()) buf.resize(std::min(limit, std::max<std::size_t>(buf.size() * 2, 4096)));
    const ssize_t r = ::pread(read_fd_.get(), buf.data() + held, buf.size() - held,
                              static_cast<off_t>(held));
    if (r < 0) {
      if (errno == EINTR) continue;
      return io_core_error(path_, errno);
    }
    if (r == 0) break;
    held += static_cast<std::size_t>(r);
    // A regular file reads short only at its end.
    if (held < buf.size()) break;
  }
  buf.resize(held);
  return buf;
}

bool CheckedFile::read_exact_at(std::uint64_t offset, char* buf, std::size_t len) const {
  if (!read_fd_) return false;
  std::size_t done = 0;
  while (done < len) {
    const std::uint64_t pos = offset + done;
    if (pos > static_cast<std::uint64_t>(INT64_MAX)) return false;
    const ssize_t r = ::pread(read_fd_.get(), buf + done, len - done, static_cast<off_t>(pos));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

Expected<std::optional<std::string>> CheckedFile::xattr(const char* name) const {
  if (!read_fd_) return io_core_error(path_, read_error_);
  return xattr_result(get_xattr_fd(read_fd_.get(), name), path_);
}

XattrValue CheckedFile::xattr_value(const char* name) const {
  if (!read_fd_) return XattrValue{XattrValue::State::kFailed, {}, read_error_};
  return get_xattr_fd(read_fd_.get(), name);
}

}  // namespace qm
