/*
 * Replaces an install folder with the tree from an update archive, in three steps that the caller
 * runs in order. check_dedicated_install_folder comes first, because the old folder is later
 * deleted whole and must hold nothing that its manifest does not list. unpack_update then fills a
 * new folder inside `parent`, testing each entry before it is written and the links again once the
 * tree is complete. swap_install_folder exchanges the two folders and deletes the old one.
 * `parent` should be the install folder's own parent, since the exchange works only within one
 * file system.
 */
#include "updater/install_swap.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "lib/config.h"
#include "lib/install_folder.h"

namespace qm::app {

namespace fs = std::filesystem;

namespace {

CoreError bad(std::string message) { return core_error(ErrorCode::io, std::move(message)); }

// Empty parts are dropped, so "a//b/" gives "a" and "b". The views point into the caller's string
// and are valid only as long as it is.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty()) out.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// A relative path without "." or ".." parts, "./" prefixes taken off; empty when refused.
std::string clean_relative(std::string_view path) {
  if (path.empty() || path.front() == '/') return {};
  std::string out;
  for (std::string_view part : components(path)) {
    if (part == ".") continue;
    // Refused wherever it stands, even in "a/../b", which would not leave the folder.
    if (part == "..") return {};
    if (!out.empty()) out += '/';
    out += part;
  }
  // "./a//b/" comes out as "a/b". A path of nothing but "." parts also ends up empty, so a caller
  // that accepts the top folder has to ask is_top_folder.
  return out;
}

// "." or "./" (any number of them): the archive's top folder.
bool is_top_folder(std::string_view name) {
  // Without this test "" and "/" would pass, as neither has a part that differs from ".".
  if (name.empty() || name.front() == '/') return false;
  for (std::string_view part : components(name))
    if (part != ".") return false;
  return true;
}

// Whether a link at `link_path` (clean, relative) to `target` resolves inside the tree.
bool link_stays_inside(const std::string& link_path, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  auto parts = components(link_path);
  // A relative target starts from the folder that holds the link. A clean path has at least one
  // part, so there is one to take off.
  parts.pop_back();  // the link's own name
  std::vector<std::string_view> at(parts.begin(), parts.end());
  for (std::string_view part : components(target)) {
    if (part == ".") continue;
    // For the link "a/b", the target "../c" goes from "a" up to the top and then to "c", which is
    // inside; "../../c" steps up once more with nothing left and is refused.
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
    } else {
      at.push_back(part);
    }
  }
  return true;
}

// Whether two paths name the same existing file once resolved: device and inode.
bool same_folder(const std::string& a, const std::string& b) {
  // stat follows links, so a link to a folder counts as that folder. A path that does not exist
  // matches nothing.
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// lstat does not follow links, so a link to a regular file answers false.
bool is_regular_file(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The manifest's paths and every folder above them.
struct ManifestPaths {
  std::set<std::string> files;
  std::set<std::string> folders;
};

Expected<ManifestPaths> read_manifest(const std::string& folder) {
  const std::string path = folder + "/" + std::string(kInstallManifest);
  std::ifstream in(path, std::ios::binary);
  if (!in) return bad(folder + " has no install manifest; only a dedicated install folder can be updated");
  ManifestPaths out;
  std::string line;
  while (std::getline(in, line)) {
    // A manifest with CRLF line ends gives the same paths as one with LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::string clean = clean_relative(line);
    // One bad line refuses the whole manifest, rather than leaving a path out of the comparison.
    if (clean.empty()) return bad("the install manifest of " + folder + " names a path outside it");
    out.files.insert(clean);
    // "share/quillmark/x" adds "share" and "share/quillmark". The file's own path goes into
    // `files` alone.
    for (size_t at = clean.find('/'); at != std::string::npos; at = clean.find('/', at + 1))
      out.folders.insert(clean.substr(0, at));
  }
  return out;
}

// Copies one entry's data; counts the bytes against the limit.
int copy_data(archive* in, archive* out, uint64_t& total, uint64_t max_total) {
  const void* buf;
  size_t size;
  la_int64_t offset;
  while (true) {
    int r = archive_read_data_block(in, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return ARCHIVE_OK;
    if (r != ARCHIVE_OK) return r;
    // Counted before the write, so the block that crosses the limit does not reach the disk. The
    // caller sees from `total` that the limit was the cause.
    total += size;
    if (total > max_total) return ARCHIVE_FATAL;
    if (archive_write_data_block(out, buf, size, offset) != ARCHIVE_OK) return ARCHIVE_FATAL;
  }
}

// Runs on a thread of its own whose working folder is private to it (unshare(CLONE_FS)), so
// the entries unpack relative to `dest` without touching the process's working folder.
Status unpack_into(int archive_fd, const std::string& dest, const UnpackLimits& limits) {
  // This makes the umask private to the thread as well, so it has to come before both the fchdir
  // and the umask call below.
  if (::unshare(CLONE_FS) != 0)
    return bad(std::string("the update cannot be unpacked: ") + std::strerror(errno));
  int dfd = ::open(dest.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0 || ::fchdir(dfd) != 0) {
    if (dfd >= 0) ::close(dfd);
    return bad("the update cannot be unpacked: " + dest + ": " + std::strerror(errno));
  }
  ::close(dfd);
  ::umask(022);

  std::unique_ptr<archive, decltype(&archive_read_free)> in(archive_read_new(), archive_read_free);
  std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_disk_new(),
                                                             archive_write_free);
  if (!in || !out) return bad("the update cannot be unpacked: out of memory");
  // Only gzip and tar are enabled; an archive in another format ends in an error.
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // libarchive applies its own tests on top of the ones below. Absolute paths are refused, so
  // entries can't be given as `dest` plus a name, hence the change of working folder. Neither
  // owner nor full permission restoring is asked for, so files belong to the running user and the
  // umask applies.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS |
                                                ARCHIVE_EXTRACT_TIME);
  // The descriptor may stand anywhere after the caller's own reading, so it is rewound first.
  if (::lseek(archive_fd, 0, SEEK_SET) != 0 ||
      archive_read_open_fd(in.get(), archive_fd, 64 * 1024) != ARCHIVE_OK)
    return bad(std::string("the update archive cannot be read: ") +
               (archive_error_string(in.get()) ? archive_error_string(in.get()) : std::strerror(errno)));

  uint64_t total = 0, entries = 0;
  std::set<std::string> files;  // regular files unpacked so far: the only hard link targets
  archive_entry* entry;
  while (true) {
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK)
      return bad(std::string("the update archive is damaged: ") + archive_error_string(in.get()));
    // Every header counts, entries for the top folder included.
    if (++entries > limits.max_entries) return bad("the update archive holds too many entries");
    const char* raw = archive_entry_pathname(entry);
    // A missing name becomes "", which both clean_relative and is_top_folder turn down.
    const std::string name = raw ? raw : "";
    std::string clean = clean_relative(name);
    if (clean.empty()) {
      // "." and "./" name the top folder itself; anything else is refused.
      if (is_top_folder(name)) continue;
      return bad("the update archive holds an entry outside its folder: " + name);
    }
    const mode_t type = archive_entry_filetype(entry);
    // Tested before the file types, because a tar hard link may carry no type and would be refused
    // below.
    if (const char* hard = archive_entry_hardlink(entry)) {
      // A target named through a linked folder could lie anywhere; one of the files already
      // unpacked cannot.
      std::string target = clean_relative(hard);
      if (target.empty() || !files.contains(target))
        return bad("the update archive holds a link leading out: " + name);
      // The cleaned form is the name under which the target was unpacked.
      archive_entry_set_hardlink(entry, target.c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(clean, target))
        return bad("the update archive holds a link leading out: " + name);
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return bad("the update archive holds an entry that is not a file, folder or link: " + name);
    }
    if (type == AE_IFREG) {
      // The announced size is tested before anything is written: with a limit of 100 and 70
      // unpacked, 31 is refused. The min keeps the unsigned subtraction from wrapping. copy_data
      // still counts the real bytes.
      const la_int64_t size = archive_entry_size(entry);
      if (size < 0 || static_cast<uint64_t>(size) > limits.max_total_bytes - std::min(total, limits.max_total_bytes))
        return bad("the update archive is larger than allowed");
    }
    mode_t perm = archive_entry_perm(entry) & 0777;
    // The owner must be able to create entries in the folder and delete them later, so 0555
    // becomes 0755.
    if (type == AE_IFDIR) perm |= 0700;
    archive_entry_set_perm(entry, perm);
    archive_entry_set_pathname(entry, clean.c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return bad("the update cannot be unpacked: " + clean + ": " +
                 archive_error_string(out.get()));
    if (archive_entry_size(entry) > 0 &&
        copy_data(in.get(), out.get(), total, limits.max_total_bytes) != ARCHIVE_OK) {
      // copy_data answers ARCHIVE_FATAL both for the limit and for a failed write; `total` tells
      // them apart.
      if (total > limits.max_total_bytes) return bad("the update archive is larger than allowed");
      const char* why = archive_error_string(out.get());
      if (!why) why = archive_error_string(in.get());
      return bad("the update cannot be unpacked: " + clean + ": " + (why ? why : "write failed"));
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return bad("the update cannot be unpacked: " + clean + ": " +
                 archive_error_string(out.get()));
    // Names made by hard links are not added, so a later hard link has to name the original file.
    if (type == AE_IFREG && !archive_entry_hardlink(entry)) files.insert(clean);
  }
  // libarchive puts off some folder times and permissions until the close, so an error can still
  // appear here.
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    return bad(std::string("the update cannot be unpacked: ") + archive_error_string(out.get()));
  return {};
}

// Each link of the unpacked tree, resolved through the links before it, must land inside it: a
// chain of links can leave a tree that no single link's text leaves.
Status links_stay_inside(const std::string& dest) {
  std::error_code ec;
  // Resolved first, so that a link in the path to `dest` itself does not make every target look as
  // if it lay outside.
  const fs::path root = fs::canonical(dest, ec);
  if (ec) return bad("the update cannot be unpacked: " + dest + ": " + ec.message());
  // The iterator does not walk into linked folders; each link is examined as an entry.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    const fs::path target = it->path().parent_path() / fs::read_symlink(it->path(), ec);
    // Example: "d" points to "." and "e" to "d/..". The text of "e" stays at the top, but "d" is
    // the root itself, so "e" resolves to the root's parent and gives "..". weakly_canonical also
    // accepts a target that does not exist.
    const fs::path real = ec ? fs::path() : fs::weakly_canonical(target, ec);
    const fs::path rel = real.lexically_relative(root);
    if (ec || rel.empty() || *rel.begin() == "..")
      return bad("the update archive holds a link leading out: " +
                 it->path().lexically_relative(root).string());
  }
  if (ec) return bad("the update cannot be unpacked: " + dest + ": " + ec.message());
  return {};
}

}  // namespace

// "/opt/app" gives "/opt", "/opt" gives "/", and "app" gives ".". A trailing slash counts as a
// separator, so "/opt/app/" gives "/opt/app".
std::string parent_folder(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The tests of the path come before the walk, so a shared prefix is refused without reading its
// tree.
Status check_dedicated_install_folder(const std::string& folder) {
  const std::string refused = "only a dedicated install folder can be updated: ";
  if (folder.empty() || folder.front() != '/' || same_folder(folder, "/"))
    return bad(refused + "not running from an install folder");
  // Shared prefixes are never replaced whole, whatever they hold at the moment. They are
  // compared by identity, so no spelling of a path ("/h/", "/h/.", "//h", a link) slips by.
  std::vector<std::string> shared = {"/usr", "/usr/local", "/opt"};
  // A relative HOME would be resolved against the working folder, so it is ignored like an unset
  // one.
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    shared.push_back(home);
    shared.push_back(std::string(home) + "/.local");
  }
  for (const std::string& p : shared)
    if (same_folder(folder, p)) return bad(refused + folder + " is a shared prefix");
  // The comparison is between strings, so `folder` must be spelled just as install_folder_of
  // spells it.
  if (install_folder_of(folder + "/bin/quillmark") != folder)
    return bad(refused + folder + " is not an install folder");
  QM_ASSIGN_OR_RETURN(ManifestPaths listed, read_manifest(folder));
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  if (ec) return bad(refused + folder + ": " + ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return bad(refused + folder + ": " + ec.message());
    const std::string rel = it->path().lexically_relative(folder).string();
    // The link itself is judged, not its target, so a link to a folder must be listed among the
    // files.
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return bad(refused + folder + ": " + ec.message());
    // Stays false for sockets, pipes and devices, and for a folder that no listed path lies in.
    // Only extra entries are looked for; a listed file that is absent is not reported.
    bool ok = false;
    if (fs::is_directory(st)) ok = listed.folders.contains(rel);
    else if (fs::is_regular_file(st) || fs::is_symlink(st)) ok = listed.files.contains(rel);
    if (!ok)
      return bad(refused + folder + " also holds " + rel + ", which is not part of the application");
  }
  // The parent takes the new folder and the rename; the folder itself must be writable for its
  // content to be deleted afterwards.
  if (::access(folder.c_str(), W_OK) != 0 ||
      ::access(parent_folder(folder).c_str(), W_OK) != 0)
    return bad(refused + folder + " or its parent is not writable");
  return {};
}

Expected<std::string> unpack_update(int archive_fd, const std::string& parent,
                                    const UnpackLimits& limits) {
  // mkdtemp replaces the X's in place, so `dest` holds the real name afterwards.
  std::string dest = parent + "/.quillmark-new-XXXXXX";
  if (!::mkdtemp(dest.data()))
    return bad("the update cannot be unpacked beside the install folder: " + parent + ": " +
               std::strerror(errno));
  Status done;
  try {
    // The worker writes `done` and it is read only after the join, so no lock is needed. Its
    // private working folder ends with the thread.
    std::thread worker([&] { done = unpack_into(archive_fd, dest, limits); });
    worker.join();
  } catch (const std::system_error& e) {
    // Reached when the thread cannot be started; the new folder is then removed below like after
    // any other failure.
    done = bad(std::string("the update cannot be unpacked: ") + e.what());
  }
  if (done.ok()) done = links_stay_inside(dest);
  if (done.ok()) {
    // The manifest is required because check_dedicated_install_folder reads it before the next
    // update.
    const bool complete = is_regular_file(dest + "/bin/quillmark") &&
                          is_regular_file(dest + "/share/applications/" + std::string(kAppId) +
                                          ".desktop") &&
                          is_regular_file(dest + "/" + std::string(kInstallManifest));
    // mkdtemp creates the folder with mode 0700, which would shut other users out of the installed
    // program.
    if (!complete) done = bad("the update archive does not hold an install folder");
    else if (::chmod(dest.c_str(), 0755) != 0)
      done = bad("the update cannot be unpacked: " + dest + ": " + std::strerror(errno));
  }
  // Failures since mkdtemp meet here. An error while removing is ignored, so the caller gets the
  // first cause.
  if (!done.ok()) {
    std::error_code ec;
    fs::remove_all(dest, ec);
    return done.error();
  }
  return dest;
}

Status swap_install_folder(const std::string& folder, const std::string& fresh) {
  // The exchange is atomic, so `folder` exists at every moment. Both paths must exist; when it
  // fails both stay as they were, and `fresh` is left to the caller.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) != 0)
    return bad("the new version cannot replace " + folder + ": " + std::strerror(errno));
  std::error_code ec;
  fs::remove_all(fresh, ec);  // the old tree; what is left of it harms nothing
  return {};
}

}  // namespace qm::app
