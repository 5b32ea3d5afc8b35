// The glue to libavif that the image-source reader and the engine's AVIF codec share: the
// decoder's owner and the conversion of a decoded image to RGBA samples.
#pragma once

#include <avif/avif.h>

#include <memory>

namespace qm::imgsrc {

struct AvifDecoderDeleter {
  void operator()(avifDecoder* d) const { avifDecoderDestroy(d); }
};
using AvifDecoderPtr = std::unique_ptr<avifDecoder, AvifDecoderDeleter>;

// Straight-alpha RGBA into `pixels` (width × height × 4 samples, rows unpadded): 16-bit samples
// when `sixteen`, else 8-bit, either rescaled to the full range of its size.
avifResult avif_to_rgba(const avifImage* image, bool sixteen, void* pixels);

}  // namespace qm::imgsrc
