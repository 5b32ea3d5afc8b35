/*
 * Decides which processing road an image takes from its source format, target format and, where
 * needed, its frame count. route_image looks up a table row and opens the bytes only if the row's
 * two roads differ and the item is not already flagged as animated. A separate check reports when
 * a GIF to GIF job lacks the gifsicle tool.
 */
#include "engine/image/routes.h"

#include <string>

#include "engine/image/gif/gif_driver.h"
#include "imagesource/image_source.h"

namespace qm {

namespace {

enum class TargetRule : uint8_t { same, other, webp };
// How an item without the animated flag is checked for frames.
enum class FrameProbe : uint8_t { none, gif_frames, image_count };

// One source format under one target rule. Equal road and unflagged values mean that frames make
// no difference, so the source is never opened for that row.
struct RouteRow {
  FileFormat source;
  TargetRule target;
  ImageRoad road;       // the road, or the animated road when the source holds frames
  ImageRoad unflagged;  // the road of a source that holds at most one frame
  FrameProbe probe;
};

// The rules listed for one source do not overlap, so row order has no effect now; with an
// overlapping row, the earlier one would win. AVIF and HEIC to WebP have no probe, so only the
// animated flag sends them down the animated road.
constexpr RouteRow kRoutes[] = {
    {FileFormat::jpeg, TargetRule::same, ImageRoad::driver, ImageRoad::driver, FrameProbe::none},
    {FileFormat::png, TargetRule::same, ImageRoad::driver, ImageRoad::driver, FrameProbe::none},
    {FileFormat::gif, TargetRule::same, ImageRoad::driver, ImageRoad::driver, FrameProbe::none},
    {FileFormat::webp, TargetRule::same, ImageRoad::driver, ImageRoad::driver, FrameProbe::none},
    {FileFormat::avif, TargetRule::same, ImageRoad::driver, ImageRoad::driver, FrameProbe::none},
    {FileFormat::heic, TargetRule::same, ImageRoad::driver, ImageRoad::driver, FrameProbe::none},
    {FileFormat::tiff, TargetRule::same, ImageRoad::driver, ImageRoad::driver, FrameProbe::none},
    {FileFormat::bmp, TargetRule::same, ImageRoad::driver, ImageRoad::driver, FrameProbe::none},
    {FileFormat::svg, TargetRule::same, ImageRoad::driver, ImageRoad::driver, FrameProbe::none},
    {FileFormat::svg, TargetRule::other, ImageRoad::svg_conversion, ImageRoad::svg_conversion,
     FrameProbe::none},
    {FileFormat::gif, TargetRule::webp, ImageRoad::animated_gif, ImageRoad::still,
     FrameProbe::gif_frames},
    {FileFormat::png, TargetRule::webp, ImageRoad::animated_sequence, ImageRoad::still,
     FrameProbe::image_count},
    {FileFormat::avif, TargetRule::webp, ImageRoad::animated_sequence, ImageRoad::still,
     FrameProbe::none},
    {FileFormat::heic, TargetRule::webp, ImageRoad::animated_sequence, ImageRoad::still,
     FrameProbe::none},
};

// A null result is normal, for example for JPEG to WebP, and route_image turns it into the still
// road.
const RouteRow* find_row(FileFormat source, FileFormat target) {
  for (const RouteRow& row : kRoutes) {
    if (row.source != source) continue;
    const bool match = (row.target == TargetRule::same && target == source) ||
                       (row.target == TargetRule::other && target != source) ||
                       (row.target == TargetRule::webp && target == FileFormat::webp);
    if (match) return &row;
  }
  return nullptr;
}

// Two frames or more. GIF: the decoder may use at most kMaxGifFrameBytes; a failure to open means
// a still picture.
bool holds_frames(FrameProbe probe, std::string_view bytes) {
  if (probe == FrameProbe::none) return false;
  SourceLimits limits;
  // The memory cap applies to the GIF probe alone; the image_count probe keeps the default limits.
  if (probe == FrameProbe::gif_frames) limits.max_memory = kMaxGifFrameBytes;
  auto source = image_source_from_bytes(
      std::string(bytes), probe == FrameProbe::gif_frames ? std::optional(ImageType::gif) : std::nullopt,
      limits);
  return source && source->frame_count() >= 2;
}

}  // namespace

ImageRoad route_image(FileFormat source, FileFormat target, bool animated, std::string_view bytes) {
  const RouteRow* row = find_row(source, target);
  if (!row) return ImageRoad::still;
  // The cheap tests come first, since probing copies and opens the whole source. An unflagged PNG
  // going to WebP takes the animated road with two frames and the still road with one.
  if (row->road == row->unflagged || animated) return row->road;
  return holds_frames(row->probe, bytes) ? row->road : row->unflagged;
}

std::optional<std::string> image_unavailable_reason(const Item& item, const Plan& plan,
                                                    const EngineLocator& locator) {
  // The tool is looked up only when both formats are GIF, as the conditions stop at the first
  // false one. An empty result means this check found no obstacle.
  if (item.format == FileFormat::gif && plan.target_format == FileFormat::gif &&
      !locate_tool(locator, "gifsicle").ok())
    return std::string(kGifsicleMissing);
  return std::nullopt;
}

}  // namespace qm
