/*
 * Opens image bytes, decodes one frame and returns its pixels with the profile and orientation,
 * leaving any turning to the caller. Dimensions are checked before the decode from the reported
 * size and again after it from the real frame. Pixels converted from CMYK or Lab come back without
 * a profile, and the caller can attach the one from srgb_icc_profile.
 */
#include "engine/image/still_decode.h"

#include <lcms2.h>

#include <string>

#include "imagesource/image_source.h"
#include "model/item.h"
#include "base/work_clock.h"

namespace qm {

Expected<DecodedStill> decode_still(std::string_view bytes, bool first_frame,
                                    const CancelTest& cancel, std::optional<ImageType> hint) {
  const WorkClock clock(TimedWork::decode);
  SourceLimits limits;
  limits.max_pixels = kMaxImagePixels;
  // Eight bytes a pixel leaves room for four 16-bit channels.
  limits.max_memory = kMaxImagePixels * 8;  // check_dimensions is the cap
  if (cancel) limits.cancelled = cancel;
  auto source = open_image_source(std::string(bytes), hint, limits);
  // The readers' own words: a library's failure is already said about the file.
  if (!source.ok()) return core_error(ErrorCode::engine_failed, source.error().message);
  const size_t index = first_frame ? 0 : pick_primary_frame(*source);
  const auto props = image_source_pixel_size(*source, index);

  DecodedStill out;
  out.orientation = props ? props->orientation : 0;
  // Refuses an oversized picture before its pixels are decoded; when no size is reported, the
  // check after the decode has to catch it.
  if (props) QM_TRY(check_dimensions(props->width, props->height));
  auto frame = decode_frame(*source, index, limits);
  if (!frame.ok()) {
    // Cancellation keeps its own code so that callers can tell it from a failed decode.
    if (frame.error().code == ErrorCode::cancelled) return std::move(frame).error();
    return core_error(ErrorCode::engine_failed, frame.error().message);
  }
  QM_TRY(check_dimensions(frame->width, frame->height));
  const std::string model = props && props->color_model ? *props->color_model : "";
  out.converted = model == "CMYK" || model == "Lab";
  // The source's CMYK or Lab profile would no longer describe pixels drawn into sRGB, so it is
  // left out.
  if (!out.converted) out.icc = std::move(frame->icc);
  out.image.width = frame->width;
  out.image.height = frame->height;
  out.image.grey = frame->grey;
  if (frame->sixteen_bit)
    out.image.pixels = std::move(frame->pixels16);
  else
    out.image.pixels = std::move(frame->pixels8);
  return out;
}

const std::optional<std::string>& srgb_icc_profile() {
  // A local static is initialised once even with several threads calling. A failure is kept as
  // well and not tried again.
  static const std::optional<std::string> profile = []() -> std::optional<std::string> {
    cmsHPROFILE p = cmsCreate_sRGBProfile();
    if (!p) return std::nullopt;
    cmsUInt32Number size = 0;
    std::optional<std::string> out;
    // The call with a null buffer only reports the size needed; the second call fills a buffer of
    // that size.
    if (cmsSaveProfileToMem(p, nullptr, &size) && size > 0) {
      std::string bytes(size, '\0');
      if (cmsSaveProfileToMem(p, bytes.data(), &size)) out = std::move(bytes);
    }
    cmsCloseProfile(p);
    return out;
  }();
  return profile;
}

std::string format_extension(FileFormat format) {
  switch (format) {
    case FileFormat::jpeg: return "jpg";
    case FileFormat::png: return "png";
    case FileFormat::gif: return "gif";
    case FileFormat::webp: return "webp";
    case FileFormat::avif: return "avif";
    case FileFormat::heic: return "heic";
    default: return std::string(format_name(format));
  }
}

}  // namespace qm
