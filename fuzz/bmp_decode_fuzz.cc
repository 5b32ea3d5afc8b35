// The bitmap decoder over untrusted bytes: headers, palettes, bit fields and run-length data,
// under a lowered pixel limit.
#include <cstddef>
#include <cstdint>
#include <string>

#include "imagesource/image_source.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qm::SourceLimits limits;
  limits.max_pixels = 4'000'000;
  limits.max_memory = 64'000'000;
  auto source = qm::image_source_from_bytes(std::string(reinterpret_cast<const char*>(data), size),
                                            qm::ImageType::bmp, limits);
  if (source && source->type() == qm::ImageType::bmp) (void)qm::decode_frame(*source, 0, limits);
  return 0;
}
