// The pictures the shell serves under its "qm" scheme: what every producer answers (encoded
// bytes with their MIME type), the producers that start from a listed item, and the reset at
// exit. A picture without bytes is a real value (a failure remembered for its key).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillmark/error.h"

namespace qm {

struct Core;

struct Picture {
  std::shared_ptr<const std::string> bytes;  // shared between caches and responses; null: none
  std::string mime;                          // "image/jpeg", "image/png", ...

  bool has_bytes() const { return bytes && !bytes->empty(); }
};

inline Picture make_picture(std::string bytes, std::string mime) {
  return Picture{std::make_shared<const std::string>(std::move(bytes)), std::move(mime)};
}

// A picture, no picture (none), or an error.
using PictureOutcome = Expected<std::optional<Picture>>;

// A picture of the file behind `side` of an image item; none for other kinds or no file.
PictureOutcome full_picture(Core& core, const std::string& id, std::string_view side);

// One frame of a video item's side at `t_ms`; none for other kinds or no file.
PictureOutcome video_frame_picture(Core& core, const std::string& id, std::string_view side,
                                   std::uint64_t t_ms);

// A stored trial preview by its key; none for an unknown key.
PictureOutcome preview_picture(Core& core, std::string_view key);

inline constexpr std::chrono::milliseconds kThumbnailWait{15'000};
inline constexpr std::string_view kThumbnailerName = "quillmark-thumbnailer";

struct ThumbnailOptions {
  // The thumbnailer program; none: "quillmark-thumbnailer" beside the running executable.
  std::optional<std::filesystem::path> thumbnailer;
  std::chrono::milliseconds wait = kThumbnailWait;
};

// A listed item's row thumbnail (at most 192 pixels a side): bitmap images scaled in process;
// videos and audio covers through ffmpeg; SVG, PDF and document packages through the
// thumbnailer program, killed after `options.wait`. At most four are made at once; results,
// failures included, are cached by the item's recorded size and time, except a run that ran out
// of time, which says nothing about the file.
PictureOutcome quicklook_thumbnail(Core& core, const std::string& id,
                                   const ThumbnailOptions& options = {});

// The picture side's exit reset: request tokens cancelled, stored previews dropped, the
// "preview" and "frames" folders removed (failures ignored). The thumbnail cache stays.
void reset_pictures(Core& core);

// The thumbnailer program's "package" kind: writes the picture a document package stores of
// itself from `in` to `out` as it is (PNG or JPEG); false when there is none.
bool write_package_cover(const char* in, const char* out);

}  // namespace qm
