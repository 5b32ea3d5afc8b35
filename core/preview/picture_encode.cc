/*
 * Fits RGBA pixels to the PNG and JPEG encoders, copying them only when a PNG needs narrower
 * samples or opaque alpha.
 */
#include "preview/picture_encode.h"

#include "engine/image/jpeg/jpeg_codec.h"
#include "engine/image/png/png_encode.h"

namespace qm {

Expected<std::string> encode_png_picture(const RgbaImage& image, bool keep_alpha) {
  if (!image.sixteen_bit() && keep_alpha) return encode_png(image);
  RgbaImage narrow{pixels_to_8bit(image), image.width, image.height, image.grey};
  if (!keep_alpha) {
    auto& px = std::get<Bits8>(narrow.pixels);
    // Alpha is every fourth byte, at 3, 7, 11 and so on; the caller's image stays unchanged.
    for (size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  }
  return encode_png(narrow);
}

Expected<std::string> encode_jpeg_picture(const RgbaImage& image, int quality) {
  return encode_jpeg(image, JpegChroma::half, KeptMetadata{}, static_cast<float>(quality), JpegProfile::sequential);
}

}  // namespace qm
