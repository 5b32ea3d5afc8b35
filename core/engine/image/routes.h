// Which road an image job takes, by its source format, the plan's target and whether the source
// holds an animation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/plan.h"
#include "model/item.h"
#include "tools/engine_locator.h"

namespace qm {

enum class ImageRoad : uint8_t {
  driver,           // the same-format driver
  svg_conversion,   // rasterise the SVG, then the still conversion from the fitting step
  animated_gif,     // decode_gif, then animated WebP
  animated_sequence,  // decode_image_sequence, then animated WebP
  still,            // decode, turn upright, fit, encode in the target format
};

// The first matching row of the route table. `animated` is the item's flag; `bytes` are read
// only for the rows that look inside (GIF and PNG to WebP without the flag).
ImageRoad route_image(FileFormat source, FileFormat target, bool animated, std::string_view bytes);

// Why the item cannot be compressed here, before any byte is read: a GIF kept as GIF needs
// gifsicle where `locator` looks.
std::optional<std::string> image_unavailable_reason(const Item& item, const Plan& plan,
                                                    const EngineLocator& locator);

}  // namespace qm
