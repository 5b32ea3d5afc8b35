#include "service/housekeeping.h"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "fs/allowed_roots.h"
#include "fs/guarded_calls.h"
#include "jobs/backup_store.h"
#include "jobs/job_queue.h"
#include "jobs/journal.h"
#include "platform/lock_file.h"
#include "service/core.h"
#include "service/settle_backups.h"
#include "base/time_format.h"
#include "fs/walk.h"

namespace qm {

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The canonical folder joined with the name: the form walk_allowed_dir gives its entries.
fs::path canonical_entry_path(const fs::path& path) {
  auto folder = resolve_path(path.parent_path().native());
  if (!folder.ok()) return path;
  return *folder / path.filename();
}

// The temporary outputs the journals still in the folder list (this process's and live ones'),
// as canonical paths.
std::set<fs::path> live_temp_outputs(Core& core, const fs::path& journals) {
  std::vector<Journal::Entry> entries = core.journal->entries();
  if (auto listing = walk_allowed_dir(*core.roots, journals.native()); listing.ok()) {
    for (const WalkEntry& e : *listing) {
      if (!e.is_file || !ends_with(e.name, ".json")) continue;
      auto text = read_allowed(*core.roots, e.path.native());
      if (!text.ok()) continue;
      auto body = decode_journal_body(*text);
      if (!body.ok()) continue;
      entries.insert(entries.end(), body->entries.begin(), body->entries.end());
    }
  }
  std::set<fs::path> out;
  for (const Journal::Entry& entry : entries) {
    auto folder = resolve_path(entry.tmp.parent_path().native());
    if (folder.ok()) out.insert(*folder / entry.tmp.filename());
  }
  return out;
}

void unlink_unreferenced(const AllowedRoots& roots, const fs::path& folder,
                         const std::set<fs::path>& keep) {
  auto listing = walk_allowed_dir(roots, folder.native());
  if (!listing.ok()) return;
  for (const WalkEntry& e : *listing) {
    if (keep.count(e.path)) continue;
    if (!check_allowed_path(roots, e.path.native()).ok()) continue;
    // The entry itself goes (a link, not its target); folders such as "<key>.scratch" stay.
    auto c = path_to_cstring(e.path);
    if (c.ok()) (void)::unlink(c->c_str());
  }
}

}  // namespace

namespace {

bool process_gone(std::uint32_t pid) {
  if (pid == static_cast<std::uint32_t>(::getpid())) return false;
  if (static_cast<std::int32_t>(pid) < 1) return true;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return false;
  return errno == ESRCH;
}

}  // namespace

bool journal_owner_ended(const AllowedRoots& roots, const fs::path& lock_path, std::uint32_t pid,
                         LockedFile& lock, std::chrono::milliseconds child_exit_wait) {
  if (auto canonical = check_allowed_path(roots, lock_path.native()); canonical.ok()) {
    auto exists = guarded_lstat(roots, lock_path.native());
    if (exists.ok() && *exists) {
      auto c = path_to_cstring(*canonical);
      if (!c.ok()) return false;
      lock = open_locked(c->c_str(), /*create=*/false);
      // A lock held after its owner is gone: a child killed with the owner, caught between its
      // start and its exec, still holds a copy. It is on its way out, so it is waited for.
      const auto until = std::chrono::steady_clock::now() + child_exit_wait;
      while (!lock.fd && lock.error == EWOULDBLOCK && process_gone(pid) &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        lock = open_locked(c->c_str(), /*create=*/false);
      }
      return static_cast<bool>(lock.fd);
    }
  }
  return process_gone(pid);
}

namespace {

// The batch's age, or none when it must not expire: an entry is still unsettled, or neither the
// manifest nor the folder tells when the batch was made.
std::optional<std::int64_t> batch_age_ms(const Core& core, const std::string& name) {
  auto manifest = read_manifest(core.backups, name);
  if (manifest.ok()) {
    for (const BackupEntry& e : manifest->entries)
      if (e.step) return std::nullopt;
    return manifest->created_at;
  }
  auto meta = guarded_metadata(*core.roots, backup_batch_dir(core.backups, name).native());
  if (!meta.ok() || meta->modified.nanoseconds > 999'999'999u) return std::nullopt;
  return unix_ms(meta->modified.seconds, meta->modified.nanoseconds);
}

}  // namespace

std::optional<std::uint32_t> journal_name_pid(std::string_view name) {
  std::string_view digits = name.substr(0, name.find('-'));
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(ch - '0');
    if (value > 0xFFFF'FFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::string> journal_name_stem(std::string_view name) {
  for (std::string_view tail : {".json.new", ".json", ".lock"}) {
    if (ends_with(name, tail)) return std::string(name.substr(0, name.size() - tail.size()));
  }
  return std::nullopt;
}

void clean_picture_folders(Core& core) {
  const PictureState& pictures = *core.pictures;
  std::set<fs::path> keep;
  for (const fs::path& p : core.pictures->preview_store.encoded_paths()) {
    keep.insert(canonical_entry_path(p));
  }
  unlink_unreferenced(*core.roots, pictures.preview_folder, keep);
  unlink_unreferenced(*core.roots, pictures.frames_folder, {});

  // Other processes' subfolders go only once their process has ended: a relaunched instance
  // runs beside the old one for a while.
  const fs::path journals = core.resolved_data_folder / "journal";
  for (const fs::path& root : {pictures.preview_root, pictures.frames_root}) {
    auto listing = walk_allowed_dir(*core.roots, root.native());
    if (!listing.ok()) continue;
    for (const WalkEntry& e : *listing) {
      if (!e.is_dir || e.path == canonical_entry_path(pictures.preview_folder) ||
          e.path == canonical_entry_path(pictures.frames_folder))
        continue;
      auto pid = journal_name_pid(e.name);
      if (!pid) continue;
      LockedFile lock;
      if (!journal_owner_ended(*core.roots, journals / (e.name + ".lock"), *pid, lock)) continue;
      (void)guarded_remove_dir_all(*core.roots, e.path.native());
    }
  }
}

std::uint32_t clean_dead_journals(Core& core) {
  const AllowedRoots& roots = *core.roots;
  const fs::path own = core.journal->file_path();
  const fs::path own_lock = journal_lock_path(own);
  const fs::path folder = core.resolved_data_folder / "journal";

  auto listing = walk_allowed_dir(roots, folder.native());
  if (!listing.ok()) return 0;
  std::uint32_t count = 0;
  std::set<fs::path> swept;  // folders of dead journals' temporary outputs
  for (const WalkEntry& e : *listing) {
    if (e.is_dir || e.path == own || e.path == own_lock) continue;
    auto pid = journal_name_pid(e.name);
    if (!pid) continue;
    auto stem = journal_name_stem(e.name);
    if (!stem) continue;
    const fs::path journal_path = folder / (*stem + ".json");
    const fs::path lock_path = journal_lock_path(journal_path);

    LockedFile lock;  // closed at the end of this entry
    if (!journal_owner_ended(roots, lock_path, *pid, lock)) continue;

    if (ends_with(e.name, ".json")) {
      auto text = read_allowed(roots, e.path.native());
      if (text.ok()) {
        if (auto body = decode_journal_body(*text); body.ok()) {
          for (const Journal::Entry& entry : body->entries) {
            count += static_cast<std::uint32_t>(
                remove_stale_temps(roots, entry, core.scratch_folder));
            if (entry.tmp.is_absolute() && entry.tmp.has_parent_path())
              swept.insert(entry.tmp.parent_path());
          }
        }
      }
    }
    if (ends_with(e.name, ".lock")) {
      auto journal_exists = guarded_lstat(roots, journal_path.native());
      if (journal_exists.ok() && *journal_exists) continue;
    }
    (void)guarded_remove_file(roots, e.path.native());
  }
  // A tool that outlived its process may have written a temporary after its journal was
  // cleaned; such strays go by their name, unless a live journal lists them.
  if (!swept.empty()) {
    const std::set<fs::path> in_use = live_temp_outputs(core, folder);
    const std::int64_t now_s = unix_ms(std::chrono::system_clock::now()) / 1000;
    for (const fs::path& f : swept)
      count += static_cast<std::uint32_t>(remove_stray_temps(f, in_use, now_s));
  }
  return count;
}

std::set<std::string> batches_in_use(JobQueue& queue, const BackupStore& store) {
  std::set<std::string> in_use;
  std::set<std::string> running;
  {
    std::lock_guard lock(queue.lock);
    for (const auto* lane : {&queue.light, &queue.heavy}) {
      for (const LaneEntry& entry : *lane) in_use.insert(entry.job.batch_id);
    }
    for (const auto& [id, job] : queue.running) running.insert(id);
  }
  if (running.empty()) return in_use;
  // A running job may already have moved its original into its batch.
  for (const std::string& name : list_batches(store)) {
    auto manifest = read_manifest(store, name);
    if (!manifest.ok()) continue;
    for (const BackupEntry& entry : manifest->entries) {
      if (running.count(entry.item_id)) {
        in_use.insert(name);
        break;
      }
    }
  }
  return in_use;
}

Expected<std::uint32_t> expire_batches(Core& core, std::optional<std::uint32_t> days,
                                       std::int64_t now_ms) {
  std::lock_guard lock(*core.backups.lock);
  const std::int64_t retention = days.value_or(kDefaultRetentionDays);
  const std::int64_t cutoff = now_ms - retention * kDayMs;
  const std::set<std::string> in_use = batches_in_use(*core.queue, core.backups);
  std::uint32_t removed = 0;
  for (const std::string& name : list_batches(core.backups)) {
    (void)remove_stale_manifest_temps(core.backups, name, now_ms / 1000);
    if (in_use.count(name)) continue;
    const std::optional<std::int64_t> age = batch_age_ms(core, name);
    if (!age || *age >= cutoff) continue;
    QM_TRY(guarded_remove_dir_all(*core.roots, backup_batch_dir(core.backups, name).native()));
    ++removed;
  }
  return removed;
}

Expected<std::uint32_t> run_housekeeping(Core& core, std::optional<std::uint32_t> days) {
  // Before any temporary file of a dead process goes: its unfinished backups and restores may
  // still need them.
  settle_backups(core);
  clean_picture_folders(core);
  const std::uint32_t temps = clean_dead_journals(core);
  QM_ASSIGN_OR_RETURN(std::uint32_t batches,
                      expire_batches(core, days, unix_ms(std::chrono::system_clock::now())));
  return batches + temps;
}

}  // namespace qm
