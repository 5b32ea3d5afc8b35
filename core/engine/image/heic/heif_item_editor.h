// Edits the metadata items of a HEIF file without touching its coded image data. "noLocation"
// rewrites the Exif and XMP items in place at equal length (the GPS directory zeroed, the XMP
// packet cut and padded with spaces), so nothing moves. "strip" rebuilds the "meta" box without
// the XMP items and the Exif items, shifting the absolute item offsets behind it; with an
// orientation other than 1 an Exif item is kept, rewritten in place to hold only that
// orientation. Whatever cannot be edited safely gives no copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

enum class HeifItemEdit : uint8_t { no_location, strip };

std::optional<std::string> edit_heif_metadata_items(std::string_view file, HeifItemEdit edit,
                                                    uint16_t orientation);

}  // namespace qm
