// A reader of the item metadata ("meta" box) of HEIF-family files (HEIC, AVIF): the primary
// item, its orientation transforms and whether the file holds a gain map.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imagesource/image_source.h"

namespace qm::imgsrc {

struct HeifMeta {
  std::optional<uint32_t> primary;  // pitm
  uint16_t orientation = 1;         // EXIF orientation equal to the primary's irot/imir
  GainMapKind gain_map = GainMapKind::none;
  // The primary's stored size ("ispe") and bits per channel ("pixi"); an alpha plane is an
  // auxiliary item whose "auxC" names alpha.
  std::optional<uint32_t> width, height, depth;
  bool has_alpha = false;
};

// Never fails: what cannot be read keeps its default.
HeifMeta read_heif_meta(std::string_view file);

// EXIF orientation for a rotation of `quarters` × 90° anticlockwise followed by a mirror
// (`mirror`: none, 0 = top and bottom exchanged, 1 = left and right exchanged).
uint16_t orientation_from_transforms(unsigned quarters, std::optional<unsigned> mirror);

// One box of a walk, with the offsets and sizes of its fields.
struct BoxSpan {
  uint64_t start = 0;    // the size field
  uint64_t header = 8;   // 8, or 16 with a 64-bit size ("largesize")
  uint64_t payload = 0;  // start + header
  std::string_view type;
  uint64_t end = 0;      // one past the last byte
  bool to_end = false;   // size 0: the box runs to the end of its container
};

// The one walker of ISO base-media boxes (HEIF, AVIF, JPEG 2000, MP4): the boxes laid end to end
// in [start, end). A 32-bit size of at least 8; size 1 with a 64-bit size of at least 16; size 0
// running to `end`. Stops at the first box that breaks these rules (a size under 8 among them)
// or passes `end` (or the bytes).
std::vector<BoxSpan> read_boxes(std::string_view bytes, uint64_t start, uint64_t end);

// The "iloc" table with the byte sizes of its fields, so that an editor writes it back alike.
struct IlocExtent {
  uint64_t index = 0, offset = 0, length = 0;
};
struct IlocItem {
  uint32_t id = 0;
  uint16_t method = 0;  // construction method: 0 file offsets, 1 "idat" offsets
  uint16_t dref = 0;    // data reference index
  uint64_t base = 0;
  std::vector<IlocExtent> extents;
};
struct IlocTable {
  uint8_t version = 0;
  unsigned offset_size = 0, length_size = 0, base_size = 0, index_size = 0;  // 0, 4 or 8 bytes
  std::vector<IlocItem> items;  // in order, up to the first that could not be read
  bool complete = false;        // every announced item was read inside the box
};
// none for a version above 2, a field size other than 0, 4 or 8, or a header past the box.
std::optional<IlocTable> read_iloc(std::string_view file, const BoxSpan& iloc);

// An "ipma" entry: an item and the indexes (from 1) of its properties in "ipco".
struct ItemProperties {
  uint32_t item = 0;
  std::vector<uint32_t> properties;
};
// The entries up to the first that runs past the box (that one with the indexes read).
std::vector<ItemProperties> read_ipma(std::string_view file, const BoxSpan& ipma);

// An "infe" entry of version 2 or higher.
struct ItemInfo {
  uint32_t id = 0;
  std::string_view type;          // "Exif", "mime", "hvc1", ...
  std::string_view content_type;  // "mime" items only
};

// An "iloc" entry whose data could be located: its extents joined in order.
struct ItemLocation {
  uint32_t id = 0;
  std::string data;
};

// The items of a "meta" box and the first "colr" profile of its properties.
struct HeifItems {
  std::vector<ItemInfo> infos;          // "iinf" order
  std::vector<ItemLocation> locations;  // "iloc" order
  std::optional<std::string_view> icc;  // payload of the first "rICC" or "prof" colour box
};

// Never fails. Construction method 0 reads from the file, 1 from the "idat" payload; extents
// outside the data are skipped, a length of 0 runs to the end, and an item whose extents add up
// to more than the file's size is left out.
HeifItems read_heif_items(std::string_view file);

}  // namespace qm::imgsrc
