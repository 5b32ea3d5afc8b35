/*
 * Keeps a JSON record of the hidden temporary files and scratch folders this process has in use,
 * so that what a dead process left can be found and deleted. Recording, claiming, removing and
 * abandoning all work on one slot map under one mutex, and a change to the set of entries rewrites
 * the whole file from that map. A lock file is taken before the first write and goes when the last
 * entry goes. The claimed and abandoned flags live only in memory and settle whether a job or the
 * abandoning sweep gets a temporary. Deletion trusts no recorded path by itself: the name's shape,
 * the file type or the parent folder is checked first.
 */
#include "jobs/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/disk_error.h"
#include "base/json_record.h"
#include "fs/atomic_write.h"
#include "fs/guarded_calls.h"
#include "platform/file_stat.h"
#include "platform/lock_file.h"
#include "base/unique_suffix.h"

namespace qm {
namespace {

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Empty counts as false, so a name that stops right after its mark is refused.
bool all_alnum(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_ascii_alnum(c)) return false;
  return true;
}

// ".{name}.quillmark-{letters and digits}.tmp", as the worker and cross-device moves name hidden
// temporaries, with one more ".tmp" when a tool wrote through a temporary of its own beside it,
// or ".{name}.quillmark-restore-{letters and digits}", restore's output moved aside.
bool has_temp_output_shape(const std::string& name, bool tools_own = true) {
  // Five characters are the leading dot plus ".tmp"; with fewer, the size() - 5 below would wrap
  // around.
  if (name.size() < 5 || name.front() != '.') return false;
  // ".a.quillmark-12ab.tmp.tmp" loses its last four characters and is checked again with tools_own
  // false, so a third ".tmp" is refused: the suffix would then be "12ab.tmp", which has a dot.
  if (tools_own && name.ends_with(".tmp.tmp"))
    return has_temp_output_shape(name.substr(0, name.size() - 4), false);
  // 19 is the length of ".quillmark-restore-", and at > 0 demands something before the mark.
  if (const auto at = name.rfind(".quillmark-restore-");
      at != std::string::npos && at > 0 && all_alnum(std::string_view(name).substr(at + 19)))
    return true;
  if (!name.ends_with(".tmp")) return false;
  const std::string_view middle = std::string_view(name).substr(1, name.size() - 5);
  constexpr std::string_view kMark = ".quillmark-";
  // The last mark counts, since the item's own name may contain one:
  // "a.quillmark-b.quillmark-12ab" gives the suffix "12ab".
  const auto at = middle.rfind(kMark);
  if (at == std::string_view::npos) return false;
  const std::string_view suffix = middle.substr(at + kMark.size());
  if (suffix.empty()) return false;
  for (char c : suffix)
    if (!is_ascii_alnum(c)) return false;
  return true;
}

// Returns how many files went, 0 or 1. Only the parent is resolved and the name is appended as it
// stands, so the checks and the unlink apply to the entry itself.
std::size_t remove_temp_output(const fs::path& tmp) {
  // A relative path would depend on this process's working directory, not on that of the process
  // that recorded it.
  if (!tmp.is_absolute() || !tmp.has_filename()) return 0;
  const std::string name = tmp.filename().string();
  if (name == "." || name == ".." || !has_temp_output_shape(name)) return 0;
  const fs::path parent = tmp.has_relative_path() ? tmp.parent_path() : tmp.root_path();
  auto folder = resolve_path(parent.native());
  if (!folder.ok()) return 0;
  const fs::path target = *folder / name;
  auto c = path_to_cstring(target);
  if (!c.ok()) return 0;
  // The name's shape is the guard here, not the allowed folders: a dead process's outputs lie in
  // folders this process may never have been given. Links are never followed.
  FileStat st;
  if (stat_file(c->c_str(), /*follow=*/false, st) != 0 || st.type != FileType::kRegular) return 0;
  return ::unlink(c->c_str()) == 0 ? 1 : 0;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Returns 1 when the folder was removed, else 0. With a scratch_root, the folder must lie directly
// inside it: for root /c/s, /c/s/7-ab passes, while /c/s/7-ab/x has the parent /c/s/7-ab and is
// refused.
std::size_t remove_scratch(const AllowedRoots& roots, const fs::path& scratch,
                           const std::optional<fs::path>& scratch_root) {
  if (scratch_root) {
    if (!scratch.has_relative_path() || !scratch.has_parent_path()) return 0;
    auto root = resolve_path(scratch_root->native());
    auto parent = resolve_path(scratch.parent_path().native());
    if (!root.ok() || !parent.ok() || *root != *parent) return 0;
  }
  auto meta = guarded_lstat_entry(roots, scratch.native());
  if (!meta.ok() || meta->type != FileType::kDirectory) return 0;
  return guarded_remove_dir_all(roots, scratch.native()).ok() ? 1 : 0;
}

}  // namespace

Journal::Journal(fs::path file_path, SharedRoots roots)
    : file_path_(std::move(file_path)), roots_(std::move(roots)) {}

// Touches no disk; the first recorded entry creates the folder, the lock and the file. Process ids
// get reused, so the pid alone would not tell this journal from an earlier process's.
SharedJournal open_journal(const fs::path& data_folder, SharedRoots roots) {
  const std::string name =
      std::to_string(own_pid()) + "-" + unique_suffix() + unique_suffix() + ".json";
  return std::make_shared<Journal>(data_folder / "journal" / name, std::move(roots));
}

// "12-ab.json" becomes "12-ab.lock".
fs::path journal_lock_path(const fs::path& journal_path) {
  fs::path p = journal_path;
  return p.replace_extension("lock");
}

fs::path journal_rewrite_path(const fs::path& journal_path) {
  fs::path p = journal_path;
  return p.replace_extension("json.new");
}

// The slot starts unclaimed, so abandon_unclaimed may delete its files until claim is called.
Status Journal::record(const std::string& key, Entry entry) {
  return put(key, Slot{std::move(entry), false, false});
}

// Claimed from the start, so abandon_unclaimed passes over it.
Status Journal::record_claimed(const std::string& key, Entry entry) {
  return put(key, Slot{std::move(entry), true, false});
}

// Stores the slot and rewrites the file as one step under the mutex. When the write fails, the map
// goes back to what it held before, including an earlier slot under the same key.
Status Journal::put(const std::string& key, Slot slot) {
  std::lock_guard lock(mu_);
  std::optional<Slot> before;
  if (auto it = slots_.find(key); it != slots_.end()) before = it->second;
  slots_[key] = std::move(slot);
  Status written = write_locked();
  if (!written.ok()) {
    // The caller gives up on its temporary: an entry no file lists must not keep the journal,
    // and its lock, alive.
    if (before) {
      slots_[key] = *before;
    } else {
      slots_.erase(key);
    }
    // The failed write may already have taken the lock file; with no slots left, this call deletes
    // it. The caller still gets the first error.
    if (slots_.empty()) (void)write_locked();
  }
  return written;
}

// The key is the bare file name, so temporaries in use together need different names even across
// folders. There is no scratch folder, hence the empty path.
Status JournalTemps::record(const fs::path& tmp) {
  return journal_->record_claimed(tmp.filename().native(), {tmp, {}});
}

void JournalTemps::forget(const fs::path& tmp) { journal_->remove(tmp.filename().native()); }

// False only when the sweep got there first and the files may be gone. An unknown key gives true,
// as nothing was abandoned under it. Nothing is written, because the file holds no flags.
bool Journal::claim(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(key);
  if (it == slots_.end()) return true;
  if (it->second.abandoned) return false;
  it->second.claimed = true;
  return true;
}

void Journal::remove(const std::string& key) {
  std::lock_guard lock(mu_);
  if (slots_.erase(key) > 0) (void)write_locked();
}

// Holds the mutex through the deletions, so a claim comes either wholly before or wholly after.
// Abandoned slots stay in the map, which keeps claim answering false until remove is called.
void Journal::abandon_unclaimed() {
  std::lock_guard lock(mu_);
  for (auto& [key, slot] : slots_) {
    if (slot.claimed || slot.abandoned) continue;
    slot.abandoned = true;
    remove_stale_temps(*roots_, slot.entry, std::nullopt);
  }
}

std::vector<Journal::Entry> Journal::entries() const {
  std::lock_guard lock(mu_);
  std::vector<Entry> out;
  for (const auto& [key, slot] : slots_) out.push_back(slot.entry);
  return out;
}

// The caller must hold mu_; lock_fd_mu_ is only ever taken inside it here, and that order must
// stay.
Status Journal::write_locked() {
  Body body{own_pid(), {}};
  for (const auto& [key, slot] : slots_) body.entries.push_back(slot.entry);
  const AllowedRoots& roots = *roots_;
  const fs::path lock_path = journal_lock_path(file_path_);

  if (body.entries.empty()) {
    Status removed;
    auto exists = guarded_lstat(roots, file_path_.native());
    if (exists.ok() && *exists) removed = guarded_remove_file(roots, file_path_.native());
    // The lock goes even when the file stays: nothing of this process is left to guard.
    std::lock_guard fd_lock(lock_fd_mu_);
    if (lock_fd_) {
      (void)guarded_remove_file(roots, lock_path.native());
      // Dropped after the removal, so the descriptor is still held while the lock's name is
      // deleted.
      lock_fd_.reset();
    }
    return removed;
  }

  const std::string text = encode_journal_body(body);
  const fs::path rewrite = journal_rewrite_path(file_path_);
  QM_TRY(guarded_create_dir_all(roots, file_path_.parent_path().native()));
  {
    std::lock_guard fd_lock(lock_fd_mu_);
    // Taken once and kept across rewrites. It comes before the journal is written, so a new
    // journal does not appear without its lock.
    if (!lock_fd_) {
      QM_ASSIGN_OR_RETURN(fs::path canonical, check_allowed_path(roots, lock_path.native()));
      QM_ASSIGN_OR_RETURN(std::string c, path_to_cstring(canonical, lock_path.native()));
      LockedFile locked = open_locked(c.c_str(), /*create=*/true);
      if (!locked.fd) return write_core_error(lock_path.native(), locked.error);
      lock_fd_ = std::move(locked.fd);
    }
  }
  QM_ASSIGN_OR_RETURN(fs::path canonical, check_allowed_path(roots, file_path_.native()));
  QM_TRY(path_to_cstring(canonical, file_path_.native()));
  // "<stem>.json.new"; should that name be taken (a leftover, or something planted), a fresh
  // "<stem>.<xxxx>.json.new" that still starts with this process's id.
  AtomicWriteOptions options;
  options.temp_name = [&](int attempt) {
    if (attempt == 0) return rewrite.filename().string();
    return canonical.stem().string() + "." + unique_suffix() + ".json.new";
  };
  if (const int err = replace_file_atomic(canonical, text, options))
    return write_core_error(file_path_.native(), err);
  return {};
}

// One entry gives {"pid":12,"entries":[{"tmp":"...","scratch":"..."}]}; keys and flags are left
// out.
std::string encode_journal_body(const Journal::Body& body) {
  using ojson = nlohmann::ordered_json;
  ojson entries = ojson::array();
  for (const auto& e : body.entries) {
    ojson o = ojson::object();
    o["tmp"] = e.tmp.native();
    o["scratch"] = e.scratch.native();
    entries.push_back(std::move(o));
  }
  ojson doc = ojson::object();
  doc["pid"] = body.pid;
  doc["entries"] = std::move(entries);
  // Paths are raw bytes and need not be UTF-8. The default handler would throw on such a name;
  // this one writes a replacement character.
  return doc.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// All or nothing: a single malformed entry rejects the whole text. The pid is bounded to 32 bits
// while reading, so the later cast loses nothing.
Expected<Journal::Body> decode_journal_body(std::string_view text) {
  auto bad = [](const std::string& why) { return core_error(ErrorCode::invalid_args, why); };
  auto doc = parse_json_record(text);
  if (!doc.ok()) return bad("journal is not JSON");
  auto top = JsonObjectReader::open(*doc, "a journal object");
  if (!top.ok()) return bad("journal is not an object");
  auto pid = top->unsigned_number("pid", std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!pid.ok()) return bad("journal has no valid pid");
  auto entries = top->required("entries");
  if (!entries.ok() || !(*entries)->is_array()) return bad("journal has no entries");
  Journal::Body body{static_cast<std::uint32_t>(*pid), {}};
  for (const auto& e : **entries) {
    auto entry = JsonObjectReader::open(e, "a journal entry");
    if (!entry.ok()) return bad("journal entry is not an object");
    auto tmp = entry->text("tmp");
    auto scratch = entry->text("scratch");
    if (!tmp.ok() || !scratch.ok()) return bad("journal entry needs tmp and scratch");
    body.entries.push_back({fs::path(*tmp), fs::path(*scratch)});
  }
  return body;
}

// Returns 0 to 3: the temporary, a tool's own one beside it and the scratch folder. Each is tried
// whatever became of the others, and one already gone counts 0.
std::size_t remove_stale_temps(const AllowedRoots& roots, const Journal::Entry& entry,
                               const std::optional<fs::path>& scratch_root) {
  const fs::path tools_own = fs::path(entry.tmp).concat(".tmp");  // a tool's temporary beside it
  return remove_temp_output(entry.tmp) + remove_temp_output(tools_own) +
         remove_scratch(roots, entry.scratch, scratch_root);
}

// Stricter than has_temp_output_shape: exactly four lower-case hex digits. kSuffix is 11 + 4 + 4 =
// 19, so the shortest match has 21 characters, as ".a.quillmark-12ab.tmp" does; "12AB" in its
// place fails.
bool is_hidden_temp_name(std::string_view name) {
  constexpr std::string_view kMark = ".quillmark-";
  constexpr std::string_view kTail = ".tmp";
  constexpr std::size_t kSuffix = kMark.size() + 4 + kTail.size();
  if (name.size() < 2 + kSuffix || name.front() != '.' || !name.ends_with(kTail)) return false;
  const std::string_view end = name.substr(name.size() - kSuffix);
  if (!end.starts_with(kMark)) return false;
  for (char c : end.substr(kMark.size(), 4))
    if (!is_lower_hex(c)) return false;
  return true;
}

// Works from names and age alone, without a journal. Paths in in_use must be built on the resolved
// folder, because that is how they are looked up.
std::size_t remove_stray_temps(const fs::path& folder, const std::set<fs::path>& in_use,
                               std::int64_t now_s) {
  auto resolved = resolve_path(folder.native());
  if (!resolved.ok()) return 0;
  DIR* dir = ::opendir(resolved->c_str());
  if (!dir) return 0;
  std::size_t removed = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (!is_hidden_temp_name(e->d_name) || in_use.count(*resolved / e->d_name)) continue;
    struct stat st;
    // Going through the open folder's descriptor keeps the check and the unlink in the same folder
    // even if its path is renamed meanwhile.
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    // A file exactly kStaleTempSeconds old is removed; a younger one, or one dated in the future,
    // is kept, since it may still be being written.
    if (st.st_mtim.tv_sec > now_s - kStaleTempSeconds) continue;
    if (::unlinkat(::dirfd(dir), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

}  // namespace qm
