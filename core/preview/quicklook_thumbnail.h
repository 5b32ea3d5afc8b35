// Row thumbnails: bitmap images scaled by the image-source layer; videos and audio covers
// through ffmpeg; SVG, PDF and document packages through our thumbnailer program, which runs
// apart so that a file that hangs or crashes a library can be killed. The cache and the four
// generation slots around this are the service's (quicklook_thumbnail).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "fs/allowed_roots.h"
#include "model/item.h"
#include "preview/picture_state.h"
#include "quillmark/pictures.h"
#include "quillmark/tools.h"
#include "tools/tool_context.h"

namespace qm {

inline constexpr std::uint32_t kThumbnailSize = 192;
inline constexpr int kThumbnailJpegQuality = 80;

// JPEG at quality 80 when opaque, else PNG; a Picture without bytes when encoding fails.
Picture encode_thumbnail_bytes(const std::string& picture_file_bytes);

// A made thumbnail; one that ran out of time says nothing about the file and is not kept.
struct MadeThumbnail {
  Picture picture;
  bool timed_out = false;
};

// What making a thumbnail reaches: the allowed folders, the picture side's folders, the external
// programs, and where the running executable lies (the thumbnailer is found beside it).
struct ThumbnailTools {
  const AllowedRoots& roots;
  PictureState& pictures;
  const ToolContext& tools;
  const EngineLocator& locator;
};

// The thumbnail of `item`, whose file is `path` (resolved and allowed); a Picture without bytes
// when the file gives none.
MadeThumbnail make_thumbnail(const ThumbnailTools& with, const Item& item,
                             const std::filesystem::path& path, const ThumbnailOptions& options);

}  // namespace qm
