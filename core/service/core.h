// The one object that owns every piece of file-work state. Shared by reference count; its
// folders and handles never change after construction.
#pragma once

#include <filesystem>
#include <string>

#include "fs/allowed_roots.h"
#include "jobs/backup_store.h"
#include "jobs/job_queue.h"
#include "jobs/journal.h"
#include "preview/picture_state.h"
#include "preview/thumbnail_state.h"
#include "quillmark/core.h"
#include "service/core_state.h"
#include "service/engine_registry.h"
#include "service/scan_tokens.h"
#include "tools/engine_locator.h"
#include "tools/tool_context.h"

namespace qm {

struct Core {
  std::string data_folder;             // as the shell chose it
  std::string cache_folder;            // as the shell chose it
  fs::path resolved_data_folder;       // journal and backups live under it
  fs::path scratch_folder;             // resolved cache folder / "scratch"; made when needed
  EngineLocator locator;
  ToolContext tools;
  BackupStore backups;                 // resolved data folder / "backups"
  SharedPictureState pictures;
  SharedThumbnailState thumbnails;
  SharedRoots roots;
  SharedCoreState state;
  SharedJobQueue queue;
  SharedEventSink events;
  SharedJournal journal;
  EngineRegistry engines;
  ScanTokens scans;                    // the itemsAdd calls still scanning

  Core() = default;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  // Cancels every job and scan and kills the running external programs before the parts go.
  ~Core();
};

// The shared engine registered under `name`, or null.
inline SharedEngine engine_lookup(const Core& core, std::string_view name) {
  return core.engines.lookup(name);
}

// Every job cancelled: queued ones end "cancelled" with their events, running ones are told.
void cancel_all_jobs(JobQueue& queue);

}  // namespace qm
