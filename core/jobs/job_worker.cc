#include "jobs/job_worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <exception>

#include "base/disk_error.h"
#include "fs/checked_file.h"
#include "fs/disk_space.h"
#include "fs/guarded_calls.h"
#include "jobs/job_context.h"
#include "jobs/processor_share.h"
#include "platform/background_priority.h"
#include "base/file_name_fit.h"
#include "base/unique_suffix.h"

namespace qm {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How many suffixes a job draws before it gives up on a hidden temporary name.
constexpr int kTmpNameAttempts = 64;

std::uint64_t ms_since(Clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return ms.count() > 0 ? static_cast<std::uint64_t>(ms.count()) : 0;
}

Result failed_result(const Job& job, const CoreError& error) {
  Result r = job_result_new(job.item.id, JobState::failed, job.item.size,
                            std::string(error_code_name(error.code)));
  r.message = error.message;
  return r;
}

Result cancelled_result(const Job& job) {
  return job_result_new(job.item.id, JobState::cancelled, job.item.size, "cancelled");
}

// Room a job needs beyond the original's size before its failure is put down to a full disk.
constexpr std::uint64_t kDiskSlack = 1 << 20;

// An engine failure as the disk explains it: a tool that ran out of room reports whatever it
// tripped over ("Error writing trailer", "moov atom not found"), so a failure in a folder whose
// disk has less room left than the original (plus kDiskSlack) says that disk is full instead.
CoreError told_with_the_disk(const CoreError& error, const std::vector<fs::path>& folders,
                             std::uint64_t original_size) {
  switch (error.code) {
    case ErrorCode::io:
    case ErrorCode::engine_failed:
    case ErrorCode::engine_panic:
    case ErrorCode::verify_failed:
    case ErrorCode::internal:
      break;
    default:
      return error;
  }
  if (auto full = full_disk_behind(error, folders, original_size + kDiskSlack)) return *full;
  return error;
}

// A full disk named by a job's scratch folder (or the scratch root) is named by a folder the user
// knows instead: the data folder when the scratch lies on its disk, else the cache folder that
// holds the scratch root. Other errors pass unchanged.
CoreError named_for_the_user(const CoreError& error, const fs::path& scratch_root,
                             const fs::path& data_folder) {
  constexpr std::string_view kHead = "The disk holding ", kTail = " is full";
  const std::string_view m = error.message;
  if (!is_disk_error(error) || !m.starts_with(kHead) || !m.ends_with(kTail)) return error;
  const std::string_view folder = m.substr(kHead.size(), m.size() - kHead.size() - kTail.size());
  const std::string& root = scratch_root.native();
  if (root.empty() || !folder.starts_with(root) ||
      (folder.size() > root.size() && folder[root.size()] != '/'))
    return error;
  struct stat scratch {}, data {};
  const bool same_disk = !data_folder.empty() && ::stat(root.c_str(), &scratch) == 0 &&
                         ::stat(data_folder.c_str(), &data) == 0 && scratch.st_dev == data.st_dev;
  return disk_full_error(same_disk ? data_folder.native() : scratch_root.parent_path().native());
}

// Creates the hidden temporary output empty, never following a link and never opening a file
// that is already there. 0 or errno.
Expected<int> create_tmp_exclusive(const AllowedRoots& roots, const fs::path& tmp) {
  QM_ASSIGN_OR_RETURN(fs::path canonical, check_allowed_path(roots, tmp.string()));
  QM_ASSIGN_OR_RETURN(std::string c_path, path_to_cstring(canonical, tmp.string()));
  const int fd = ::open(c_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// Steps from the output folder to the classified (and, for a usable output, finalised) result.
Result work(const LaneEntry& entry, const SharedJobQueue& queue, Clock::time_point started) {
  JobQueue& q = *queue;
  const Job& job = entry.job;
  ProgressReporter progress(queue, job.item.id, started);
  progress.report(Phase::analyze, 0.0);

  // The path must still hold the file the probe saw: a link, fifo or other file put there
  // since fails the job before anything is touched.
  if (job.item.identity) {
    auto same = CheckedFile::open_as_seen(*q.env.roots, job.item.path, *job.item.identity);
    if (!same.ok()) return failed_result(job, same.error());
  }

  const fs::path output_folder = job_output_folder(job.item, job.plan);
  if (Status st = guarded_create_dir_all(*q.env.roots, output_folder.string()); !st.ok()) {
    return failed_result(job, st.error());
  }
  auto temps = prepare_job_temps(*q.env.journal, *q.env.roots, job.item, output_folder,
                                 q.env.scratch_root, unique_suffix);
  if (!temps.ok()) return failed_result(job, temps.error());
  const JobTempNames& names = *temps;

  EngineOutcome outcome = EngineFailed{core_error(ErrorCode::engine_panic, "engine panicked")};
  try {
    const JobContext ctx{job.item,     job.plan,  job.recipe,       names.tmp,     names.scratch,
                         *entry.cancel, progress, *q.env.roots, q.env.tools};
    outcome = job.engine->compress(ctx);
  } catch (const std::exception& e) {
    outcome = EngineFailed{core_error(ErrorCode::engine_panic, e.what())};
  } catch (...) {
    outcome = EngineFailed{core_error(ErrorCode::engine_panic, "engine panicked")};
  }

  Result result;
  if (auto* f = std::get_if<EngineFailed>(&outcome)) {
    // Checked before the cleanup frees what the engine wrote.
    result = failed_result(
        job, named_for_the_user(
                 told_with_the_disk(f->error, {output_folder, q.env.scratch_root}, job.item.size),
                 q.env.scratch_root, q.env.backups.root.parent_path()));
  } else if (std::holds_alternative<EngineCancelled>(outcome)) {
    result = cancelled_result(job);
  } else if (auto* s = std::get_if<EngineSkipped>(&outcome)) {
    if (entry.cancel->is_cancelled()) {
      result = cancelled_result(job);
    } else {
      const JobState state = engine_skip_is_skipped(s->reason) ? JobState::skipped : JobState::done;
      result = job_result_new(job.item.id, state, job.item.size, s->reason);
      result.message = s->message;
    }
  } else {
    const auto& done = std::get<EngineDone>(outcome);
    if (entry.cancel->is_cancelled() || !claim_journal_entry(*q.env.journal, names.journal_key) ||
        entry.cancel->is_cancelled()) {
      result = cancelled_result(job);
    } else {
      progress.report(Phase::write, 0.97);
      const bool same_format = done.format == job.item.format;
      FinalizeRequest request{
          done.output,
          done.ext,
          job.batch_id,
          q.env.roots,
          q.env.backups,
          job.item,
          job.recipe.output,
          build_done_marker(job.recipe.quality.mode,
                            done.score ? std::optional<double>(done.score->value) : std::nullopt),
          same_format,
          same_format && job.plan.action == PlanAction::compress,
          done.changed,
      };
      FinalizeOutcome fin = finalize_output(request);
      if (fin.error) {
        result = failed_result(job, *fin.error);
        result.backup_id = fin.backup_id;
      } else {
        result = job_result_new(job.item.id, JobState::done, job.item.size, std::nullopt);
        result.score = done.score;
        result.notes = done.notes;
        result.message = fin.notice;
        if (fin.placed) {
          result.kept_original = false;
          result.output_path = fin.placed->string();
          result.output_size = fin.output_size;
          result.backup_id = fin.backup_id;
        } else {
          result.reason = "alreadyMinimal";
        }
      }
    }
  }

  // Cleanup: the temporary output and the scratch folder, errors ignored.
  if (auto there = guarded_lstat(*q.env.roots, names.tmp.string()); there.ok() && *there) {
    (void)guarded_remove_file(*q.env.roots, names.tmp.string());
  }
  if (auto meta = guarded_lstat_entry(*q.env.roots, names.scratch.string());
      meta.ok() && meta->type == FileType::kDirectory) {
    (void)guarded_remove_dir_all(*q.env.roots, names.scratch.string());
  }
  q.env.journal->remove(names.journal_key);
  return result;
}

}  // namespace

fs::path job_output_folder(const Item& item, const Plan& plan) {
  if (plan.output_path) {
    fs::path parent = fs::path(*plan.output_path).parent_path();
    if (!parent.empty()) return parent;
  }
  return fs::path(item.dir);
}

JobTempNames job_temp_names(const Item& item, const fs::path& output_folder,
                            const fs::path& scratch_root, std::string_view suffix) {
  std::string plain_id;
  for (char c : item.id) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) plain_id += c;
  }
  JobTempNames names;
  names.tmp = output_folder / fit_file_name(".", item.name, ".quillmark-" + std::string(suffix) + ".tmp");
  names.scratch = scratch_root / (plain_id + "-" + std::string(suffix));
  names.journal_key = item.id + "-" + std::string(suffix);
  return names;
}

Expected<JobTempNames> prepare_job_temps(Journal& journal, const AllowedRoots& roots,
                                         const Item& item, const fs::path& output_folder,
                                         const fs::path& scratch_root,
                                         const std::function<std::string()>& next_suffix) {
  for (int attempt = 0; attempt < kTmpNameAttempts; ++attempt) {
    JobTempNames names = job_temp_names(item, output_folder, scratch_root, next_suffix());
    Status recorded = journal.record(names.journal_key, {names.tmp, names.scratch});
    if (!recorded.ok()) {
      if (is_disk_error(recorded.error())) return recorded.error();
      return core_error(recorded.error().code,
                        "could not record the temp file: " + recorded.error().message);
    }
    auto created = create_tmp_exclusive(roots, names.tmp);
    if (created.ok() && *created == 0) return names;
    journal.remove(names.journal_key);
    if (!created.ok()) return created.error();
    if (*created != EEXIST) return write_core_error(names.tmp.string(), *created);
  }
  return core_error(ErrorCode::io, "no free temporary name beside " + item.path);
}

bool engine_skip_is_skipped(std::string_view reason) {
  static constexpr std::array<std::string_view, 8> kSkipped{
      "noAudio",      "pdfSigned",     "hdrGainMap",      "pdfEncrypted",
      "officeSigned", "needsReencode", "readOnlyFormat",  "officeEncrypted"};
  for (std::string_view r : kSkipped) {
    if (r == reason) return true;
  }
  return false;
}

void run_job(LaneEntry entry, SharedJobQueue queue) {
  // A job is background work, and so is every thread and tool it starts.
  lower_to_background();
  const Clock::time_point started = Clock::now();
  JobQueue& q = *queue;
  const Job& job = entry.job;

  Result result;
  if (entry.cancel->is_cancelled()) {
    result = cancelled_result(job);
  } else {
    try {
      result = work(entry, queue, started);
    } catch (const std::exception& e) {
      result = failed_result(job, core_error(ErrorCode::internal, e.what()));
    } catch (...) {
      result = failed_result(job, core_error(ErrorCode::internal, "job failed unexpectedly"));
    }
    result.duration_ms = ms_since(started);
  }
  give_back_share();

  // The result is stored before the id leaves `running`: a start in between must see either the
  // running job or its result, never neither.
  ResultHook hook;
  {
    std::lock_guard lock(q.lock);
    hook = q.result_hook;
  }
  if (hook) hook(result);

  std::vector<Result> failed_to_start;
  QueueState snapshot;
  {
    std::lock_guard lock(q.lock);
    q.running.erase(entry.item_id);
    release_job_memory(q, entry.memory);
    if (entry.heavy) {
      if (q.heavy_running > 0) --q.heavy_running;
    } else if (q.light_running > 0) {
      --q.light_running;
    }
    switch (result.state) {
      case JobState::done:
        ++q.done;
        q.bytes_before += result.original_size;
        q.bytes_after += (!result.kept_original && result.output_size) ? *result.output_size
                                                                        : result.original_size;
        break;
      case JobState::skipped: ++q.skipped; break;
      case JobState::failed: ++q.failed; break;
      default: ++q.cancelled; break;
    }
    ++q.pending;
    schedule_jobs(q, failed_to_start);
    q.last_queue_state = Clock::now();
    snapshot = queue_snapshot(q, q.last_queue_state);
  }
  if (q.env.sink) q.env.sink->emit(JobDoneEvent{serialize_result(result)});
  deliver_results(q, failed_to_start);
  if (q.env.sink) q.env.sink->emit(QueueStateEvent{serialize_queue_state(snapshot)});
  job_finished_notify(q);
}

}  // namespace qm
