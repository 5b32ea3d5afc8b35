/*
 * Describes the caller's buffer to libavif as RGBA and lets avifImageYUVToRGB fill it; a 100-pixel
 * row takes 800 bytes at 16 bits, 400 at 8.
 */
#include "imagesource/avif_glue.h"

namespace qm::imgsrc {

avifResult avif_to_rgba(const avifImage* image, bool sixteen, void* pixels) {
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, image);
  rgb.format = AVIF_RGB_FORMAT_RGBA;
  rgb.depth = sixteen ? 16 : 8;
  rgb.pixels = static_cast<uint8_t*>(pixels);
  rgb.rowBytes = image->width * 4 * (sixteen ? 2 : 1);
  return avifImageYUVToRGB(image, &rgb);
}

}  // namespace qm::imgsrc
