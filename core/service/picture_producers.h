// The picture producers that start from a listed item (full pictures of either side of an
// image, video frames, row thumbnails and stored trial previews, for the "qm" scheme) are
// declared in the public surface; this adds the item lookup they share.
#pragma once

#include <optional>
#include <string>

#include "model/item.h"
#include "model/job_result.h"
#include "quillmark/pictures.h"

namespace qm {

struct Core;

struct ItemCopy {
  Item item;
  std::optional<Result> result;
};

// The item and its result copied under the core state lock; "not_found", "no item {id}".
Expected<ItemCopy> preview_item_lookup(Core& core, const std::string& id);

}  // namespace qm
