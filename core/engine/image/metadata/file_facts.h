// Facts about a finished file that tell whether the engine made a change the recipe asked for:
// its size, whether it carries a location, whether it carries metadata that "strip" removes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "model/item.h"

namespace qm {

// The longer side of the primary image; none for SVG or bytes no reader opens.
std::optional<uint32_t> image_dimensions(FileFormat format, std::string_view bytes);

// A GPS pointer in the EXIF, "exif:GPS" in the XMP, or a GPS directory in the primary frame's
// own EXIF as the image reader sees it (a TIFF's IFD0 included).
bool has_location(FileFormat format, std::string_view bytes);

// XMP, EXIF with more than Orientation, a location, or PNG text and time chunks.
bool has_strippable_metadata(FileFormat format, std::string_view bytes);

}  // namespace qm
