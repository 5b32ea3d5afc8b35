// The PNG optimiser's reader over untrusted bytes: chunks, header, palette, transparency, the
// image data inflated and unfiltered (Adam7 too); then the reduction scan and the re-packing of
// what it read; libpng's row-by-row check of the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/image/png/optimiser/png_layout.h"
#include "engine/image/png/optimiser/reductions.h"
#include "engine/image/png/optimiser/same_pixels.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)qm::pngopt::same_pixels_by_rows(bytes, bytes);
  auto layout = qm::pngopt::read_png_layout(bytes);
  if (!layout.ok()) return 0;
  const qm::pngopt::PixelFormat format = qm::pngopt::reduced_format(*layout);
  (void)qm::pngopt::pack_rows(*layout, format);
  (void)qm::pngopt::pack_rows(qm::pngopt::layout_pixels(*layout), format, layout->interlaced);
  return 0;
}
