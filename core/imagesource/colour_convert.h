// CMYK and CIE L*a*b* samples drawn into sRGB through lcms2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qm::imgsrc {

// `cmyk`: 4 samples per pixel; `inverted` when 255 means no ink (Adobe's way). Writes R, G, B and
// a full alpha per pixel into `rgba`. False (nothing written) when the profile is not a usable
// CMYK profile.
bool cmyk_to_srgb(std::string_view icc, const uint8_t* cmyk, size_t pixels, bool inverted, uint8_t* rgba);

// The standard CMYK profile that CMYK samples without a usable profile of their own are drawn
// through; empty when it is not installed.
std::string_view default_cmyk_profile();

// `lab`: 3 samples per pixel, L* over 0..255, a* and b* as signed bytes (`signed_ab`, TIFF's
// CIELAB) or offset by 128 (ICC's encoding). Drawn through `icc` when it is a Lab profile, else
// through the D50 Lab space; R, G, B and a full alpha per pixel go into `rgba`. False (nothing
// written) when no transform can be made.
bool lab_to_srgb(std::string_view icc, const uint8_t* lab, size_t pixels, bool signed_ab, uint8_t* rgba);

}  // namespace qm::imgsrc
