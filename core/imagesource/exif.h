// Small readers of TIFF-structured metadata (EXIF blocks) shared by the container readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qm::imgsrc {

// The Orientation (tag 274) of IFD0 of a TIFF-structured block ("II*\0" or "MM\0*" first);
// none when absent, unreadable or outside 1 to 8.
std::optional<uint16_t> exif_orientation(std::string_view tiff);

// Same, for an EXIF payload that may start with "Exif\0\0".
std::optional<uint16_t> exif_payload_orientation(std::string_view payload);

}  // namespace qm::imgsrc
