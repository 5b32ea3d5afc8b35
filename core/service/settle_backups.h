// Start-up settlement of the backup store: manifest entries whose step (backup, place or
// restore) was left under way by a process that has ended are finished or undone from what lies
// on disk, before housekeeping removes that process's temporary files or expires any batch.
//   backup/place, original in the store:
//     the output was placed (a regular file carrying a done-marker, or any file where the file
//       system keeps no user attributes) -> the entry is completed from the placed file
//     the original's path is free      -> the original moves back and the entry goes
//     the path holds the original too  -> (a copy whose source was never removed) the entry goes
//   backup/place, original not in the store, its path taken -> the move never happened: the
//     entry goes
//   restore: the original is brought back when its path is free, restore's temporary output is
//     removed and the entry marked restored; before the output was moved aside the step is
//     simply dropped
// Anything else is kept, listed with its step, and reported on standard error; housekeeping
// never expires a batch holding such an entry.
#pragma once

#include <cstdint>

namespace qm {

struct Core;

// Settles every entry whose owner has ended; returns how many were settled. Takes the backup
// store lock.
std::uint32_t settle_backups(Core& core);

}  // namespace qm
