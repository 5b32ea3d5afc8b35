// Reconnection of earlier outputs: files this application wrote in an earlier launch, whose
// originals the backup store still keeps, come back with a "done" result carrying the backup id.
#pragma once

#include <vector>

#include "model/job_result.h"
#include "model/item.h"

namespace qm {

struct Core;

// One result per probed item (walk order) that carries a done-marker and matches a restorable
// backup entry by path, size and modification time. Reads the backup store with no core lock
// held. To be completed with the backup store's manifests; until then it reconnects nothing.
std::vector<Result> reconnect_earlier_outputs(Core& core, const std::vector<Item>& items);

}  // namespace qm
