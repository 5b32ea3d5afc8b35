/*
 * Walks the nested boxes of a HEIF-style file and collects the primary image's facts and the bytes
 * of its items. read_heif_meta and read_heif_items both start from meta_boxes, which finds the
 * first "meta" box, and pass its children to the parsers for item names, locations and property
 * links. Box positions are absolute offsets into the file, so a BoxSpan is only meaningful with
 * the bytes it was read from. Damaged or cut data shortens the result or leaves fields unset; no
 * error is reported.
 */
#include "imagesource/isobmff.h"

#include <algorithm>
#include <map>
#include <vector>

#include "imagesource/byte_reader.h"

namespace qm::imgsrc {

// Lists the sibling boxes between two file offsets without descending into them. The first
// malformed box ends the walk, and the boxes before it are kept.
std::vector<BoxSpan> read_boxes(std::string_view bytes, uint64_t start, uint64_t end) {
  std::vector<BoxSpan> out;
  const ByteReader r(bytes);
  end = std::min<uint64_t>(end, r.size());
  // Testing start <= end first keeps the unsigned subtraction from wrapping when a caller passes a
  // start beyond the end. Fewer than 8 bytes cannot hold a header.
  while (start <= end && end - start >= 8) {
    uint64_t size = *r.be32(start);
    uint64_t header = 8;
    const bool to_end = size == 0;
    if (to_end) {
      // A size of 0 means that the box runs to the end of its range, and 1 means that the real
      // size follows as a 64-bit number, making the header 16 bytes.
      size = end - start;
    } else if (size == 1) {
      if (end - start < 16) break;
      size = *r.be64(start + 8);
      header = 16;
    }
    // The size counts the header as well. Refusing anything smaller guarantees that `start` moves
    // forward, and comparing with the space left avoids an overflow in start + size.
    if (size < header || size > end - start) break;
    out.push_back(BoxSpan{start, header, start + header, *r.bytes(start + 4, 4), start + size, to_end});
    start += size;
  }
  return out;
}

namespace {

// A big-endian unsigned number of 0, 4 or 8 bytes (iloc field sizes); none past the end.
std::optional<uint64_t> be_sized(const ByteReader& r, uint64_t off, unsigned size) {
  // The default case stands for 8 bytes; read_iloc rejects sizes other than 0, 4 and 8 before
  // calling this.
  switch (size) {
    case 0: return uint64_t{0};
    case 4: return r.be32(off);
    default: return r.be64(off);
  }
}

bool valid_field_size(unsigned size) { return size == 0 || size == 4 || size == 8; }

// A 16-bit item id (older box versions) or a 32-bit one.
std::optional<uint32_t> item_id(const ByteReader& r, uint64_t off, bool wide) {
  if (wide) return r.be32(off);
  if (auto v = r.be16(off)) return *v;
  return std::nullopt;
}

}  // namespace

// Returns none when the fixed fields are unusable. A table cut short later still yields the items
// read in full, with `complete` left unset.
std::optional<IlocTable> read_iloc(std::string_view file, const BoxSpan& iloc) {
  const ByteReader r(file);
  IlocTable out;
  uint64_t p = iloc.payload;
  const auto v = r.u8(p), sizes = r.u8(p + 4), sizes2 = r.u8(p + 5);
  if (!v || *v > 2 || !sizes || !sizes2 || p + 6 > iloc.end) return std::nullopt;
  out.version = *v;
  // Each byte packs two field widths, high half first: 0x44 means 4-byte offsets and 4-byte
  // lengths. The index width exists only from version 1 on; in version 0 those bits are ignored.
  out.offset_size = *sizes >> 4;
  out.length_size = *sizes & 15;
  out.base_size = *sizes2 >> 4;
  out.index_size = out.version >= 1 ? (*sizes2 & 15) : 0;
  if (!valid_field_size(out.offset_size) || !valid_field_size(out.length_size) ||
      !valid_field_size(out.base_size) || !valid_field_size(out.index_size))
    return std::nullopt;
  p += 6;
  const bool wide = out.version >= 2;
  const auto count = item_id(r, p, wide);
  p += wide ? 4 : 2;
  if (!count || p > iloc.end) return std::nullopt;
  // `count` comes from the file and may be far too large, so the loop also stops at the end of the
  // box. Nothing is reserved from it.
  for (uint32_t i = 0; i < *count; ++i) {
    if (p >= iloc.end) return out;
    IlocItem item;
    auto id = item_id(r, p, wide);
    p += wide ? 4 : 2;
    if (out.version >= 1) {
      auto m = r.be16(p);
      if (!m) return out;
      item.method = *m & 15;
      p += 2;
    }
    auto dref = r.be16(p);
    p += 2;
    auto base = be_sized(r, p, out.base_size);
    p += out.base_size;
    auto n = r.be16(p);
    p += 2;
    // Reads past the file give none, so one test after the group is enough. The item in progress
    // is dropped, as its extents would be incomplete.
    if (!id || !dref || !base || !n || p > iloc.end) return out;
    item.id = *id;
    item.dref = *dref;
    item.base = *base;
    for (uint16_t k = 0; k < *n; ++k) {
      auto index = be_sized(r, p, out.index_size);
      p += out.index_size;
      auto offset = be_sized(r, p, out.offset_size);
      p += out.offset_size;
      auto length = be_sized(r, p, out.length_size);
      p += out.length_size;
      if (!index || !offset || !length || p > iloc.end) return out;
      item.extents.push_back(IlocExtent{*index, *offset, *length});
    }
    out.items.push_back(std::move(item));
  }
  // Reached only when every item announced by the count was read, which is how a caller can tell a
  // full table from a partial one.
  out.complete = true;
  return out;
}

// Version 1 and later use 32-bit item ids, and the lowest flag bit selects two-byte property
// indexes.
std::vector<ItemProperties> read_ipma(std::string_view file, const BoxSpan& ipma) {
  std::vector<ItemProperties> out;
  const ByteReader r(file);
  const uint8_t v = r.u8(ipma.payload).value_or(0);
  const bool wide_index = (r.u8(ipma.payload + 3).value_or(0) & 1) != 0;
  const unsigned index_size = wide_index ? 2 : 1;
  auto count = r.be32(ipma.payload + 4);
  uint64_t off = ipma.payload + 8;
  for (uint64_t i = 0; count && i < *count && off < ipma.end; ++i) {
    auto id = item_id(r, off, v >= 1);
    off += v >= 1 ? 4 : 2;
    auto n = r.u8(off);
    if (!id || !n || off >= ipma.end) break;
    ++off;
    ItemProperties entry{*id, {}};
    for (unsigned k = 0; k < *n; ++k) {
      // An entry cut off by the end of the box keeps the indexes read so far.
      if (off + index_size > ipma.end) {
        out.push_back(std::move(entry));
        return out;
      }
      // The top bit is a flag marking the property as essential, not part of the index: the byte
      // 0x83 refers to property 3.
      entry.properties.push_back(wide_index ? (*r.be16(off) & 0x7FFF) : (*r.u8(off) & 0x7F));
      off += index_size;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

uint16_t orientation_from_transforms(unsigned quarters, std::optional<unsigned> mirror) {
  // Rows: anticlockwise quarter turns; columns: no mirror, top-bottom, left-right.
  static constexpr uint16_t kTable[4][3] = {{1, 4, 2}, {8, 5, 7}, {3, 2, 4}, {6, 7, 5}};
  // Mirror value 0 selects the second column and any other value the third. One quarter turn gives
  // 8 without a mirror and 5 with mirror 0.
  const unsigned column = !mirror ? 0 : (*mirror == 0 ? 1 : 2);
  return kTable[quarters & 3][column];
}

namespace {

// The first "meta" box's children of interest (each the first of its type).
struct MetaBoxes {
  std::optional<BoxSpan> pitm, iinf, iloc, idat, iprp;
};

std::optional<MetaBoxes> meta_boxes(std::string_view file) {
  std::optional<BoxSpan> meta;
  // Only top-level boxes are searched, and later "meta" boxes are ignored.
  for (const BoxSpan& b : read_boxes(file, 0, file.size()))
    if (b.type == "meta") {
      meta = b;
      break;
    }
  if (!meta || meta->end - meta->payload < 4) return std::nullopt;
  MetaBoxes out;
  // "meta" begins with 4 bytes of version and flags, so its children start after them.
  for (const BoxSpan& b : read_boxes(file, meta->payload + 4, meta->end)) {
    if (b.type == "pitm" && !out.pitm) out.pitm = b;
    if (b.type == "iinf" && !out.iinf) out.iinf = b;
    if (b.type == "iloc" && !out.iloc) out.iloc = b;
    if (b.type == "idat" && !out.idat) out.idat = b;
    if (b.type == "iprp" && !out.iprp) out.iprp = b;
  }
  return out;
}

std::vector<ItemInfo> read_iinf(const ByteReader& r, const BoxSpan& iinf) {
  std::vector<ItemInfo> out;
  const uint8_t version = r.u8(iinf.payload).value_or(0);
  // Skips version and flags plus the entry count, which takes 2 bytes in version 0 and 4 in later
  // ones. The count itself is not used; the entries are found by walking the boxes.
  for (const BoxSpan& e : read_boxes(r.data(), iinf.payload + (version == 0 ? 6 : 8), iinf.end)) {
    if (e.type != "infe") continue;
    const uint8_t v = r.u8(e.payload).value_or(0);
    // Entries before version 2 have no four-character item type, so there is nothing to match them
    // by.
    if (v < 2) continue;
    uint64_t off = e.payload + 4;
    std::optional<uint32_t> id;
    if (v == 2) {
      if (auto x = r.be16(off)) id = *x;
      off += 2;
    } else {
      id = r.be32(off);
      off += 4;
    }
    off += 2;  // protection index
    auto type = r.bytes(off, 4);
    if (!id || !type || off + 4 > e.end) continue;
    off += 4;
    ItemInfo info{*id, *type, {}};
    // Name, then for "mime" the content type, each ending in a zero byte.
    auto cstring = [&](uint64_t& at) -> std::optional<std::string_view> {
      const uint64_t begin = at;
      while (at < e.end) {
        auto c = r.u8(at);
        if (!c) return std::nullopt;
        ++at;
        // `at` already stands past the zero byte, so the next string can be read from it; the
        // returned view leaves the zero out.
        if (*c == 0) return r.bytes(begin, at - 1 - begin);
      }
      return std::nullopt;
    };
    auto name = cstring(off);
    // The content type can only be located after a properly ended name. Without one the item is
    // still listed, with no content type.
    if (info.type == "mime" && name) {
      if (auto ct = cstring(off)) info.content_type = *ct;
    }
    out.push_back(info);
  }
  return out;
}


// The extents of each readable item joined in order (see read_heif_items).
std::vector<ItemLocation> item_locations(std::string_view file, const BoxSpan& iloc,
                                         const std::optional<BoxSpan>& idat) {
  std::vector<ItemLocation> out;
  const auto table = read_iloc(file, iloc);
  if (!table) return out;
  const ByteReader r(file);
  const uint64_t file_size = r.size();
  for (const IlocItem& item : table->items) {
    if (item.method > 1 || (item.method == 1 && !idat)) continue;
    // Method 0 counts offsets from the start of the file, method 1 from the payload of "idat".
    // Other methods are left out above.
    const uint64_t origin = item.method == 1 ? idat->payload : 0;
    const uint64_t limit = item.method == 1 ? idat->end : file_size;
    bool usable = true;
    std::string data;
    uint64_t total = 0;
    for (const IlocExtent& e : item.extents) {
      // Comparing by subtraction before adding keeps huge values from the file from wrapping
      // `start` back into range.
      if (item.base > limit || e.offset > limit - item.base || origin > limit) continue;
      const uint64_t start = origin + item.base + e.offset;
      if (start > limit) continue;
      // Length 0 means everything up to the limit. With "idat" data from 100 to 200, base 10 and
      // offset 20, `start` is 130 and the length becomes 70.
      const uint64_t length = e.length == 0 ? limit - start : e.length;
      if (length > limit - start) continue;  // outside the data: skipped
      total += length;
      // A repeated extent could ask for many times the file: such an item is left out.
      if (total > file_size) {
        usable = false;
        break;
      }
      data.append(*r.bytes(start, length));
    }
    if (usable) out.push_back(ItemLocation{item.id, std::move(data)});
  }
  return out;
}

}  // namespace

// Gathers the primary item's size, depth and orientation, and whether any associated property
// marks an alpha plane or gain map. Property boxes are collected first, since the associations
// refer to them by position.
HeifMeta read_heif_meta(std::string_view file) {
  HeifMeta out;
  const ByteReader r(file);
  const auto boxes = meta_boxes(file);
  if (!boxes) return out;

  std::vector<BoxSpan> properties;  // ipco, in order (index 1 = first)
  std::vector<ItemProperties> associations;
  if (boxes->pitm) out.primary = item_id(r, boxes->pitm->payload + 4, r.u8(boxes->pitm->payload).value_or(0) != 0);
  // This runs before the associations so that a "tmap" item takes precedence: the Apple marker
  // below is accepted only while no gain map is set.
  if (boxes->iinf)
    for (const ItemInfo& info : read_iinf(r, *boxes->iinf))
      if (info.type == "tmap") out.gain_map = GainMapKind::iso;
  if (boxes->iprp)
    for (const BoxSpan& c : read_boxes(file, boxes->iprp->payload, boxes->iprp->end)) {
      if (c.type == "ipco") {
        const auto found = read_boxes(file, c.payload, c.end);
        properties.insert(properties.end(), found.begin(), found.end());
      } else if (c.type == "ipma") {
        const auto found = read_ipma(file, c);
        associations.insert(associations.end(), found.begin(), found.end());
      }
    }

  unsigned quarters = 0;
  std::optional<unsigned> mirror;
  for (const ItemProperties& entry : associations)
    for (const uint32_t index : entry.properties) {
      // Indexes count from 1, and 0 means no property. An index past the list is ignored.
      if (index == 0 || index > properties.size()) continue;
      const BoxSpan& p = properties[index - 1];
      const uint64_t length = p.end - p.payload;
      // Checked before the primary filter because gain maps and alpha planes are separate items
      // with their own associations.
      if (p.type == "auxC") {
        auto text = r.bytes(p.payload + 4, length >= 4 ? length - 4 : 0);
        if (text && contains(*text, "hdrgainmap") && out.gain_map == GainMapKind::none)
          out.gain_map = GainMapKind::apple_hdr;
        if (text && (contains(*text, "auxid:1") || contains(*text, "auxiliary:alpha")))
          out.has_alpha = true;
      }
      if (!out.primary || entry.item != *out.primary) continue;
      if (p.type == "irot") quarters = r.u8(p.payload).value_or(0) & 3;
      // After 4 bytes of version and flags come the width and height, 4 bytes each, hence the 12.
      if (p.type == "ispe" && length >= 12) {
        out.width = r.be32(p.payload + 4);
        out.height = r.be32(p.payload + 8);
      }
      // Version and flags take 4 bytes and the channel count one, so byte 5 is the depth of the
      // first channel, which stands for the whole image.
      if (p.type == "pixi" && length >= 6) {
        if (auto bits = r.u8(p.payload + 5)) out.depth = *bits;
      }
      if (p.type == "imir") mirror = r.u8(p.payload).value_or(0) & 1;
    }
  // Turn and mirror are combined only after all properties are read; with neither present the
  // result is 1, upright.
  out.orientation = orientation_from_transforms(quarters, mirror);
  return out;
}

// Collects item names, item bytes and an embedded ICC profile. A missing box leaves its own part
// empty without stopping the others.
HeifItems read_heif_items(std::string_view file) {
  HeifItems out;
  const ByteReader r(file);
  const auto boxes = meta_boxes(file);
  if (!boxes) return out;
  if (boxes->iinf) out.infos = read_iinf(r, *boxes->iinf);
  if (boxes->iloc) out.locations = item_locations(file, *boxes->iloc, boxes->idat);
  if (boxes->iprp)
    for (const BoxSpan& c : read_boxes(file, boxes->iprp->payload, boxes->iprp->end)) {
      if (c.type != "ipco") continue;
      for (const BoxSpan& p : read_boxes(file, c.payload, c.end)) {
        if (p.type != "colr") continue;
        auto kind = r.bytes(p.payload, 4);
        // "rICC" and "prof" mark an ICC profile stored right after the 4-byte kind; other kinds of
        // "colr" hold no profile and are passed over.
        if (kind && (*kind == "rICC" || *kind == "prof") && p.end >= p.payload + 4) {
          out.icc = *r.bytes(p.payload + 4, p.end - p.payload - 4);
          // The first profile found ends the search. Returning here is possible because the infos
          // and locations were filled earlier.
          return out;
        }
      }
      break;
    }
  return out;
}

}  // namespace qm::imgsrc
