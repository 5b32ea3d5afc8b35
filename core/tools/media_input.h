// The options that confine every ffmpeg and ffprobe input to one local media file: a list of
// real containers and elementary streams, and the file and pipe protocols only. Playlists and
// manifests (hls, dash, concat, sdp, image2 patterns, ...) name other files or hosts, so they are
// not on the list and their opening fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm {

// ffmpeg demuxer names (any name of a "mov,mp4,m4a,..." entry matches).
inline constexpr std::string_view kMediaFormatWhitelist =
    "mov,matroska,avi,asf,flv,live_flv,mpeg,mpegts,mpegvideo,m4v,h264,hevc,ogg,mp3,aac,loas,wav,"
    "w64,aiff,flac,caf,rm,mxf,dv,ape,wv,tak,tta,amr,amrnb,amrwb,ac3,eac3,dts,dtshd,dsf,iff,au,"
    "mpc,mpc8,truehd,mlp,gif,apng,png_pipe,webp_pipe";
inline constexpr std::string_view kMediaProtocolWhitelist = "file,pipe";

// "-protocol_whitelist", "file,pipe", "-format_whitelist", <the list>: input options, placed
// before an ffmpeg "-i" or anywhere before ffprobe's input.
std::vector<std::string> media_input_options();

// Appends media_input_options(), "-i" and `path`.
void push_media_input(std::vector<std::string>& args, std::string path);

// Whether ffprobe's "format_name" (a comma list) names a format on the list.
bool media_format_allowed(std::string_view format_name);

// For run_tool: ffmpeg's every "-i" must follow the options (after the previous input), and
// ffprobe's arguments must hold them unless they are a lone "-version". Other tools pass.
// "internal" naming the tool otherwise.
Status check_media_inputs_confined(std::string_view tool, const std::vector<std::string>& args);

}  // namespace qm
