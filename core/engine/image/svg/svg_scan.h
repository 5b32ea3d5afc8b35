// The size test of an SVG before anything parses it: its length in bytes and its elements,
// counted by one pass over the text that builds nothing.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/size_caps.h"

namespace qm {

// Start tags in the text: every "<" that does not open an end tag, a comment, a CDATA section,
// a processing instruction or a declaration. Comments, CDATA sections, processing instructions
// and the quoted literals of declarations are skipped whole; markup that never closes ends the
// count. Never fewer than the elements libxml2 reads from the same text (without entity
// expansion); more only for markup inside entity values and text that is not XML.
uint64_t count_svg_elements(std::string_view text);

struct SvgLimits {
  uint64_t max_bytes = kMaxSvgBytes;
  uint64_t max_elements = kMaxSvgElements;
};

// The length alone, before the text is read: "engine_failed", "SVG too large to process ({} MiB;
// the limit is {} MiB)".
Status check_svg_length(uint64_t bytes, const SvgLimits& limits = {});

// check_svg_length, then the elements: "engine_failed", "SVG too large to process ({} elements;
// the limit is {})".
Status check_svg_size(std::string_view text, const SvgLimits& limits = {});

// What drawing the text costs per pixel of the canvas, in layer pixels: librsvg 2.54 draws every
// translucent, masked, clipped or blended element on a layer of the whole canvas (about 3 ns a
// pixel), and runs each filter primitive over the whole canvas too (50 to 300 ns a pixel,
// whatever the radius or the region: a blur, a morphology, a turbulence alike), so one use of a
// filter weighs kFilterPrimitiveWeight layers a primitive. Read from the text alone: properties
// set in a style sheet count once for every element, and each `<use>` counts once more. At
// least 1 (the canvas itself).
inline constexpr uint64_t kFilterPrimitiveWeight = 100;
uint64_t svg_layers_per_pixel(std::string_view text);

// Layer pixels one drawing may cost: about half a second of librsvg's work.
inline constexpr uint64_t kMaxSvgLayerPixels = 160'000'000;

}  // namespace qm
