// The picture producers that start from a listed item: full pictures of either side of an
// image, video frames and stored trial previews, for the "qm" scheme.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/item.h"
#include "model/job_result.h"
#include "preview/picture.h"

namespace qm {

struct Core;

struct ItemCopy {
  Item item;
  std::optional<Result> result;
};

// The item and its result copied under the core state lock; "not_found", "no item {id}".
Expected<ItemCopy> preview_item_lookup(Core& core, const std::string& id);

// A picture of the file behind `side` of an image item; none for other kinds or no file.
PictureOutcome full_picture(Core& core, const std::string& id, std::string_view side);

// One frame of a video item's side at `t_ms`; none for other kinds or no file.
PictureOutcome video_frame_picture(Core& core, const std::string& id, std::string_view side,
                                   std::uint64_t t_ms);

// A stored trial preview by its key; none for an unknown key.
PictureOutcome preview_picture(Core& core, std::string_view key);

}  // namespace qm
