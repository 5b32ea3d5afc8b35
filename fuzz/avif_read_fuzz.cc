// The AVIF reading glue over untrusted bytes: the image count, the display boxes, the first
// image's decode and the whole sequence's decode (under a lowered ceiling), each through libavif.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/image/avif/avif_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)qm::avif_image_count(bytes);
  (void)qm::avif_transform(bytes);
  (void)qm::decode_avif(bytes);
  (void)qm::decode_avif_sequence_within(bytes, 64'000'000);
  return 0;
}
