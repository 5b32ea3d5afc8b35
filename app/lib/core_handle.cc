#include "lib/core_handle.h"

#include "fs/guarded_calls.h"
#include "service/core.h"
#include "service/item_paths.h"

namespace qm::app {

void reset_pictures(Core& core) {
  if (!core.pictures) return;
  PictureState& p = *core.pictures;
  p.preview_tokens.cancel_all();
  p.frame_tokens.cancel_all();
  p.preview_store.clear();
  if (core.roots) {
    (void)guarded_remove_dir_all(*core.roots, p.preview_folder.string());
    (void)guarded_remove_dir_all(*core.roots, p.frames_folder.string());
  }
}

std::shared_ptr<CoreHandle> core_handle(SharedCore core) {
  auto handle = std::make_shared<CoreHandle>();
  handle->dispatch = [core](std::string_view op, nlohmann::json args) {
    return dispatch(core, op, std::move(args));
  };
  handle->exit_work = [core] { core_exit_work(*core, reset_pictures); };
  handle->is_item_path = [core](std::string_view path) { return is_item_path(*core, path); };
  handle->ensure_backups_folder = [core]() -> Expected<std::string> {
    const std::string folder = core->backups.root.string();
    QM_TRY(guarded_create_dir_all(*core->roots, folder));
    return folder;
  };
  return handle;
}

}  // namespace qm::app
