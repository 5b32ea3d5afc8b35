// Background work's priority: the threads that run jobs (and the tools they start, which inherit
// it) yield the processors and the disk to the window and to the core's answers to the page.
#pragma once

namespace qm {

// The niceness of background work.
inline constexpr int kBackgroundNice = 10;
// Its I/O priority: the best-effort class at its lowest level.
inline constexpr int kBackgroundIoLevel = 7;

// Lowers the calling thread (only it: a niceness and an I/O priority are a thread's own on Linux)
// to background work's niceness and I/O priority, never raising either. Threads and processes it
// starts afterwards inherit both.
void lower_to_background();

// Whether the calling thread does background work: lowered itself, or started by a thread that
// was (its I/O priority is background work's or lower; a process started under `nice` alone is not
// background work).
bool in_background();

}  // namespace qm
