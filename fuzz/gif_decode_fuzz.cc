// The GIF decoder over untrusted bytes: giflib's records read one by one, each image drawn onto
// the canvas with its transparency and disposal, under lowered memory limits.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/image/gif/gif_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)qm::decode_gif(bytes, {.max_frame_bytes = 4'000'000, .max_canvas_bytes = 64'000'000});
  return 0;
}
