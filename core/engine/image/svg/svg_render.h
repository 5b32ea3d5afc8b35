// SVG to pixels through librsvg into a cairo canvas. Documents are read from memory with no base
// file, so nothing outside the bytes is ever loaded (an `<image>` naming a file draws nothing).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "engine/image/encode_options.h"
#include "imagesource/raster/rgba_image.h"

struct _RsvgHandle;

namespace qm {

struct RsvgHandleFree {
  void operator()(_RsvgHandle* handle) const;
};

// A parsed SVG and its size in user units: the intrinsic size in pixels (96 dpi), else the
// viewBox's, else 100 × 100.
struct SvgTree {
  std::unique_ptr<_RsvgHandle, RsvgHandleFree> handle;
  float width = 0.0f;
  float height = 0.0f;
};

// Errors: "engine_failed" "svg: {}" with librsvg's message; "cancelled" when `cancel` answers true
// before librsvg's parse, at any of its reads of the bytes (every few kilobytes) or after it.
// The first call loads the system's fonts once for the process.
Expected<SvgTree> parse_svg_tree(std::string_view bytes, const CancelTest& cancel = {});

// The tree drawn at `scale` onto a transparent canvas of ceil(side × scale) pixels (at least 1),
// turned to straight alpha: 8-bit RGBA, not grey. `cancel` is asked after each drawing operation
// (librsvg draws a document in one call). Errors: check_dimensions' messages, "svg: {}",
// "cancelled".
Expected<RgbaImage> render_svg(const SvgTree& tree, float scale, const CancelTest& cancel = {});

// For conversions: drawn at scale 1, or smaller so the longer side fits `max_edge` (never
// larger). Fails with check_svg_size's, parse_svg_tree's and render_svg's errors.
StopOr<RgbaImage> rasterize_svg(std::string_view bytes, std::optional<uint32_t> max_edge,
                                const CancelTest& cancel = {});

}  // namespace qm
