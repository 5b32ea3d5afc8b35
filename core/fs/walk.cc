/*
 * Lists one checked folder in a stable order and classifies folders by file system and by name.
 * The listing opens the resolved path once and reads entries through that descriptor, asking for a
 * type separately only when the directory stream gives none. The two tests stand alone:
 * walk_allowed_dir applies neither, so a caller combines them as it needs.
 */
#include "fs/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "fs/guarded_calls.h"
#include "base/lossy_utf8.h"

namespace qm {

namespace {

// Entries must be lower case, because is_package_name lowers only the name it is given. The array
// size has to follow the list: a spare slot would be an empty string.
constexpr std::array<std::string_view, 32> kPackageExtensions{
    "app",         "bundle",      "framework",     "plugin",     "kext",      "appex",
    "xpc",         "photoslibrary", "musiclibrary", "tvlibrary", "imovielibrary", "fcpbundle",
    "logicx",      "band",        "key",           "pages",      "numbers",   "rtfd",
    "xcodeproj",   "xcworkspace", "xcassets",      "playground", "lproj",     "sparsebundle",
    "pkg",         "mpkg",        "workflow",      "photobooth", "aplibrary", "lrdata",
    "lrlibrary",   "dsym",
};

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

bool on_kernel_file_system(const std::string& folder) {
  struct statfs fs {};
  if (::statfs(folder.c_str(), &fs) != 0) return false;
  // Compared as unsigned because some magic numbers have bit 31 set and would look negative in a
  // signed 32-bit field.
  switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case PSTOREFS_MAGIC:
    case BPF_FS_MAGIC:
    case 0x62656570UL:  // configfs
    case EFIVARFS_MAGIC:
      return true;
    default:
      return false;
  }
}

bool is_package_name(std::string_view name) {
  const auto dot = name.rfind('.');
  // Only the last dot counts: "Foo.APP" gives "APP", lowered to "app", while "a.app.txt" is judged
  // by "txt". A name ending in a dot has no extension.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return false;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return std::find(kPackageExtensions.begin(), kPackageExtensions.end(), ext) !=
         kPackageExtensions.end();
}

Expected<std::vector<WalkEntry>> walk_allowed_dir(const AllowedRoots& roots,
                                                  std::string_view folder) {
  QM_ASSIGN_OR_RETURN(const std::filesystem::path resolved, check_allowed_path(roots, folder));
  QM_ASSIGN_OR_RETURN(const std::string c_path, path_to_cstring(resolved, folder));
  const int fd = open(c_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return io_core_error(folder, errno);
  // On success the stream owns the descriptor and closedir closes it. On failure it is still ours
  // to close, with errno saved first because close may change it.
  std::unique_ptr<DIR, DirCloser> dir(fdopendir(fd));
  if (!dir) {
    const int err = errno;
    close(fd);
    return io_core_error(folder, err);
  }

  std::vector<WalkEntry> entries;
  while (true) {
    errno = 0;
    const dirent* ent = readdir(dir.get());
    if (!ent) break;  // the end, or a read error: what was read stands
    const std::string_view raw(ent->d_name);
    if (raw == "." || raw == "..") continue;
    unsigned char type = ent->d_type;
    // Some file systems do not fill in the type. The lookup is relative to the open folder and
    // does not follow links, so a link is still listed as one.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      // An entry that vanished since it was read is left out.
      if (fstatat(dirfd(dir.get()), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG
                                          : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
    }
    WalkEntry entry;
    // The path keeps the raw bytes while the name may hold replacement characters, so open an
    // entry by its path and use the name for display and sorting.
    entry.path = resolved / std::string(raw);
    entry.name = lossy_utf8(raw);
    // A fifo, socket or device leaves all three flags false but is still listed.
    entry.is_dir = type == DT_DIR;
    entry.is_file = type == DT_REG;
    entry.is_symlink = type == DT_LNK;
    entries.push_back(std::move(entry));
  }
  // Byte order puts "B" before "a". Names that become the same text after replacement have no
  // fixed order between them.
  std::sort(entries.begin(), entries.end(),
            [](const WalkEntry& a, const WalkEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace qm
