// BMP in, BMP out: only a downscale is ever written; at its own size the source comes back
// unchanged (the keep rule then keeps the original).
#pragma once

#include <string_view>

#include "engine/image/image_codecs.h"

namespace qm {

StopOr<ImageDriverResult> compress_bmp(ImageEncodeOptions& options, std::string_view source);

}  // namespace qm
