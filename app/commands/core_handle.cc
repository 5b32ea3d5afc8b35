/*
 * Adapts the shared core to the function slots of CoreHandle. Each lambda holds its own copy of
 * the SharedCore, so the core stays reachable for as long as the handle or a copied slot exists.
 */
#include "commands/core_handle.h"

#include "pictures/picture_request.h"
#include "quillmark/pictures.h"

namespace qm::app {

std::shared_ptr<CoreHandle> core_handle(SharedCore core) {
  auto handle = std::make_shared<CoreHandle>();
  handle->dispatch = [core](std::string_view op, nlohmann::json args) {
    return dispatch(core, op, std::move(args));
  };
  handle->dispatch_text = [core](std::string_view op, nlohmann::json args) {
    return dispatch_text(core, op, std::move(args));
  };
  // The picture reset is passed in as an argument, so it runs as part of the core's exit work.
  handle->exit_work = [core] { core_exit_work(*core, reset_pictures); };
  handle->wait_idle = [core] { return core_wait_idle(*core); };
  handle->is_item_path = [core](std::string_view path) { return is_item_path(*core, path); };
  handle->ensure_backups_folder = [core] { return ensure_backups_folder(*core); };
  handle->picture = [core](const PictureAddress& a) -> PictureOutcome {
    switch (a.kind) {
      case PictureAddress::Kind::thumb: return quicklook_thumbnail(*core, a.id);
      case PictureAddress::Kind::preview: return preview_picture(*core, a.id);
      case PictureAddress::Kind::full: return full_picture(*core, a.id, a.side);
      case PictureAddress::Kind::frame: return video_frame_picture(*core, a.id, a.side, a.t);
    }
    // Reached only for a kind outside the four cases; the outcome is then an empty optional, not
    // an error.
    return std::optional<Picture>{};
  };
  return handle;
}

}  // namespace qm::app
