// CMYK samples drawn into sRGB through lcms2 with the file's own CMYK profile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qm::imgsrc {

// `cmyk`: 4 samples per pixel; `inverted` when 255 means no ink (Adobe's way). Writes R, G, B and
// a full alpha per pixel into `rgba`. False (nothing written) when the profile is not a usable
// CMYK profile.
bool cmyk_to_srgb(std::string_view icc, const uint8_t* cmyk, size_t pixels, bool inverted, uint8_t* rgba);

}  // namespace qm::imgsrc
