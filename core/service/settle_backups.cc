#include "service/settle_backups.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/same_path.h"
#include "base/time_format.h"
#include "fs/checked_file.h"
#include "fs/file_moves.h"
#include "fs/guarded_calls.h"
#include "jobs/backup_store.h"
#include "jobs/journal.h"
#include "model/marker.h"
#include "platform/lock_file.h"
#include "service/core.h"
#include "service/housekeeping.h"

namespace qm {

namespace {

enum class Settled { kKept, kChanged, kDropped };

void report(const std::string& text) {
  std::fprintf(stderr, "[quillmark] backup: %s\n", text.c_str());
}

bool exists(const AllowedRoots& roots, const std::string& path) {
  auto there = guarded_lstat(roots, path);
  return there.ok() && *there;
}

void clear_step(BackupEntry& e) {
  e.step.reset();
  e.owner.reset();
  e.place_path.reset();
  e.restore_tmp.reset();
}

// Whether the process that took the step has ended; its journal's lock stays held in `lock`
// while the entry is settled.
bool owner_gone(const Core& core, const BackupEntry& e, LockedFile& lock) {
  if (!e.owner) return true;
  const fs::path owner(*e.owner);
  if (owner == core.journal->file_path()) return false;
  auto pid = journal_name_pid(owner.filename().string());
  if (!pid) return true;
  return journal_owner_ended(*core.roots, journal_lock_path(owner), *pid, lock);
}

// The folders one entry names: this process may never have been given the user's folders that
// a dead process worked in, and the entry, written by this application into its own data
// folder, is what vouches for them.
std::unique_ptr<AllowedRoots> entry_roots(const Core& core, const BackupEntry& e) {
  auto roots = std::make_unique<AllowedRoots>();
  (void)add_allowed_root(*roots, core.resolved_data_folder.native());
  for (const std::optional<std::string>& p :
       {std::optional<std::string>(e.original_path), e.place_path, e.restore_tmp, e.output_path}) {
    if (p && fs::path(*p).is_absolute())
      (void)add_allowed_root(*roots, fs::path(*p).parent_path().native());
  }
  return roots;
}

MoveResult move_back(const Core& core, const AllowedRoots& roots, const BackupEntry& e) {
  JournalTemps temps(core.journal);
  return move_file(roots, e.backup_path, e.original_path, &temps);
}

// Whether the file at an entry's place path is the job's output: a regular file (no link)
// carrying a done-marker, which the job writes before it places the output. Where the file
// system keeps no user attributes there is nothing better to tell by, and it is taken.
bool placed_by_job(const CheckedFile& placed) {
  if (placed.identity().is_link || placed.metadata().type != FileType::kRegular) return false;
  const DoneMarkerRead mark = read_done_marker(placed);
  return !mark.kept || mark.marker.has_value();
}

// A backup or place step: the original was on its way into the store, or there while the
// output was being placed.
Settled settle_stored(const Core& core, const AllowedRoots& roots, BackupEntry& e) {
  const std::string& original = e.original_path;
  const bool in_store = exists(roots, e.backup_path);
  const bool at_path = exists(roots, original);
  if (!in_store) {
    if (at_path) return Settled::kDropped;  // it never moved, or it was moved back
    report(original + " is neither at its path nor at " + e.backup_path);
    return Settled::kKept;
  }
  const bool elsewhere = e.place_path && !same_path(*e.place_path, original);
  if (e.place_path && (elsewhere || *e.step == kStepPlace) && exists(roots, *e.place_path)) {
    auto placed = CheckedFile::open(roots, *e.place_path);
    if (!placed.ok()) {
      report(original + " is kept at " + e.backup_path + ": " + placed.error().message);
      return Settled::kKept;
    }
    if (placed_by_job(*placed)) {
      // The output was placed: record it as the job would have.
      const FileStat& meta = placed->metadata();
      e.output_path = *e.place_path;
      e.output_size = meta.size;
      e.output_modified_at = unix_ms(meta.modified.seconds, meta.modified.nanoseconds);
      clear_step(e);
      return Settled::kChanged;
    }
    // Something else took that name: not the job's output.
  }
  if (!at_path) {
    if (MoveResult back = move_back(core, roots, e); !back.ok()) {
      report(original + " is kept at " + e.backup_path + ": " +
             back.to_core_error(original).message);
      return Settled::kKept;
    }
    return Settled::kDropped;
  }
  if (*e.step == kStepBackup) {
    // A copy across file systems whose source was never removed: both are the original.
    auto here = guarded_metadata(roots, original);
    auto stored = guarded_metadata(roots, e.backup_path);
    if (here.ok() && stored.ok() && here->size == stored->size) return Settled::kDropped;
  }
  report(original + " is kept at " + e.backup_path + ": something else is at its path");
  return Settled::kKept;
}

// A restore step: finished when the original can come back, dropped when nothing had moved.
Settled settle_restore(const Core& core, const AllowedRoots& roots, BackupEntry& e) {
  const std::string& original = e.original_path;
  const bool in_store = exists(roots, e.backup_path);
  const bool at_path = exists(roots, original);
  const bool aside = e.restore_tmp && exists(roots, *e.restore_tmp);
  if (in_store && at_path && !aside) {
    clear_step(e);
    return Settled::kChanged;
  }
  if (in_store && at_path) {
    report(original + " is kept at " + e.backup_path + "; its output is at " + *e.restore_tmp);
    return Settled::kKept;
  }
  if (!in_store && !at_path) {
    report(original + " is neither at its path nor at " + e.backup_path);
    return Settled::kKept;
  }
  if (in_store) {
    if (MoveResult back = move_back(core, roots, e); !back.ok()) {
      report(original + " is kept at " + e.backup_path + ": " +
             back.to_core_error(original).message);
      return Settled::kKept;
    }
  }
  // The original is back: the output restore had moved aside goes.
  if (aside) {
    if (Status s = guarded_remove_file(roots, *e.restore_tmp); !s.ok())
      report("the replaced output is left at " + *e.restore_tmp + ": " + s.error().message);
  } else if (e.output_path && !same_path(*e.output_path, original) && e.output_size &&
             e.output_modified_at) {
    auto meta = guarded_metadata(roots, *e.output_path);
    if (meta.ok() && meta->size == *e.output_size &&
        unix_ms(meta->modified.seconds, meta->modified.nanoseconds) == *e.output_modified_at)
      (void)guarded_remove_file(roots, *e.output_path);
  }
  e.restored_at = format_utc(std::chrono::system_clock::now());
  clear_step(e);
  return Settled::kChanged;
}

}  // namespace

std::uint32_t settle_backups(Core& core) {
  const BackupStore& store = core.backups;
  std::lock_guard lock(*store.lock);
  std::uint32_t settled = 0;
  for (const std::string& name : list_batches(store)) {
    auto manifest = read_manifest(store, name);
    if (!manifest.ok()) continue;
    bool changed = false;
    std::vector<BackupEntry> kept;
    for (BackupEntry& e : manifest->entries) {
      LockedFile owner_lock;  // held until this entry is settled
      if (!e.step || !owner_gone(core, e, owner_lock)) {
        kept.push_back(std::move(e));
        continue;
      }
      const auto roots = entry_roots(core, e);
      const Settled s = *e.step == kStepRestore ? settle_restore(core, *roots, e)
                                                : settle_stored(core, *roots, e);
      if (s != Settled::kKept) {
        changed = true;
        ++settled;
      }
      if (s == Settled::kDropped || (s == Settled::kChanged && e.restored_at)) {
        (void)guarded_remove_dir_all(*roots, backup_entry_dir(store, name, e.index).native());
      }
      if (s != Settled::kDropped) kept.push_back(std::move(e));
    }
    if (!changed) continue;
    manifest->entries = std::move(kept);
    if (Status written = write_manifest(store, *manifest); !written.ok())
      report("the settled entries of " + name + " are not recorded: " + written.error().message);
  }
  return settled;
}

}  // namespace qm
