// Animation readers over untrusted bytes: the PNG header reader (with its eXIf orientation),
// the animated PNG composer (chunk walk, frame controls, each frame decoded through libpng,
// blending and disposal) and the WebP glue (still and animated
// decoders, the status of refused bytes, the metadata rewrite over libwebpmux). The canvas cap is lowered to keep runs quick.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <webp/decode.h>

#include "engine/image/sequence/apng_composer.h"
#include "engine/image/webp/webp_codec.h"
#include "imagesource/image_source.h"
#include "imagesource/libwebp_glue.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  constexpr std::uint64_t kCap = 64ull << 20;
  (void)qm::image_source_from_bytes(std::string(bytes), qm::ImageType::png);
  (void)qm::compose_apng(bytes, kCap);
  (void)qm::decode_webp_animation(bytes, kCap);
  (void)qm::imgsrc::webp_status(bytes);
  // Stills up to 16 megapixels: a larger one only costs time in libwebp.
  int width = 0, height = 0;
  if (WebPGetInfo(data, size, &width, &height) && std::uint64_t(width) * std::uint64_t(height) <= (16u << 20))
    (void)qm::decode_webp(bytes);
  qm::KeptMetadata kept;
  kept.exif = std::string("II*\0\x08\0\0\0\0\0", 10);
  (void)qm::set_webp_metadata(bytes, kept);
  return 0;
}
