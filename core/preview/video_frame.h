// Single frames of a video through ffmpeg: one run per request writing a PNG or JPEG into this
// process's frames folder, read back, deleted and cached by frame key. The newest request per
// item and side cancels the one still running.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "model/item.h"
#include "platform/file_stat.h"
#include "preview/picture.h"
#include "preview/picture_state.h"
#include "tools/tool_context.h"

namespace qm {

inline constexpr std::uint64_t kDefaultFrameMs = 40;
inline constexpr std::uint64_t kFramePngPixels = 2'088'960;
inline constexpr std::uint32_t kFrameMaxSide = 3840;

// The time a request for `t` grabs: without a duration (or 0) t itself; else at most the
// duration minus one frame (ceil(1000 / fps), 40 ms without a positive rate), never below 0.
std::uint64_t clamp_frame_time(std::uint64_t t, const MediaInfo& info);

// "{seconds}.{milliseconds:03}".
std::string frame_seek_text(std::uint64_t t_ms);

// ffmpeg's arguments for one frame at `t_ms`: seek before the input, the first video stream,
// the tone-map chain when asked, square pixels, a cap of `max_side` on the long side, PNG (rgb24)
// or JPEG (-q:v 2, yuvj444p).
std::vector<std::string> grab_video_frame(const std::string& input, const std::string& output,
                                          std::uint64_t t_ms, bool tonemap, bool png,
                                          std::uint32_t max_side = kFrameMaxSide);

// Whether ffmpeg lists both "zscale" and "tonemap"; asked once per picture state (a check that
// `cancel` ended answers false and is asked again next time).
bool tonemap_filters_available(PictureState& pictures, const ToolContext& tools,
                               const CancelToken& cancel);

// HLG, PQ and Dolby Vision count; a gain map does not.
bool is_hdr_video(const std::optional<HdrKind>& hdr);

// One side's file of a video item, already checked and measured by the caller.
struct FrameSource {
  std::string item_id;
  std::string side;                // "original" or "output"
  std::filesystem::path path;      // resolved, inside the allowed folders
  FileStat meta;                   // its size and modification time
  MediaInfo info;                  // the item's recorded facts (both sides use them)
};

// Steps of one frame request from the cache lookup on. Answers the frame (possibly without
// bytes), "cancelled" "a newer request replaced this one", ffmpeg's run error, or the frames
// folder's error.
PictureOutcome extract_video_frame(PictureState& pictures, const ToolContext& tools,
                                   const FrameSource& source, std::uint64_t t_ms);

}  // namespace qm
