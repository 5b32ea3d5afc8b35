// The PNG decoder of the image engine: libpng with expansion (palette to RGB(A), low-bit grey to
// 8 bits, tRNS to alpha), 16-bit samples kept, no colour management; only the default image of an
// animated PNG. libpng's own working memory is capped at 64 MiB.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"
#include "imagesource/raster/rgba_image.h"

namespace qm {

// Errors ("engine_failed"): "png: {libpng's text}", and check_dimensions' messages;
// ("cancelled") when `cancel`, polled between rows, answers true.
Expected<RgbaImage> decode_png(std::string_view bytes, const std::function<bool()>& cancel = {});

}  // namespace qm
