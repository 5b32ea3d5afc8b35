// Housekeeping: first the backup entries that ended processes left under way are settled
// (settle_backups); then what the back end leaves on disk is cleaned in three steps, in order:
//   1. preview files no stored preview refers to, and every file of the frames folder;
//   2. the journals of processes that have ended: their temporary outputs, scratch folders and
//      journal files (a journal is judged by its lock file, else by its process id); then, in
//      those temporaries' folders, stray hidden temporaries no live journal lists
//      (remove_stray_temps);
//   3. unfinished manifest rewrites in every batch (remove_stale_manifest_temps), and backup
//      batches older than the retention, except batches a queued or running job uses, batches
//      holding an unsettled entry and batches whose age cannot be read.
// Runs at start-up on a detached thread and again whenever the retention setting changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fs/allowed_roots.h"
#include "platform/lock_file.h"

namespace qm {

struct Core;
struct JobQueue;
struct BackupStore;

inline constexpr std::uint32_t kDefaultRetentionDays = 7;
inline constexpr std::int64_t kDayMs = 86'400'000;

// Batches removed plus temporary outputs and scratch folders removed for dead journals. Only a
// failed batch removal fails the call (steps 1 and 2 have then run).
Expected<std::uint32_t> run_housekeeping(Core& core, std::optional<std::uint32_t> days);

// Step 1. Preview files are compared with the store's entries by canonical path, so a link in
// the cache folder's path never makes a live preview look unreferenced.
void clean_picture_folders(Core& core);

// Step 2; returns the count of removed temporary outputs (strays included) and scratch folders.
std::uint32_t clean_dead_journals(Core& core);

// Step 3 with an explicit clock (Unix ms); returns the number of batches removed.
Expected<std::uint32_t> expire_batches(Core& core, std::optional<std::uint32_t> days,
                                       std::int64_t now_ms);

// Whether the process owning a journal has ended, judged by its lock file (held open by a live
// owner) or, without one, by its process id. An ended owner's lock stays taken in `lock`, so two
// processes never clean or settle after the same journal at once. A lock still held once its
// owner's process is gone is waited for up to `child_exit_wait`: a child killed with the owner
// may hold it until it exits.
bool journal_owner_ended(const AllowedRoots& roots, const fs::path& lock_path, std::uint32_t pid,
                         LockedFile& lock,
                         std::chrono::milliseconds child_exit_wait = std::chrono::seconds(2));

// The process id a journal file name starts with ("<pid>-..."; one optional "+"), or none.
std::optional<std::uint32_t> journal_name_pid(std::string_view name);
// The name without ".json.new", ".json" or ".lock" (tested in that order), or none.
std::optional<std::string> journal_name_stem(std::string_view name);

// Batch ids of queued jobs, and batches whose manifest records an original of a running job.
// Takes the queue lock; the caller holds the store lock, so no manifest changes meanwhile.
std::set<std::string> batches_in_use(JobQueue& queue, const BackupStore& store);

}  // namespace qm
