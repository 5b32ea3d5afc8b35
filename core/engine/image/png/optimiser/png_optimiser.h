// Our lossless PNG optimiser: reads the image data, writes the same pixels in the smallest
// format (reductions), not interlaced, tries every row-filter strategy (trials shared out over a
// few threads; each keeps its choice of filters, and each distinct choice is compressed with
// libdeflate at a quick level), then the best filtering again with the optimal-parse coder (the
// best two, side by side, on a drawn picture), and keeps every other chunk. Filterings are built
// from their choices when compressed, as many at once as fit in kPngWorkingMemory. Its answer
// decodes to the input's pixels and is never larger than the input. Past kPngLargeFiltering the
// trials see a sample of the rows, and the answer is compressed and checked a piece at a time.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/image/png/optimiser/optimal_deflate.h"

namespace qm {

// The optimiser's name in messages and in its thread's name.
inline constexpr std::string_view kPngOptimiserName = "pngpress";

// The thorough mode does the standard one's work: its extra passes (libzopfli on the best
// filterings, the coder's full refinement of both starting models) gained under 0.5 % on drawn
// pictures and nothing on the rest, at five to fifteen times the time.
enum class PngOptimiserMode : uint8_t { standard = 0, thorough = 1 };

// libdeflate's levels: the trials' (its order of the best two filterings is level 12's on
// photos, at a fifth of the time) and the trials' again on a drawn picture (the best trial packs
// to under kDrawnShare of its bytes: level 6's shallow search misorders those filterings by up to
// 15 %, level 8's does not).
inline constexpr int kTrialLevel = 6;
inline constexpr int kDrawnTrialLevel = 8;
inline constexpr double kDrawnShare = 0.15;
// The optimal-parse coder's settings for the best filterings.
inline constexpr pngopt::OptimalDeflateSettings kFinalSettings{};

// The filterings being compressed at once, each with its stream, fit in this many bytes; a
// filtering larger than half of it is compressed alone.
inline constexpr uint64_t kPngWorkingMemory = uint64_t{512} << 20;
// Trials compressed side by side at most.
inline constexpr uint64_t kPngTrialThreads = 4;

// Filterings past this size are a large picture's (4 MP of RGBA, 8 of RGB), as are pictures of
// more pixels than kPngLargePixels: its trials choose and rank on a sample of its rows, and its
// one finalist is compressed by the optimal parse (up to 64 MiB of rows that do not pack over a
// hundred to one) or a piece at a time.
inline constexpr uint64_t kPngLargeFiltering = uint64_t{32} << 20;
inline constexpr uint64_t kPngLargePixels = 8'000'000;
// A large picture's work beside its rows: the trials' sample, the pieces being compressed, or
// the optimal-parse coder's filtering (up to 64 MiB) and its threads' working memory.
inline constexpr uint64_t kPngLargeWork = uint64_t{256} << 20;

// The optimiser's peak for a picture of `pixels` whose rows take `bytes_per_pixel` bytes: the
// rows read and packed in the format written (two copies at most, whatever the trial count),
// then the filterings compressed at once with their streams, or a large picture's bounded work.
constexpr uint64_t png_optimiser_memory(uint64_t pixels, uint64_t bytes_per_pixel) {
  const uint64_t filtered = pixels * bytes_per_pixel;
  if (filtered > kPngLargeFiltering || pixels > kPngLargePixels) return 2 * filtered + kPngLargeWork;
  const uint64_t at_once = filtered ? std::clamp<uint64_t>(kPngWorkingMemory / (2 * filtered), 1, kPngTrialThreads) : 1;
  return 2 * filtered + at_once * 2 * filtered;
}

// The optimised PNG, or the input itself when nothing smaller comes out, when the input is an
// animation (APNG) or when the pixels of a trial do not match. `stop`, when set, is polled
// between trials and ends the run with "cancelled". `progress`, when set, gets the share of the
// run done (0 to 1) after each filter trial and each final compression, from any of the run's
// threads. Errors ("engine_failed"): the PNG cannot be read.
using OptimiserProgress = std::function<void(double)>;
Expected<std::string> optimise_png(std::string_view png, PngOptimiserMode mode,
                                   const std::atomic<bool>* stop = nullptr,
                                   const OptimiserProgress& progress = {});

}  // namespace qm
