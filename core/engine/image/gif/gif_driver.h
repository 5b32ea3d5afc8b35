// GIF stays GIF: gifsicle optimises the source once without loss (resizing it when the recipe
// asks), and unless the goal is Lossless the quality search drives gifsicle's lossy mode. GIF is
// decoded only to score gifsicle's output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/image/image_codecs.h"
#include "engine/image/quality_search.h"
#include "quality/metric.h"
#include "tools/tool_context.h"

namespace qm {

// What one gifsicle run works from, built once per job.
struct GifJob {
  ImageEncodeOptions& options;
  std::string source_path;  // the item's path
  std::string output_path;  // the job's hidden temporary output; every run overwrites it
  bool resize = false;
  uint32_t width = 0, height = 0;  // the target size when resizing
  const CancelToken& cancel;
  const AllowedRoots& roots;  // for reading gifsicle's output
  const ToolContext& tools;   // finds and runs gifsicle
  // The source's logical screen: a resize crops every frame to it first, so frames that reach
  // past it neither shift nor shrink the picture.
  uint32_t screen_width = 0, screen_height = 0;
};

// gifsicle's lossy level for a search quality q (0 to 79): round((80 − q)² × 1000 / 6400), q
// clamped to 0..80; 0 means no lossy argument.
int32_t lossy_level(uint32_t q);

// gifsicle's whole command line for one run at `level`.
std::vector<std::string> gifsicle_arguments(const GifJob& job, int32_t level);

// Runs gifsicle, counts the probe and reads the output back.
StopOr<std::string> run_gifsicle(GifJob& job, int32_t level);

// One search probe: gifsicle at lossy_level(q), decoded and scored against `reference` at the
// (downscaled) canvas size.
StopOr<Encoded> gifsicle_candidate(GifJob& job, const AnimationReference& reference, uint32_t q);

// Fails with "this path needs a file job" without a job context.
StopOr<ImageDriverResult> compress_gif(ImageEncodeOptions& options, std::string_view bytes);

inline constexpr std::string_view kGifsicleMissing =
    "GIF compression needs the bundled gifsicle, which is missing from this build";

}  // namespace qm
