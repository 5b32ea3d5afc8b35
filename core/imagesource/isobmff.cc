#include "imagesource/isobmff.h"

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
    if (p.type == "auxC" && out.gain_map == GainMapKind::none) {
      auto text = r.bytes(p.body + 4, p.length >= 4 ? p.length - 4 : 0);
      if (text && contains(*text, "hdrgainmap")) out.gain_map = GainMapKind::apple_hdr;
    }
    if (!out.primary || item != *out.primary) continue;
    if (p.type == "irot") quarters = r.u8(p.body).value_or(0) & 3;
    if (p.type == "imir") mirror = r.u8(p.body).value_or(0) & 1;
  }
  out.orientation = orientation_from_transforms(quarters, mirror);
  return out;
}

}  // namespace qm::imgsrc
