#include <unistd.h>

#include "fs/guarded_calls.h"
#include "preview/picture_state.h"

namespace qm {

namespace {

// Removes the folder only when it is empty: another instance's subfolder keeps it.
void remove_if_empty(const AllowedRoots& roots, const std::filesystem::path& folder) {
  auto checked = check_allowed_path(roots, folder.native());
  if (!checked.ok()) return;
  auto c = path_to_cstring(*checked);
  if (c.ok()) (void)::rmdir(c->c_str());
}

}  // namespace

void reset_picture_state(PictureState& p, const AllowedRoots& roots) {
  p.preview_tokens.cancel_all();
  p.frame_tokens.cancel_all();
  (void)p.preview_store.clear();
  p.display_cache.clear();
  p.frame_cache.clear();
  // Only this process's folders: another instance may still be using its own.
  (void)guarded_remove_dir_all(roots, p.preview_folder.native());
  (void)guarded_remove_dir_all(roots, p.frames_folder.native());
  if (p.preview_root != p.preview_folder) remove_if_empty(roots, p.preview_root);
  if (p.frames_root != p.frames_folder) remove_if_empty(roots, p.frames_root);
}

}  // namespace qm
