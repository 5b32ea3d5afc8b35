/*
 * Fills a FileStat from one statx call, which unlike stat can also report a birth time. stat_file
 * and stat_fd differ only in how they name the file to do_statx. When the call fails, errno is
 * returned and `out` is left as it was.
 */
#include "platform/file_stat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

namespace qm {

namespace {

constexpr unsigned kWanted = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_BTIME |
                          STATX_INO;

int do_statx(int dirfd, const char* path, int flags, FileStat& out) {
  struct statx sx {};
  if (::statx(dirfd, path, flags, kWanted, &sx) != 0) return errno;
  switch (sx.stx_mode & S_IFMT) {
    case S_IFREG: out.type = FileType::kRegular; break;
    case S_IFDIR: out.type = FileType::kDirectory; break;
    case S_IFLNK: out.type = FileType::kSymlink; break;
    default: out.type = FileType::kOther; break;
  }
  out.size = sx.stx_size;
  out.permissions = sx.stx_mode & 07777;
  out.modified = FileTime{sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
  out.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  out.inode = sx.stx_ino;
  // `out` may still hold an earlier file's date.
  out.created.reset();
  // The mask tells which fields were really filled; without this test a missing birth time would
  // read as 1970.
  if (sx.stx_mask & STATX_BTIME) out.created = FileTime{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
  return 0;
}

}  // namespace

int stat_file(const char* path, bool follow, FileStat& out) {
  return do_statx(AT_FDCWD, path, follow ? 0 : AT_SYMLINK_NOFOLLOW, out);
}

// With AT_EMPTY_PATH the empty path stands for the descriptor itself.
int stat_fd(int fd, FileStat& out) { return do_statx(fd, "", AT_EMPTY_PATH, out); }

}  // namespace qm
