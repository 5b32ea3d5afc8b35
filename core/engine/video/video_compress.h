// The video engine's compress up to the choice of a route, the router, and the GIF-output route.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/video/ffmpeg_caps.h"
#include "engine/video/media_engines.h"
#include "jobs/job_context.h"
#include "model/recipe.h"
#include "jobs/engine.h"

namespace qm::media {

// The job's recipe for an animated GIF going to video: mp4, h264, hardware off, audio "auto", no
// height or rate cap.
Recipe gif_source_recipe(const Recipe& recipe);

struct GifOutputPlan {
  std::string filters;  // joined with ","
  double rate = 15;     // the GIF's frame rate
  std::uint32_t width = 0, height = 0;
};

// Tone-mapping (HDR source with zscale and tonemap), the rate cap at 15 or maxFps, and the size
// (640 wide at most, or the smaller side capped at maxHeight).
GifOutputPlan gif_output_plan(const MediaStream& v, const VideoRecipe& recipe,
                              const FfmpegCaps& caps);

// Chooses and runs one route for a prepared route record.
EngineOutcome route_media(const MediaRoute& route);

// The whole compress: sweep, capabilities, probe, the GIF intermediate, then route_media.
EngineOutcome video_compress(const JobContext& job, const VideoEngine& engine);

}  // namespace qm::media
