// A GIF's block structure read straight from its bytes, without giflib: the screen, then each
// image and extension skipped by its sub-block lengths. Nothing is decoded and nothing is held
// per image, so counting the frames of a file of millions costs one pass over its bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace qm::imgsrc {

struct GifBlocks {
  enum class End : uint8_t {
    trailer,    // the trailer block
    cut_short,  // the bytes end inside a block, or before the trailer
    bad_block,  // a block of an unknown kind
    too_many,   // one image past `max_images` (it is not counted)
    cancelled,
  };
  bool header = false;  // "GIF87a" or "GIF89a" and a whole screen descriptor
  uint32_t width = 0, height = 0;  // the logical screen
  uint64_t images = 0;
  End end = End::cut_short;
};

// Walks the blocks of `bytes`, calling `on_image` (when given) once per image descriptor with
// whether the graphic control extension just before it sets a transparent index. `cancelled` is
// asked every few thousand blocks. Stops at the trailer, at damage, or at image `max_images` + 1.
GifBlocks walk_gif_blocks(std::string_view bytes, uint64_t max_images,
                          const std::function<bool()>& cancelled = {},
                          const std::function<void(bool transparent)>& on_image = {});

}  // namespace qm::imgsrc
