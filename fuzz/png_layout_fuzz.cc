// The PNG optimiser's reader over untrusted bytes: chunks, header, palette, transparency, the
// image data inflated and unfiltered (Adam7 too); then the reduction scan and the re-packing of
// what it read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/image/png/optimiser/png_layout.h"
#include "engine/image/png/optimiser/reductions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto layout = qm::pngopt::read_png_layout(bytes);
  if (!layout.ok()) return 0;
  const qm::pngopt::PixelFormat format = qm::pngopt::reduced_format(*layout);
  (void)qm::pngopt::pack_rows(layout->pixels, format, layout->interlaced);
  return 0;
}
