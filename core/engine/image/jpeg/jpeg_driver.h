// JPEG in, JPEG out: the lossless transcode first, then (unless the goal is Lossless or the
// source is CMYK, which is never decoded) a quality search on the decoded and fitted pixels.
#pragma once

#include <string_view>

#include "engine/image/image_codecs.h"

namespace qm {

StopOr<ImageDriverResult> compress_jpeg(ImageEncodeOptions& options, std::string_view bytes);

}  // namespace qm
