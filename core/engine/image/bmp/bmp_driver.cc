/*
 * Decodes a bitmap only when a longest side is set, and writes a new one only when the fit reports
 * a change. The other successful paths hand back a copy of the source bytes, and score 100 goes
 * with either result.
 */
#include "engine/image/bmp/bmp_driver.h"

#include "engine/image/still_decode.h"
#include "engine/image/quality_search.h"
#include "imagesource/bmp_writer.h"

namespace qm {

namespace {

ImageDriverResult unchanged_bmp(std::string_view source) {
  return ImageDriverResult{std::string(source), {}, {}, 100.0, FileFormat::bmp};
}

// A profile describes the written samples only when it is an RGB one (bitmaps hold RGB).
bool rgb_profile(const std::optional<std::string>& icc) {
  // An ICC header takes 128 bytes and holds the colour space signature at bytes 16 to 19; the size
  // test runs first because `compare` throws when its start lies past the end.
  return icc && icc->size() >= 128 && icc->compare(16, 4, "RGB ") == 0;
}

}  // namespace

StopOr<ImageDriverResult> compress_bmp(ImageEncodeOptions& options, std::string_view source) {
  if (!options.max_edge) return unchanged_bmp(source);
  auto decoded = decode_still(source, false, options.cancel);
  if (!decoded.ok()) return Stop::fail(std::move(decoded).error());
  auto fitted = fit_within_max_edge(options.max_edge, std::move(decoded->image));
  if (!fitted.ok()) return Stop::fail(std::move(fitted).error());
  if (!fitted->second) return unchanged_bmp(source);

  RgbaImage& image = fitted->first;
  DecodedFrame frame;
  frame.width = image.width;
  frame.height = image.height;
  frame.grey = image.grey;
  if (auto* p16 = std::get_if<Bits16>(&image.pixels)) {
    frame.sixteen_bit = true;
    frame.pixels16 = std::move(*p16);
  } else {
    frame.pixels8 = std::move(std::get<Bits8>(image.pixels));
  }
  if (rgb_profile(decoded->icc)) frame.icc = std::move(decoded->icc);
  auto bytes = imgsrc::encode_bmp(frame);
  if (!bytes.ok()) return Stop::fail(std::move(bytes).error());
  return ImageDriverResult{std::move(*bytes), {}, {}, 100.0, FileFormat::bmp};
}

}  // namespace qm
