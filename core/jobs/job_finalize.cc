// finalize_output: from an accepted engine output to a placed, marked, durable file.
#include <sys/stat.h>

#include <cerrno>

#include "base/disk_error.h"
#include "base/test_seams.h"
#include "fs/checked_file.h"
#include "fs/file_moves.h"
#include "fs/guarded_calls.h"
#include "jobs/job_worker.h"
#include "jobs/keep_rule.h"
#include "platform/sync.h"
#include "model/output_naming.h"
#include "base/same_path.h"
#include "base/time_format.h"

namespace qm {

namespace {

namespace fs = std::filesystem;

void add_notice(std::optional<std::string>& notice, const std::string& text) {
  notice = notice ? *notice + "; " + text : text;
}

// Gives the output the original's permission bits and flushes it to the disk.
Status sync_output(const AllowedRoots& roots, const fs::path& output, std::uint32_t permissions) {
  const std::string shown = output.string();
  QM_ASSIGN_OR_RETURN(UniqueFd fd, guarded_open(roots, shown));
  if (::fchmod(fd.get(), permissions & 07777) != 0) return io_core_error(shown, errno);
  if (int rc = full_sync(fd.get()); rc != 0) return write_core_error(shown, rc);
  return {};
}

// Places the output under a free name (beside the item or in the output folder): retries with
// the next free name while another process takes the chosen one first.
Expected<fs::path> place_under_free_name(const FinalizeRequest& r) {
  TakenContext context{fs::path(r.item.path), {}, r.roots};
  const TakenTest taken = [&context](const fs::path& p) { return name_taken(context, p); };
  for (;;) {
    QM_ASSIGN_OR_RETURN(fs::path dest, output_path_for(r.item, r.output_recipe, r.ext,
                                                       r.same_format, taken));
    QM_TRY(guarded_create_dir_all(*r.roots, dest.parent_path().string()));
    MoveResult moved = rename_exclusive(*r.roots, r.output.string(), dest.string());
    if (moved.ok()) return dest;
    if (!moved.is_errno(EEXIST)) return moved.to_core_error(dest.string());
    context.tried.push_back(path_text(dest));
  }
}

// The original's metadata, when its path still holds the file the probe saw (an item the probe
// never opened is only stat-ed).
Expected<FileMetadata> original_metadata(const FinalizeRequest& r) {
  if (!r.item.identity) return guarded_metadata(*r.roots, r.item.path);
  QM_ASSIGN_OR_RETURN(const CheckedFile file,
                      CheckedFile::open_as_seen(*r.roots, r.item.path, *r.item.identity));
  return file.metadata();
}

FinalizeOutcome failed(const FinalizeRequest& r, CoreError error) {
  // Whatever is still at the output goes; errors are ignored.
  auto exists = guarded_lstat(*r.roots, r.output.string());
  if (exists.ok() && *exists) (void)guarded_remove_file(*r.roots, r.output.string());
  FinalizeOutcome o;
  o.error = std::move(error);
  return o;
}

}  // namespace

FinalizeOutcome finalize_output(const FinalizeRequest& r) {
  auto out_meta = guarded_metadata(*r.roots, r.output.string());
  if (!out_meta.ok()) return failed(r, out_meta.error());
  const std::uint64_t out = out_meta->size;

  if (!keep_output(r.item.size, out, r.compress_same_format, r.changed)) {
    if (Status st = guarded_remove_file(*r.roots, r.output.string()); !st.ok()) {
      return failed(r, st.error());
    }
    FinalizeOutcome o;
    o.output_size = out;
    return o;
  }

  auto orig_meta = original_metadata(r);
  if (!orig_meta.ok()) return failed(r, orig_meta.error());

  FinalizeOutcome o;
  o.output_size = out;
  crash_point("before-marker");
  // The marker goes on while the output is still writable: a read-only original's bits would
  // refuse the attribute to its own owner.
  auto marked = r.write_marker(*r.roots, r.output.string(), r.marker);
  if (!marked.ok()) return failed(r, marked.error());
  if (!*marked) add_notice(o.notice, "no done-marker: the file system keeps no extended attributes");
  if (Status st = sync_output(*r.roots, r.output, orig_meta->permissions); !st.ok()) {
    return failed(r, st.error());
  }

  const bool replace = r.output_recipe.mode == OutputMode::replace;
  if (replace) {
    // Checked again just before the original moves into the store.
    if (auto again = original_metadata(r); !again.ok()) return failed(r, again.error());
  }
  fs::path placed;
  if (replace && r.same_format) {
    auto backup = backup_original(r.backups, r.batch_id, r.item.id, fs::path(r.item.path));
    if (!backup.ok()) return failed(r, backup.error());
    crash_point("before-placement");
    MoveResult moved = rename_exclusive(*r.roots, r.output.string(), r.item.path);
    crash_point("after-placement");
    if (!moved.ok()) {
      FinalizeOutcome f = failed(r, moved.to_core_error(r.item.path));
      if (Status undo = remove_backup_entry(r.backups, *backup); !undo.ok()) {
        // The original stays in the store; keep it reachable through the result.
        f.backup_id = *backup;
        f.error->message += "; the original is kept in the backup store: " + undo.error().message;
      }
      return f;
    }
    placed = fs::path(r.item.path);
    o.backup_id = std::move(backup).value();
  } else {
    crash_point("before-placement");
    auto dest = place_under_free_name(r);
    if (!dest.ok()) return failed(r, dest.error());
    placed = std::move(dest).value();
    crash_point("after-placement");
    if (replace) {
      auto backup =
          backup_original(r.backups, r.batch_id, r.item.id, fs::path(r.item.path), placed);
      if (!backup.ok()) {
        (void)guarded_remove_file(*r.roots, placed.string());
        return failed(r, backup.error());
      }
      o.backup_id = std::move(backup).value();
    }
  }
  o.placed = placed;

  if (r.output_recipe.keep_dates) {
    Status dated = r.copy_dates(*r.roots, placed.string(), orig_meta->modified,
                                   orig_meta->created);
    if (!dated.ok()) {
      if (!o.backup_id) {
        // Nothing was backed up: the job fails, the output stays where it was placed.
        FinalizeOutcome f;
        f.error = dated.error();
        return f;
      }
      add_notice(o.notice, "the original's dates could not be copied: " + dated.error().message);
    }
  }

  sync_folder(*r.roots, placed.parent_path().string());

  if (o.backup_id) {
    auto placed_meta = guarded_metadata(*r.roots, placed.string());
    Status completed =
        placed_meta.ok()
            ? complete_backup_entry(r.backups, *o.backup_id, placed, out,
                                    unix_ms(placed_meta->modified.seconds,
                                            placed_meta->modified.nanoseconds))
            : Status(placed_meta.error());
    if (!completed.ok()) {
      add_notice(o.notice, "the backup entry could not be completed: " + completed.error().message);
    }
  }
  return o;
}

}  // namespace qm
