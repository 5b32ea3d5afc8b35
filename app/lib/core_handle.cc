/*
 * Binds a shared core into a handle of closures, so that a caller can dispatch operations, fetch
 * pictures and run the exit work without touching the core's parts. The exit work is given the
 * picture reset as a callback, which is how it reaches the picture side.
 */
#include "lib/core_handle.h"

#include "fs/guarded_calls.h"
#include "jobs/job_queue.h"
#include "service/core.h"
#include "service/item_paths.h"
#include "service/picture_producers.h"
#include "thumbs/picture_request.h"
#include "thumbs/quicklook_thumbnail.h"

namespace qm::app {

// A core that lacks either its picture state or its roots is left alone, since both are
// dereferenced for the reset.
void reset_pictures(Core& core) {
  if (!core.pictures || !core.roots) return;
  reset_picture_state(*core.pictures, *core.roots);
}

std::shared_ptr<CoreHandle> core_handle(SharedCore core) {
  auto handle = std::make_shared<CoreHandle>();
  // Each closure captures its own copy of `core`, because the parameter is gone by the time they
  // run.
  handle->dispatch = [core](std::string_view op, nlohmann::json args) {
    return dispatch(core, op, std::move(args));
  };
  handle->exit_work = [core] { core_exit_work(*core, reset_pictures); };
  handle->wait_idle = [core] { return wait_until_idle(*core->queue); };
  handle->is_item_path = [core](std::string_view path) { return is_item_path(*core, path); };
  handle->ensure_backups_folder = [core]() -> Expected<std::string> {
    const std::string folder = core->backups.root.string();
    // The folder is made on request, and its path is answered only once that has succeeded.
    QM_TRY(guarded_create_dir_all(*core->roots, folder));
    return folder;
  };
  handle->picture = [core](const PictureAddress& a) -> PictureOutcome {
    switch (a.kind) {
      case PictureAddress::Kind::thumb: return quicklook_thumbnail(*core, a.id);
      case PictureAddress::Kind::preview: return preview_picture(*core, a.id);
      case PictureAddress::Kind::full: return full_picture(*core, a.id, a.side);
      case PictureAddress::Kind::frame: return video_frame_picture(*core, a.id, a.side, a.t);
    }
    // Reached only for a kind outside the four cases; the answer then holds no picture.
    return std::optional<Picture>{};
  };
  return handle;
}

}  // namespace qm::app
