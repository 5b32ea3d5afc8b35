// The body of every job thread: temporary names and their journal entry, the engine call, the
// outcome's classification, the keep rule and output placement (with the original going into
// the run's backup batch), cleanup, and the job's end in the queue with its events.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fs/allowed_roots.h"
#include "fs/file_moves.h"
#include "jobs/backup_store.h"
#include "jobs/job_queue.h"
#include "model/marker.h"
#include "model/item.h"
#include "base/error.h"
#include "model/plan.h"
#include "model/recipe.h"

namespace qm {

// One job's temporary names, all with the same suffix.
struct JobTempNames {
  std::filesystem::path tmp;      // <output folder>/.<item name>.quillmark-<suffix>.tmp
  std::filesystem::path scratch;  // <scratch root>/<item id, letters and digits only>-<suffix>
  std::string journal_key;        // <item id>-<suffix>
};

// The output folder: the parent of the plan's output path when it has one, else the item's dir.
std::filesystem::path job_output_folder(const Item& item, const Plan& plan);

JobTempNames job_temp_names(const Item& item, const std::filesystem::path& output_folder,
                            const std::filesystem::path& scratch_root, std::string_view suffix);

// Records the names in the journal, then creates the temporary output empty with
// O_EXCL|O_NOFOLLOW; while that name exists (a file or a link), its entry is dropped and a new
// suffix drawn. On failure no temporary file exists; after a failed journal rewrite the entry
// stays in the journal's memory. The message of that failure: "could not record the temp file: ".
Expected<JobTempNames> prepare_job_temps(Journal& journal, const AllowedRoots& roots,
                                         const Item& item,
                                         const std::filesystem::path& output_folder,
                                         const std::filesystem::path& scratch_root,
                                         const std::function<std::string()>& next_suffix);

// True for the engine skip reasons that end a job "skipped"; any other reason ends it "done"
// with the original kept.
bool engine_skip_is_skipped(std::string_view reason);

struct FinalizeRequest {
  std::filesystem::path output;  // the engine's output (the hidden temporary file)
  std::string ext;
  std::string batch_id;
  SharedRoots roots;
  const BackupStore& backups;
  const Item& item;
  const OutputRecipe& output_recipe;
  Marker marker;
  bool same_format = false;           // output format == item format
  bool compress_same_format = false;  // same_format and the plan compresses
  bool changed = false;               // the engine's `changed` flag
  // Writes the done-marker; false when the file system keeps no user attributes. Tests replace
  // it to stand for such a file system.
  std::function<Expected<bool>(const AllowedRoots&, std::string_view, const Marker&)>
      write_marker = write_done_marker;
  // Copies the original's dates onto the placed output (replaceable the same way).
  std::function<Status(const AllowedRoots&, std::string_view, std::optional<FileTime>,
                       std::optional<FileTime>)>
      copy_dates = copy_file_dates;
};

struct FinalizeOutcome {
  std::optional<CoreError> error;  // the job failed
  std::optional<std::filesystem::path> placed;  // none: the original is kept
  // The stored original. Also present with an error when the original could not be put back,
  // so that it stays reachable.
  std::optional<std::string> backup_id;
  std::uint64_t output_size = 0;
  // Something went wrong after the original was backed up (dates, completing the backup entry),
  // or the file system keeps no done-marker: the output stays placed and this says so.
  std::optional<std::string> notice;
};

// Keep rule, full sync, permission bits of the original, done-marker, placement by exclusive
// rename, backup in replace mode, dates, folder sync, backup entry completion. On error, whatever
// is still at `output` is removed.
FinalizeOutcome finalize_output(const FinalizeRequest& request);

// The whole job, on its own thread, lowered to background work's priority (and so every thread
// and tool it starts). Never throws; ends by giving back its share's borrowed lanes, counting the
// result in the queue, storing it through the result hook and sending "job-done" and
// "queue-state".
void run_job(LaneEntry entry, SharedJobQueue queue);

}  // namespace qm
