// The GIF decoder over untrusted bytes: the block walk that counts the frames (under a small cap
// and a stop test that fires after a while), then giflib's records read one by one, each image
// drawn onto the canvas with its transparency and disposal, under lowered memory limits.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/image/gif/gif_decode.h"
#include "imagesource/gif_blocks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  int asked = 0;
  std::uint64_t seen = 0;
  const auto walk = qm::imgsrc::walk_gif_blocks(
      bytes, 64, [&asked] { return ++asked > 2; }, [&seen](bool) { ++seen; });
  if (seen != walk.images) __builtin_trap();
  (void)qm::decode_gif(bytes, {.max_frame_bytes = 4'000'000, .max_canvas_bytes = 64'000'000});
  return 0;
}
