// A job's processor share: how many processors the threads a job starts (its own pools, its
// tools' thread options) may keep busy together, so that over the running jobs they add up to at
// most the processors the process may use. It is the job's own lane plus the spare lanes
// (spare_lanes.h) the job's thread borrowed the last time it read its share. A thread keeps what
// it borrowed until it reads its share again, gives it back or ends, so a job hands its borrowed
// lanes back at its next step once the queue has started other jobs (nothing is spare then).
#pragma once

namespace qm {

// Whatever the caller asks, a share is never larger.
inline constexpr unsigned kLargestShare = 64;

// On a thread doing background work (in_background(): a job's, or one it started): first gives
// back what the thread holds, then borrows up to min(most, usable_processors()) − 1 spare lanes
// and answers 1 + those. Elsewhere (the page's answers, at normal priority, are not held to a
// job's share): min(most, usable_processors()). At least 1.
unsigned processor_share(unsigned most = kLargestShare);

// Gives back the lanes the calling thread borrowed for its share (a job's end).
void give_back_share();

}  // namespace qm
