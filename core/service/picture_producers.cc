/*
 * Turns an item id, or a preview key, into a picture to display. The calls that take an id first
 * copy the item under the state lock, then do the file and decoding work without it, so a slow
 * render does not block the list. Full pictures and video frames pick their file by side, while
 * thumbnails use the item's own path and pass through a cache and a slot. An empty optional means
 * that there is nothing to show for this item; failures such as an unknown id come back as errors.
 */
#include "service/picture_producers.h"

#include <mutex>

#include "fs/checked_file.h"
#include "fs/guarded_calls.h"
#include "preview/display_picture.h"
#include "preview/file_key.h"
#include "preview/preview_by_key.h"
#include "preview/quicklook_thumbnail.h"
#include "preview/video_frame.h"
#include "probe/magic.h"
#include "service/core.h"
#include "service/item_paths.h"
#include "service/replan.h"

namespace qm {

namespace {

constexpr std::size_t kSniffHead = 65'536;

// The lower-case extension of the file name; empty without one or when it is not UTF-8.
std::string name_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  // Goes by bytes: one of 0x80 or above gives an empty extension, so "é.jpg" yields none and the
  // sniffing has just the file's head to go on.
  for (unsigned char c : name)
    if (c >= 0x80) return {};
  return extension_of(name);
}

}  // namespace

Expected<ItemCopy> preview_item_lookup(Core& core, const std::string& id) {
  std::lock_guard lock(core.state->lock);
  const Item* item = find_item(core.state->state, id);
  if (!item) return core_error(ErrorCode::not_found, "no item " + id);
  // A copy, because items_remove or items_clear may drop the item once the lock is gone. The
  // result stays nullopt for an item that has none.
  ItemCopy copy{*item, std::nullopt};
  if (auto it = core.state->state.results.find(id); it != core.state->state.results.end())
    copy.result = it->second;
  return copy;
}

PictureOutcome full_picture(Core& core, const std::string& id, std::string_view side) {
  QM_ASSIGN_OR_RETURN(ItemCopy copy, preview_item_lookup(core, id));
  if (copy.item.kind != FileKind::image) return std::optional<Picture>{};
  const auto file = resolve_side_path(*core.roots, core.backups, copy.item.path,
                                      copy.result ? &*copy.result : nullptr, side);
  if (!file) return std::optional<Picture>{};
  FileFormat format = copy.item.format;
  // An output may be in another format than its source, so the item's recorded format serves just
  // the other sides. An unrecognised head still goes to the renderer, as unknown.
  if (side == "output") {
    QM_ASSIGN_OR_RETURN(CheckedFile f, CheckedFile::open(*core.roots, file->native()));
    QM_ASSIGN_OR_RETURN(std::string head, f.read_head(kSniffHead));
    format = sniff_format(head, name_extension(*file)).value_or(FileFormat::unknown);
  }
  QM_ASSIGN_OR_RETURN(Picture p,
                      render_display_picture(*core.pictures, *core.roots, file->native(), format));
  return std::optional<Picture>(std::move(p));
}

PictureOutcome video_frame_picture(Core& core, const std::string& id, std::string_view side,
                                   std::uint64_t t_ms) {
  QM_ASSIGN_OR_RETURN(ItemCopy copy, preview_item_lookup(core, id));
  if (copy.item.kind != FileKind::video) return std::optional<Picture>{};
  const auto file = resolve_side_path(*core.roots, core.backups, copy.item.path,
                                      copy.result ? &*copy.result : nullptr, side);
  if (!file) return std::optional<Picture>{};
  // The path is checked before its metadata is read, and both calls and the frame source then work
  // on the same resolved path.
  QM_ASSIGN_OR_RETURN(std::filesystem::path resolved, check_allowed_path(*core.roots, file->native()));
  QM_ASSIGN_OR_RETURN(FileMetadata meta, guarded_metadata(*core.roots, resolved.native()));
  FrameSource source{id, std::string(side), std::move(resolved), meta, copy.item.info};
  return extract_video_frame(*core.pictures, core.tools, source, t_ms);
}

PictureOutcome preview_picture(Core& core, std::string_view key) {
  return preview_by_key(*core.pictures, *core.roots, key);
}

PictureOutcome quicklook_thumbnail(Core& core, const std::string& id,
                                   const ThumbnailOptions& options) {
  QM_ASSIGN_OR_RETURN(ItemCopy copy, preview_item_lookup(core, id));
  QM_ASSIGN_OR_RETURN(std::filesystem::path resolved,
                      check_allowed_path(*core.roots, copy.item.path));
  // Size and time are those recorded in the item, so a new record of a changed file leads to a new
  // key.
  const std::string key = file_key(resolved, copy.item.size, copy.item.modified_at);
  ThumbnailState& thumbs = *core.thumbnails;
  // Looked up before taking the slot, so a hit never waits for a thumbnail in the making.
  if (auto hit = lru_get(thumbs.cache, key)) return std::optional<Picture>(*hit);

  thumbs.take_slot();
  // Looked up again because the wait may have been for this very key: of two requests for one
  // file, the second finds here what the first stored. Past take_slot, a new early return must
  // release the slot as this one does.
  if (auto hit = lru_get(thumbs.cache, key)) {
    thumbs.release_slot();
    return std::optional<Picture>(*hit);
  }
  const ThumbnailTools with{*core.roots, *core.pictures, core.tools, core.locator};
  // A picture made after a timeout is returned but not cached, so the next request tries again.
  MadeThumbnail made = make_thumbnail(with, copy.item, resolved, options);
  // Stored before the slot is freed, so that a request waiting for the slot finds it.
  if (!made.timed_out) lru_put(thumbs.cache, key, made.picture, thumbs.budget);
  thumbs.release_slot();
  return std::optional<Picture>(std::move(made.picture));
}

void reset_pictures(Core& core) {
  if (!core.pictures || !core.roots) return;
  reset_picture_state(*core.pictures, *core.roots);
}

}  // namespace qm
