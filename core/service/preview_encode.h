// previewEncode: one trial encode of an item's original with an edited recipe, written into the
// preview folder and stored in the PreviewStore under a fresh key. A newer request for the same
// item supersedes an older one, whose engine run is cancelled through its PreviewTokens flag.
// Locks, one at a time and never nested: the core state lock, the engine registry's, the
// PreviewTokens mutex, the PreviewStore lock. The engine runs outside every lock.
#pragma once

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "service/dispatch_args.h"

namespace qm {

struct Core;

// {"key", "size", "format", "score"?}; nothing is stored for a failed request and its trial
// output is removed.
Expected<nlohmann::json> preview_encode(Core& core, const PreviewArgs& args);

// The keep rule of a trial encode: the output is shown when its format differs, the engine made
// a change the recipe asked for, or it saves at least 2048 bytes and at least 5 %.
bool preview_output_kept(std::uint64_t original_size, std::uint64_t output_size,
                         bool format_differs, bool changed);

}  // namespace qm
