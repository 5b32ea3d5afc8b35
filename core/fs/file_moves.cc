#include "fs/file_moves.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/disk_error.h"
#include "fs/atomic_write.h"
#include "base/test_seams.h"
#include "platform/exclusive_rename.h"
#include "platform/file_stat.h"
#include "platform/sync.h"
#include "platform/unique_fd.h"
#include "base/file_name_fit.h"
#include "base/lossy_utf8.h"
#include "base/same_path.h"
#include "base/unique_suffix.h"

namespace qm {

namespace {

// Copies `src` into the new file `dst` and gives it the source's permission bits and
// modification time, flushed. 0 or errno; `created` tells whether `dst` is this call's file,
// which the caller removes on failure.
int copy_into(const char* src, const char* dst, const FileStat& st, bool& created) {
  created = false;
  UniqueFd in(::open(src, O_RDONLY | O_CLOEXEC));
  if (!in) return errno;
  // Created with the source's bits (the umask may narrow them; fchmod below restores them), so
  // the copy is never more widely readable than the original, not even while it is written.
  UniqueFd out(
      ::open(dst, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.permissions & 0777));
  if (!out) return errno;
  created = true;
  bool first_block = true;
  if (const int err = copy_to_end(in.get(), out.get(), [&] {
        if (std::exchange(first_block, false)) crash_point("mid-copy");
      }))
    return err;
  if (::fchmod(out.get(), st.permissions & 0777) != 0) return errno;
  set_modification_time(out.get(), st.modified);  // a date that cannot be set is skipped
  if (const int err = full_sync(out.get())) return err;
  return out.close();
}

// The copy's hidden temporary name beside the destination.
fs::path copy_temp_path(const fs::path& dst) {
  return dst.parent_path() / fit_file_name(".", lossy_utf8(dst.filename().native()),
                                           ".quillmark-" + unique_suffix() + ".tmp");
}

// Copies across file systems: into a temporary beside the destination, then a rename that never
// replaces. A failure to record the temporary comes back as the recorder's error.
MoveResult copy_then_rename(const std::string& s, const std::string& d, const FileStat& st,
                            TempRecorder* temps) {
  const fs::path tmp = copy_temp_path(fs::path(d));
  if (temps) {
    if (Status rec = temps->record(tmp); !rec.ok()) return MoveResult::check_failed(rec.error());
  }
  bool created = false;
  int err = copy_into(s.c_str(), tmp.c_str(), st, created);
  if (!err) err = rename_noreplace(tmp.c_str(), d.c_str());
  if (err && created) ::unlink(tmp.c_str());
  if (temps) temps->forget(tmp);
  if (err) return MoveResult::system_error(err);
  (void)sync_directory(fs::path(d).parent_path().c_str());
  return MoveResult::done();
}

}  // namespace

Status write_file_atomic(const AllowedRoots& roots, std::string_view path, std::string_view bytes) {
  QM_ASSIGN_OR_RETURN(fs::path canonical, check_allowed_path(roots, path));
  QM_TRY(path_to_cstring(canonical, path));  // a NUL byte is the path's "io" error
  if (const int err = replace_file_atomic(canonical, bytes)) return write_core_error(path, err);
  return {};
}

MoveResult move_file(const AllowedRoots& roots, std::string_view from, std::string_view to,
                     TempRecorder* temps) {
  MoveResult first = rename_exclusive(roots, from, to);
  if (!first.is_errno(EXDEV)) return first;

  auto src = check_allowed_entry(roots, from);
  if (!src.ok()) return MoveResult::check_failed(std::move(src).error());
  auto dst = check_allowed_path(roots, to);
  if (!dst.ok()) return MoveResult::check_failed(std::move(dst).error());
  // Both converted before; rename_exclusive would have reported a NUL byte.
  const std::string& s = src->native();
  const std::string& d = dst->native();

  FileStat st;
  if (const int err = stat_file(s.c_str(), /*follow=*/true, st)) return MoveResult::system_error(err);
  if (MoveResult copied = copy_then_rename(s, d, st, temps); !copied.ok()) return copied;
  if (::unlink(s.c_str()) != 0) return MoveResult::system_error(errno);
  return MoveResult::done();
}

Status copy_file_dates(const AllowedRoots& roots, std::string_view path,
                       std::optional<FileTime> modified, std::optional<FileTime> /*created*/) {
  QM_ASSIGN_OR_RETURN(fs::path canonical, check_allowed_path(roots, path));
  QM_ASSIGN_OR_RETURN(std::string c, path_to_cstring(canonical, path));
  UniqueFd fd(::open(c.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return io_core_error(path, errno);
  if (modified) {
    if (const int err = set_modification_time(fd.get(), *modified)) return io_core_error(path, err);
  }
  return {};
}

void sync_folder(const AllowedRoots& roots, std::string_view folder) {
  auto canonical = check_allowed_path(roots, folder);
  if (!canonical.ok()) return;
  auto c = path_to_cstring(*canonical);
  if (!c.ok()) return;
  (void)sync_directory(c->c_str());
}

bool name_taken(const TakenContext& context, const fs::path& candidate) {
  if (same_path(candidate, context.reserved)) return true;
  // Linux paths are case-sensitive: the tried texts are compared exactly.
  const std::string text = path_text(candidate);
  if (std::find(context.tried.begin(), context.tried.end(), text) != context.tried.end())
    return true;
  if (!context.roots) return true;
  auto exists = guarded_lstat(*context.roots, candidate.native());
  return !exists.ok() || *exists;
}

}  // namespace qm
