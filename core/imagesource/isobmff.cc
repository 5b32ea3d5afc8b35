#include "imagesource/isobmff.h"

#include <algorithm>
#include <map>
#include <vector>

#include "imagesource/byte_reader.h"

namespace qm::imgsrc {

namespace {

struct Box {
  std::string_view type;
  uint64_t body;
  uint64_t length;
};

std::optional<Box> box_at(const ByteReader& r, uint64_t off, uint64_t end) {
  if (off > end || end - off < 8) return std::nullopt;
  uint64_t size = *r.be32(off);
  uint64_t header = 8;
  if (size == 1) {
    if (end - off < 16) return std::nullopt;
    size = *r.be64(off + 8);
    header = 16;
  } else if (size == 0) {
    size = end - off;
  }
  if (size < header || size > end - off) return std::nullopt;
  return Box{*r.bytes(off + 4, 4), off + header, size - header};
}

// Calls visit(box) for each child box of [begin, end).
template <class Visit>
void for_each_box(const ByteReader& r, uint64_t begin, uint64_t end, Visit&& visit) {
  uint64_t off = begin;
  while (auto box = box_at(r, off, end)) {
    off = box->body + box->length;
    visit(*box);
  }
}

std::optional<uint32_t> widen(std::optional<uint16_t> v) {
  if (!v) return std::nullopt;
  return uint32_t{*v};
}

struct Property {
  std::string_view type;
  uint64_t body;
  uint64_t length;
};

}  // namespace

uint16_t orientation_from_transforms(unsigned quarters, std::optional<unsigned> mirror) {
  // Rows: anticlockwise quarter turns; columns: no mirror, top-bottom, left-right.
  static constexpr uint16_t kTable[4][3] = {{1, 4, 2}, {8, 5, 7}, {3, 2, 4}, {6, 7, 5}};
  const unsigned column = !mirror ? 0 : (*mirror == 0 ? 1 : 2);
  return kTable[quarters & 3][column];
}

HeifMeta read_heif_meta(std::string_view file) {
  HeifMeta out;
  const ByteReader r(file);
  std::optional<Box> meta;
  for_each_box(r, 0, r.size(), [&](const Box& b) {
    if (b.type == "meta" && !meta) meta = b;
  });
  if (!meta || meta->length < 4) return out;
  const uint64_t meta_end = meta->body + meta->length;

  std::map<uint32_t, std::string_view> item_types;
  std::vector<Property> properties;                        // ipco, in order (index 1 = first)
  std::vector<std::pair<uint32_t, uint32_t>> associations;  // (item, property index)

  for_each_box(r, meta->body + 4, meta_end, [&](const Box& b) {
    const uint8_t version = r.u8(b.body).value_or(0);
    if (b.type == "pitm") {
      out.primary = version == 0 ? widen(r.be16(b.body + 4))
                                 : r.be32(b.body + 4);
    } else if (b.type == "iinf") {
      const uint64_t first = b.body + 4 + (version == 0 ? 2 : 4);
      for_each_box(r, first, b.body + b.length, [&](const Box& e) {
        const uint8_t v = r.u8(e.body).value_or(0);
        if (e.type != "infe" || v < 2) return;
        auto id = v == 2 ? widen(r.be16(e.body + 4))
                         : r.be32(e.body + 4);
        auto type = r.bytes(e.body + 4 + (v == 2 ? 2 : 4) + 2, 4);
        if (id && type && e.length >= 12) item_types[*id] = *type;
      });
    } else if (b.type == "iprp") {
      for_each_box(r, b.body, b.body + b.length, [&](const Box& c) {
        if (c.type == "ipco") {
          for_each_box(r, c.body, c.body + c.length, [&](const Box& p) {
            properties.push_back(Property{p.type, p.body, p.length});
          });
        } else if (c.type == "ipma") {
          const uint8_t v = r.u8(c.body).value_or(0);
          const bool wide_index = (r.u8(c.body + 3).value_or(0) & 1) != 0;
          const uint64_t end = c.body + c.length;
          auto count = r.be32(c.body + 4);
          uint64_t off = c.body + 8;
          for (uint64_t i = 0; count && i < *count && off < end; ++i) {
            auto id = v < 1 ? widen(r.be16(off))
                            : r.be32(off);
            off += v < 1 ? 2 : 4;
            auto n = r.u8(off);
            if (!id || !n || off >= end) return;
            ++off;
            for (unsigned k = 0; k < *n; ++k) {
              if (off + (wide_index ? 2 : 1) > end) return;
              const uint32_t index = wide_index ? (*r.be16(off) & 0x7FFF) : (*r.u8(off) & 0x7F);
              off += wide_index ? 2 : 1;
              associations.emplace_back(*id, index);
            }
          }
        }
      });
    }
  });

  for (const auto& [id, type] : item_types)
    if (type == "tmap") out.gain_map = GainMapKind::iso;

  unsigned quarters = 0;
  std::optional<unsigned> mirror;
  for (const auto& [item, index] : associations) {
    if (index == 0 || index > properties.size()) continue;
    const Property& p = properties[index - 1];
    if (p.type == "auxC") {
      auto text = r.bytes(p.body + 4, p.length >= 4 ? p.length - 4 : 0);
      if (text && contains(*text, "hdrgainmap") && out.gain_map == GainMapKind::none)
        out.gain_map = GainMapKind::apple_hdr;
      if (text && (contains(*text, "auxid:1") || contains(*text, "auxiliary:alpha"))) out.has_alpha = true;
    }
    if (!out.primary || item != *out.primary) continue;
    if (p.type == "irot") quarters = r.u8(p.body).value_or(0) & 3;
    if (p.type == "ispe" && p.length >= 12) {
      out.width = r.be32(p.body + 4);
      out.height = r.be32(p.body + 8);
    }
    if (p.type == "pixi" && p.length >= 6) {
      if (auto bits = r.u8(p.body + 5)) out.depth = *bits;
    }
    if (p.type == "imir") mirror = r.u8(p.body).value_or(0) & 1;
  }
  out.orientation = orientation_from_transforms(quarters, mirror);
  return out;
}

}  // namespace qm::imgsrc

namespace qm::imgsrc {

std::vector<BoxSpan> read_boxes(std::string_view bytes, uint64_t start, uint64_t end) {
  std::vector<BoxSpan> out;
  const ByteReader r(bytes);
  end = std::min<uint64_t>(end, r.size());
  while (start <= end && end - start >= 8) {
    uint64_t size = *r.be32(start);
    uint64_t header = 8;
    if (size == 0) {
      size = end - start;
    } else if (size == 1) {
      auto wide = r.be64(start + 8);
      if (!wide || end - start < 16 || *wide < 16) break;
      size = *wide;
      header = 16;
    } else if (size < 8) {
      break;
    }
    if (size > end - start) break;
    out.push_back(BoxSpan{start + header, *r.bytes(start + 4, 4), start + size});
    start += size;
  }
  return out;
}

namespace {

// A big-endian unsigned number of 0, 4 or 8 bytes (iloc field sizes); none past the end or for
// another size.
std::optional<uint64_t> be_sized(const ByteReader& r, uint64_t off, unsigned size) {
  switch (size) {
    case 0: return uint64_t{0};
    case 4: return r.be32(off);
    case 8: return r.be64(off);
    default: return std::nullopt;
  }
}

std::vector<ItemInfo> read_iinf(const ByteReader& r, const BoxSpan& iinf) {
  std::vector<ItemInfo> out;
  const uint8_t version = r.u8(iinf.payload).value_or(0);
  for (const BoxSpan& e : read_boxes(r.data(), iinf.payload + (version == 0 ? 6 : 8), iinf.end)) {
    if (e.type != "infe") continue;
    const uint8_t v = r.u8(e.payload).value_or(0);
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
        if (*c == 0) return r.bytes(begin, at - 1 - begin);
      }
      return std::nullopt;
    };
    auto name = cstring(off);
    if (info.type == "mime" && name) {
      if (auto ct = cstring(off)) info.content_type = *ct;
    }
    out.push_back(info);
  }
  return out;
}

std::vector<ItemLocation> read_iloc(const ByteReader& r, const BoxSpan& iloc,
                                    std::optional<BoxSpan> idat) {
  std::vector<ItemLocation> out;
  const uint64_t p = iloc.payload;
  const uint8_t v = r.u8(p).value_or(255);
  const auto sizes = r.u8(p + 4), sizes2 = r.u8(p + 5);
  if (v > 2 || !sizes || !sizes2) return out;
  const unsigned offset_size = *sizes >> 4, length_size = *sizes & 15;
  const unsigned base_size = *sizes2 >> 4, index_size = v >= 1 ? (*sizes2 & 15) : 0;
  uint64_t off = p + 6;
  std::optional<uint32_t> count;
  if (v < 2) {
    if (auto c = r.be16(off)) count = *c;
    off += 2;
  } else {
    count = r.be32(off);
    off += 4;
  }
  if (!count) return out;
  const uint64_t file_size = r.size();
  for (uint32_t i = 0; i < *count && off < iloc.end; ++i) {
    std::optional<uint32_t> id;
    if (v < 2) {
      if (auto x = r.be16(off)) id = *x;
      off += 2;
    } else {
      id = r.be32(off);
      off += 4;
    }
    unsigned method = 0;
    if (v >= 1) {
      auto m = r.be16(off);
      if (!m) return out;
      method = *m & 15;
      off += 2;
    }
    off += 2;  // data reference index
    auto base = be_sized(r, off, base_size);
    off += base_size;
    auto extents = r.be16(off);
    off += 2;
    if (!id || !base || !extents) return out;
    bool usable = method == 0 || (method == 1 && idat);
    std::string data;
    uint64_t total = 0;
    for (uint16_t k = 0; k < *extents; ++k) {
      off += index_size;
      auto e_off = be_sized(r, off, offset_size);
      off += offset_size;
      auto e_len = be_sized(r, off, length_size);
      off += length_size;
      if (!e_off || !e_len) return out;
      if (!usable) continue;
      const uint64_t origin = method == 1 ? idat->payload : 0;
      const uint64_t limit = method == 1 ? idat->end : file_size;
      if (*base > limit || *e_off > limit - *base || origin > limit) continue;
      const uint64_t start = origin + *base + *e_off;
      if (start > limit) continue;
      const uint64_t length = *e_len == 0 ? limit - start : *e_len;
      if (length > limit - start) continue;  // outside the data: skipped
      total += length;
      // A repeated extent could ask for many times the file: such an item is left out.
      if (total > file_size) {
        usable = false;
        data.clear();
        continue;
      }
      data.append(*r.bytes(start, length));
    }
    if (usable && (method == 0 || method == 1)) out.push_back(ItemLocation{*id, std::move(data)});
  }
  return out;
}

}  // namespace

HeifItems read_heif_items(std::string_view file) {
  HeifItems out;
  const ByteReader r(file);
  std::optional<BoxSpan> meta;
  for (const BoxSpan& b : read_boxes(file, 0, r.size()))
    if (b.type == "meta") {
      meta = b;
      break;
    }
  if (!meta) return out;
  std::optional<BoxSpan> iinf, iloc, idat, iprp;
  for (const BoxSpan& b : read_boxes(file, meta->payload + 4, meta->end)) {
    if (b.type == "iinf" && !iinf) iinf = b;
    if (b.type == "iloc" && !iloc) iloc = b;
    if (b.type == "idat" && !idat) idat = b;
    if (b.type == "iprp" && !iprp) iprp = b;
  }
  if (iinf) out.infos = read_iinf(r, *iinf);
  if (iloc) out.locations = read_iloc(r, *iloc, idat);
  if (iprp)
    for (const BoxSpan& c : read_boxes(file, iprp->payload, iprp->end)) {
      if (c.type != "ipco") continue;
      for (const BoxSpan& p : read_boxes(file, c.payload, c.end)) {
        if (p.type != "colr") continue;
        auto kind = r.bytes(p.payload, 4);
        if (kind && (*kind == "rICC" || *kind == "prof") && p.end >= p.payload + 4) {
          out.icc = *r.bytes(p.payload + 4, p.end - p.payload - 4);
          return out;
        }
      }
      break;
    }
  return out;
}

}  // namespace qm::imgsrc
