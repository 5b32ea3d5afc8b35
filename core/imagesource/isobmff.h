// A reader of the item metadata ("meta" box) of HEIF-family files (HEIC, AVIF): the primary
// item, its orientation transforms and whether the file holds a gain map.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "imagesource/image_source.h"

namespace qm::imgsrc {

struct HeifMeta {
  std::optional<uint32_t> primary;  // pitm
  uint16_t orientation = 1;         // EXIF orientation equal to the primary's irot/imir
  GainMapKind gain_map = GainMapKind::none;
};

// Never fails: what cannot be read keeps its default.
HeifMeta read_heif_meta(std::string_view file);

// EXIF orientation for a rotation of `quarters` × 90° anticlockwise followed by a mirror
// (`mirror`: none, 0 = top and bottom exchanged, 1 = left and right exchanged).
uint16_t orientation_from_transforms(unsigned quarters, std::optional<unsigned> mirror);

}  // namespace qm::imgsrc
