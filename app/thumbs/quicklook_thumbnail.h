// Row thumbnails: bitmap images scaled by the image-source layer; videos and audio covers
// through ffmpeg; SVG, PDF and document packages through our thumbnailer program, which runs
// apart so that a file that hangs or crashes a library can be killed. At most four are made at
// once; results, failures included, are cached by the item's recorded size and time, except a
// run that ran out of time, which says nothing about the file.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "preview/picture.h"
#include "quillmark/core.h"

namespace qm::app {

inline constexpr std::uint32_t kThumbnailSize = 192;
inline constexpr int kThumbnailJpegQuality = 80;
inline constexpr std::chrono::milliseconds kThumbnailWait{15'000};
inline constexpr std::string_view kThumbnailerName = "quillmark-thumbnailer";

struct ThumbnailOptions {
  // The thumbnailer program; none: "quillmark-thumbnailer" beside the running executable.
  std::optional<std::filesystem::path> thumbnailer;
  std::chrono::milliseconds wait = kThumbnailWait;
};

// JPEG at quality 80 when opaque, else PNG; a Picture without bytes when encoding fails.
Picture encode_thumbnail_bytes(const std::string& picture_file_bytes);

PictureOutcome quicklook_thumbnail(Core& core, const std::string& id,
                                   const ThumbnailOptions& options = {});

}  // namespace qm::app
