#include "service/restore.h"

#include "base/file_name_fit.h"

#include <chrono>
#include <mutex>
#include <set>

#include "fs/checked_file.h"
#include "fs/file_moves.h"
#include "fs/guarded_calls.h"
#include "probe/probe.h"
#include "service/core.h"
#include "service/items_add.h"
#include "service/replan.h"
#include "service/runs.h"
#include "base/same_path.h"
#include "base/test_seams.h"
#include "base/time_format.h"
#include "base/unique_suffix.h"

namespace qm {

namespace {

void add_note(std::optional<std::string>& note, std::string text) {
  note = note ? *note + "; " + text : std::move(text);
}

// Whether the output the job wrote is still there, untouched. "restore_conflict" when it
// differs in size or modification time from what the manifest recorded.
Expected<bool> output_present(const AllowedRoots& roots, const BackupEntry& entry) {
  if (!entry.output_path) return false;
  const std::string& out = *entry.output_path;
  QM_ASSIGN_OR_RETURN(bool exists, guarded_lstat(roots, out));
  if (!exists) return false;
  // Read through the checked handle without following a link: a link, fifo or device put in
  // the output's place is not what the job wrote.
  QM_ASSIGN_OR_RETURN(const CheckedFile file, CheckedFile::open(roots, out));
  const FileMetadata& meta = file.metadata();
  if (file.identity().is_link || meta.type != FileType::kRegular)
    return core_error(ErrorCode::restore_conflict, out + " changed since Quillmark wrote it");
  const std::int64_t mtime =
      meta.modified.nanoseconds > 999'999'999u
          ? 0
          : unix_ms(meta.modified.seconds, meta.modified.nanoseconds);
  if (!entry.output_size || *entry.output_size != meta.size || !entry.output_modified_at ||
      *entry.output_modified_at != mtime) {
    return core_error(ErrorCode::restore_conflict, out + " changed since Quillmark wrote it");
  }
  return true;
}

// Algorithm 3: the item's record after its original came back.
void refresh_item(Core& core, Item& item, const std::string& original_path) {
  if (!item.marker && same_path(item.path, original_path)) return;
  const CancelToken whole;  // a restore runs to its end
  Item fresh = probe_file(*core.roots, core.tools, item.id, original_path, whole);
  fresh.root_id = item.root_id;
  if (!item.rel_path) {
    fresh.rel_path.reset();
  } else if (auto slash = item.rel_path->rfind('/'); slash != std::string::npos) {
    fresh.rel_path = item.rel_path->substr(0, slash) + "/" + fresh.name;
  } else {
    fresh.rel_path = fresh.name;
  }
  item = std::move(fresh);
}

}  // namespace

Expected<RestoredEntry> restore_backup_entry(const BackupStore& store,
                                             std::string_view backup_id) {
  const AllowedRoots& roots = *store.roots;
  QM_ASSIGN_OR_RETURN(BackupId id, parse_backup_id(backup_id));
  QM_ASSIGN_OR_RETURN(Manifest manifest, read_manifest(store, id.batch_id));
  BackupEntry* entry = nullptr;
  for (BackupEntry& e : manifest.entries) {
    if (e.index == id.index) {
      entry = &e;
      break;
    }
  }
  if (!entry) return core_error(ErrorCode::backup_missing, "no backup " + std::string(backup_id));
  const std::string original = entry->original_path;
  if (entry->restored_at) return core_error(ErrorCode::already_restored, original + " was already restored");
  QM_ASSIGN_OR_RETURN(bool backup_exists, guarded_lstat(roots, entry->backup_path));
  if (!backup_exists) return core_error(ErrorCode::backup_missing, "the backup of " + original + " is gone");

  QM_ASSIGN_OR_RETURN(bool present, output_present(roots, *entry));
  RestoredEntry done{original, std::nullopt};
  const bool same_place = present && same_path(*entry->output_path, original);
  if (!same_place) {
    QM_ASSIGN_OR_RETURN(bool taken, guarded_lstat(roots, original));
    if (taken) return core_error(ErrorCode::restore_conflict, "something now exists at " + original);
  }

  // The step is journaled and written into the entry before anything moves, so that start-up
  // settlement can finish it after a kill.
  std::optional<JournalTemps> temps;
  if (store.journal) temps.emplace(store.journal);
  // An earlier restore that could not move the output back left it under this name.
  const std::optional<std::string> left_aside = entry->restore_tmp;
  std::string tmp;
  if (same_place) {
    const fs::path out_path(*entry->output_path);
    tmp = (out_path.parent_path() /
           fit_file_name(".", file_name_text(out_path), ".quillmark-restore-" + unique_suffix()))
              .native();
    if (temps) QM_TRY(temps->record(tmp));
    entry->restore_tmp = tmp;
  }
  auto forget_tmp = [&] {
    if (temps && !tmp.empty()) temps->forget(tmp);
  };
  entry->step = kStepRestore;
  entry->owner = backup_owner(store);
  if (Status s = write_manifest(store, manifest); !s.ok()) {
    forget_tmp();
    return s.error();
  }
  // Takes the step out of the entry again after a refusal; a failure leaves it for settlement.
  auto step_back = [&] {
    entry->step.reset();
    entry->owner.reset();
    entry->restore_tmp.reset();
    (void)write_manifest(store, manifest);
    forget_tmp();
  };

  if (same_place) {
    // The output took the original's place: move it aside, bring the original back, and step
    // back when that fails.
    const std::string& out = *entry->output_path;
    if (MoveResult r = rename_exclusive(roots, out, tmp); !r.ok()) {
      step_back();
      return r.to_core_error(out);
    }
    crash_point("restore-output-aside");
    if (MoveResult r = move_file(roots, entry->backup_path, original, temps ? &*temps : nullptr);
        !r.ok()) {
      CoreError error = r.to_core_error(original);
      if (MoveResult back = rename_exclusive(roots, tmp, out); !back.ok()) {
        // The output stays aside: the entry's step and the journal keep its name, so the next
        // start's settlement finishes the restore.
        error.message += "; the output is left at " + tmp + ": " + back.to_core_error(out).message;
        return error;
      }
      step_back();
      return error;
    }
    crash_point("restore-original-back");
    if (Status s = guarded_remove_file(roots, tmp); !s.ok()) {
      add_note(done.note, "the replaced output is left at " + tmp + ": " + s.error().message);
    }
  } else {
    if (MoveResult r = move_file(roots, entry->backup_path, original, temps ? &*temps : nullptr);
        !r.ok()) {
      step_back();
      return r.to_core_error(original);
    }
    crash_point("restore-original-back");
    if (present) {
      if (Status s = guarded_remove_file(roots, *entry->output_path); !s.ok()) {
        add_note(done.note, "the output is left at " + *entry->output_path + ": " +
                                s.error().message);
      }
    }
  }

  // The original is back: from here on nothing fails the restore.
  if (left_aside && *left_aside != tmp) {
    Expected<bool> there = guarded_lstat(roots, *left_aside);
    Status removed = !there.ok() ? Status(there.error())
                     : *there    ? guarded_remove_file(roots, *left_aside)
                                 : Status();
    if (!removed.ok()) {
      add_note(done.note, "the replaced output is left at " + *left_aside + ": " +
                              removed.error().message);
    } else if (temps) {
      temps->forget(*left_aside);
    }
  }
  (void)guarded_remove_dir_all(roots, backup_entry_dir(store, id.batch_id, id.index).native());
  entry->restored_at = format_utc(std::chrono::system_clock::now());
  entry->step.reset();
  entry->owner.reset();
  entry->restore_tmp.reset();
  if (Status s = write_manifest(store, manifest); !s.ok()) {
    add_note(done.note, "the backup record could not be updated: " + s.error().message);
  }
  forget_tmp();
  return done;
}

Expected<std::vector<Result>> restore_items(Core& core, const std::vector<std::string>& ids) {
  std::lock_guard state_lock(core.state->lock);
  CoreState& state = core.state->state;
  for (const std::string& id : ids) {
    if (!find_item(state, id)) return core_error(ErrorCode::not_found, "no item " + id);
  }

  std::vector<Result> reply;
  reply.reserve(ids.size());
  for (const std::string& id : ids) {
    Item& item = state.items[state.item_index.at(id)];
    const std::uint64_t size = item.size;
    auto stored = state.results.find(id);
    if (stored == state.results.end() || !stored->second.backup_id) {
      Result r = job_result_new(id, JobState::failed, size, "no_backup");
      r.message = "this item has no backup";
      reply.push_back(std::move(r));
      continue;
    }
    const std::string backup_id = *stored->second.backup_id;

    Expected<RestoredEntry> restored = [&] {
      std::lock_guard store_lock(*core.backups.lock);
      return restore_backup_entry(core.backups, backup_id);
    }();
    if (!restored.ok()) {
      Result r = job_result_new(id, JobState::failed, size,
                                std::string(error_code_name(restored.error().code)));
      r.message = restored.error().message;
      reply.push_back(std::move(r));
      continue;
    }

    refresh_item(core, item, restored->original_path);
    Result r = job_result_new(id, JobState::skipped, item.size, "restored");
    r.message = restored->note;
    results_insert(state, r);
    reply.push_back(std::move(r));
  }

  reindex_items(state);
  const std::set<std::string> listed(ids.begin(), ids.end());
  replan_items(core, state, &listed);
  return reply;
}

}  // namespace qm
