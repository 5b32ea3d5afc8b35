// Queries on the listed items for the shell and the picture side: is a path one of ours (declared
// in the public surface), and which file is behind an item's "original" or "output" side.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "fs/allowed_roots.h"
#include "jobs/backup_store.h"
#include "model/job_result.h"
#include "quillmark/core.h"

namespace qm {

struct Core;

// The file behind `side` ("original" or "output") of an item; none when there is none. Takes no
// core lock: the caller copies the item's path and result out of the state first. Never fails.
std::optional<std::filesystem::path> resolve_side_path(const AllowedRoots& roots,
                                                       const BackupStore& backups,
                                                       std::string_view item_path,
                                                       const Result* result,
                                                       std::string_view side);

}  // namespace qm
