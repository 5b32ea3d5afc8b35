/*
 * Decodes in two steps, header first and samples second, so that an oversized PNG is refused by
 * check_dimensions before frame decoding starts.
 */
#include "imagesource/raster/png_decode.h"

#include <limits>

#include "imagesource/codec.h"
#include "base/work_clock.h"

namespace qm {

namespace {

// The image-source layer answers "unsupported" for limits; every failure here is the codec's.
// Its words already name the PNG.
CoreError as_png_failure(CoreError e) {
  e.code = ErrorCode::engine_failed;
  return e;
}

}  // namespace

Expected<RgbaImage> decode_png(std::string_view bytes, const std::function<bool()>& cancel) {
  const WorkClock clock(TimedWork::decode);
  if (!imgsrc::sniff_png(bytes)) return core_error(ErrorCode::engine_failed, "png: not a PNG file");
  SourceLimits header_limits;
  // The header reader's pixel cap is lifted, which leaves the size verdict and its message to
  // check_dimensions below.
  header_limits.max_pixels = std::numeric_limits<uint64_t>::max();
  auto info = imgsrc::read_png_info(bytes, header_limits);
  if (!info.ok()) return as_png_failure(std::move(info).error());
  const FrameProperties props = info->frames.at(0).properties.value_or(FrameProperties{});
  QM_TRY(check_dimensions(props.width, props.height));

  SourceLimits limits;
  limits.max_pixels = kMaxImagePixels;
  // Eight bytes per pixel is four 16-bit samples, the largest layout RgbaImage holds.
  limits.max_memory = kMaxImagePixels * 8;  // check_dimensions is the cap
  limits.cancelled = cancel;
  auto frame = imgsrc::decode_png_frame(bytes, 0, props, limits);
  // Cancellation leaves with its own code; passing it through as_png_failure would turn it into
  // engine_failed.
  if (!frame.ok() && frame.error().code == ErrorCode::cancelled) return std::move(frame).error();
  if (!frame.ok()) return as_png_failure(std::move(frame).error());

  RgbaImage out;
  out.width = frame->width;
  out.height = frame->height;
  out.grey = frame->grey;
  // The alternative stored here is what sixteen_bit() reports from now on.
  if (frame->sixteen_bit)
    out.pixels = std::move(frame->pixels16);
  else
    out.pixels = std::move(frame->pixels8);
  return out;
}

}  // namespace qm
