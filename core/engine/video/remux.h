// Stream copy: the video moved into another container, or its audio dropped, without
// re-encoding the picture.
#pragma once

#include <optional>
#include <string_view>

#include "engine/video/media_engines.h"
#include "model/item.h"
#include "jobs/engine.h"

namespace qm::media {

// Whether the container takes the video codec (ffprobe name) as it is.
bool video_copy_accepted(FileFormat target, std::string_view codec);

// The lossless audio encoder for audio the container does not take: mkv "flac", mov and mp4
// "alac"; none otherwise.
std::optional<std::string_view> lossless_audio_encoder(FileFormat target);

// Copies the video (and the audio the target takes, else a lossless conversion of it) into the
// plan's target format, then verifies the output.
EngineOutcome remux_media(const MediaRoute& route);

}  // namespace qm::media
