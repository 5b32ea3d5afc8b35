// The lossless optimiser on a thread of its own: the job thread waits for the answer in 20 ms
// slices and asks its cancel test between them, so a stop is noticed at once even during a long
// thorough run. A thread given up on is asked to stop early and its answer is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "engine/image/encode_options.h"
#include "engine/image/png/optimiser/png_optimiser.h"

namespace qm {

inline constexpr std::chrono::milliseconds kOptimiserWaitSlice{20};

// The optimiser's work as the thread runs it: bytes and the stop flag in, an answer out.
using OptimiserWork = std::function<Expected<std::string>(const std::atomic<bool>& stop)>;

// Optimised bytes; cancelled; "engine_failed" "pngpress: {error}" when the optimiser fails or
// its thread cannot start; "engine_panic" "pngpress stopped unexpectedly" when the thread ends
// without an answer. `progress`, when set, gets the optimiser's share done on the calling thread,
// each time it has grown, between the waiting slices.
StopOr<std::string> run_png_optimiser(std::string_view png, PngOptimiserMode mode,
                                      const CancelTest& cancel,
                                      const OptimiserProgress& progress = {});

// The same waiting around any work (tests hold the thread with their own); `each_slice`, when
// set, runs on the calling thread after every waiting slice and once more when the answer is in.
StopOr<std::string> run_on_optimiser_thread(OptimiserWork work, const CancelTest& cancel,
                                            const std::function<void()>& each_slice = {});

// "quillmark-pngpress" cut to the 15 bytes a Linux thread name holds.
std::string optimiser_thread_name();

}  // namespace qm
