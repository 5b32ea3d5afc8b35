// The image head parsers and the header size reader over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "imagesource/header_size.h"
#include "probe/image_head.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)qm::png_head_facts(bytes);
  (void)qm::gif_block_walk(bytes);
  (void)qm::webp_head_facts(bytes);
  (void)qm::heif_head_facts(bytes);
  (void)qm::jpeg_head_has_gain_map(bytes);
  (void)qm::jpeg_head_has_mpf(bytes);
  (void)qm::read_header_size(bytes);
  return 0;
}
