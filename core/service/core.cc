#include "service/core.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "base/disk_error.h"
#include "fs/guarded_calls.h"
#include "jobs/job_memory.h"
#include "platform/available_memory.h"
#include "platform/free_memory.h"
#include "quality/recursive_gaussian.h"
#include "service/runs.h"
#include "service/worker_count.h"
#include "tools/child_registry.h"

namespace qm {

namespace {

// Creates the folder with its parents and adds it as an allowed root.
Status prepare_folder(AllowedRoots& roots, const std::string& folder) {
  std::error_code ec;
  if (folder.empty()) return io_core_error(folder, ENOENT);
  std::filesystem::create_directories(folder, ec);
  if (ec) return make_folder_error(folder, ec.value());
  return add_allowed_root(roots, folder);
}

}  // namespace

Core::~Core() {
  scans.cancel_all();
  if (queue) cancel_all_jobs(*queue);
  if (tools.children) kill_running_children(*tools.children);
}

void cancel_all_jobs(JobQueue& queue) { cancel_jobs(queue, nullptr); }

Expected<SharedCore> core_new(CoreSetup setup) {
  const std::string& D = setup.data_folder;
  const std::string& C = setup.cache_folder;

  auto roots = std::make_shared<AllowedRoots>();
  QM_TRY(prepare_folder(*roots, D));
  QM_TRY(prepare_folder(*roots, C));

  ToolContext tools = tool_context_new(setup.locator, roots);


  auto state = std::make_shared<LockedCoreState>();
  state->state = core_state_new();

  QM_ASSIGN_OR_RETURN(fs::path resolved_data, resolve_path(D));
  QM_ASSIGN_OR_RETURN(fs::path resolved_cache, resolve_path(C));
  fs::path scratch = resolved_cache / "scratch";

  SharedJournal journal = open_journal(resolved_data, roots);
  BackupStore backups = backup_store_new(resolved_data / "backups", roots, journal);

  const unsigned workers = worker_count();

  JobEnvironment env{tools, backups, scratch, roots, setup.sink, journal};
  auto queue = std::make_shared<JobQueue>(std::move(env), std::max(workers, 1u));
  // A run's decoders and encoders leave their peak in the job threads' arenas, and the quality
  // scores their planes in the plane block cache: handed back once the queue has nothing left
  // to do.
  queue->idle_hook = [] {
    release_plane_blocks();
    release_free_memory();
  };
  // The jobs side by side take what the machine (and the process's control groups) can give
  // now, not a figure fixed at start: other programs come and go during a run.
  queue->memory_budget = [] { return job_memory_budget(available_memory()); };

  auto pictures =
      std::make_shared<PictureState>(fs::path(C), journal->file_path().stem().string());

  auto core = std::make_shared<Core>();
  core->data_folder = D;
  core->cache_folder = C;
  core->resolved_data_folder = std::move(resolved_data);
  core->scratch_folder = std::move(scratch);
  core->locator = std::move(setup.locator);
  core->tools = std::move(tools);
  core->backups = std::move(backups);
  core->pictures = std::move(pictures);
  core->thumbnails = thumb_cache_new();
  core->roots = std::move(roots);
  core->state = std::move(state);
  core->queue = std::move(queue);
  core->events = std::move(setup.sink);
  core->journal = std::move(journal);
  install_result_recorder(*core);

  const CoreEngines& e = setup.engines;
  if (e.video) core->engines.register_engine(e.video);
  if (e.audio) core->engines.register_engine(e.audio);
  if (e.image) core->engines.register_engine_named("image", e.image);
  if (e.pdf) core->engines.register_engine_named("pdf", e.pdf);
  if (e.office) core->engines.register_engine_named("office", e.office);
  return core;
}

bool core_exit_work(Core& core, const std::function<void(Core&)>& reset_pictures) {
  core.scans.cancel_all();
  cancel_all_jobs(*core.queue);
  kill_running_children(*core.tools.children);
  if (reset_pictures) reset_pictures(core);
  if (wait_until_idle(*core.queue)) return true;
  core.journal->abandon_unclaimed();
  return false;
}

bool core_wait_idle(Core& core) { return wait_until_idle(*core.queue); }

Expected<std::string> ensure_backups_folder(Core& core) {
  const std::string folder = core.backups.root.string();
  QM_TRY(guarded_create_dir_all(*core.roots, folder));
  return folder;
}

}  // namespace qm
