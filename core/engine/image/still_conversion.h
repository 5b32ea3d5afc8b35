// The still conversion: decode through the system-codec bridge, turn upright, fit to the maximum
// edge, and encode in the target format with that format's candidates, a fallback when none
// passes, and the final choice.
#pragma once

#include <optional>
#include <string_view>

#include "engine/image/image_codecs.h"
#include "engine/image/still_decode.h"

namespace qm {

// A decoded source ready for encoding (the SVG road enters here with its rendered pixels).
struct StillSource {
  RgbaImage image;  // already upright and fitted
  ImageMetadata metadata;
};

StopOr<ImageDriverResult> still_conversion(const ImageCodecs& codecs, ImageEncodeOptions& options,
                                           std::string_view bytes, FileFormat source_format,
                                           FileFormat target);

// From the metadata step on.
StopOr<ImageDriverResult> encode_still(const ImageCodecs& codecs, ImageEncodeOptions& options,
                                       StillSource source, std::string_view bytes,
                                       FileFormat source_format, FileFormat target);

}  // namespace qm
