/*
 * Edits Exif and XMP items inside a HEIF file held in memory. The "iloc" table gives the byte
 * ranges of each item; the bytes are gathered, edited to exactly the same length and scattered
 * back into a copy, so every box position stays valid. If strip removes items, the "meta" box is
 * then rebuilt without their entries, and offsets to data behind it are lowered by the number of
 * bytes it shrank. Any layout the code cannot account for ends in nullopt instead of a partly
 * edited file.
 */
#include "engine/image/heic/heif_item_editor.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "base/lossy_utf8.h"
#include "engine/image/metadata/image_metadata.h"
#include "imagesource/byte_reader.h"
#include "imagesource/isobmff.h"

namespace qm {

namespace {

using imgsrc::BoxSpan;
using imgsrc::ByteReader;

using imgsrc::IlocExtent;
using imgsrc::IlocItem;
using imgsrc::IlocTable;

// Appends the low n bytes of v, highest first: 0x1234 with n = 2 gives 12 34. n = 0 writes
// nothing, which is how absent "iloc" fields are encoded. Higher bytes are dropped silently, so
// callers check with fits where a value may be too large.
void put_be(std::string& out, uint64_t v, unsigned n) {
  for (unsigned i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * (n - 1 - i))) & 0xFF));
}

// With n = 0 only the value 0 fits. Widths of 8 and more return early because shifting a 64-bit
// value by 64 is undefined.
bool fits(uint64_t v, unsigned n) { return n >= 8 || v < (uint64_t{1} << (8 * n)); }

// The size of the result depends only on the version, the field widths and the numbers of items
// and extents, not on the offsets. The rebuild relies on this: it encodes once to learn the size
// and again after shifting.
std::optional<std::string> encode_iloc_payload(const IlocTable& l) {
  std::string out;
  put_be(out, l.version, 1);
  put_be(out, 0, 3);
  // Two widths share a byte, one in each half: 4-byte offsets and 4-byte lengths give 0x44.
  put_be(out, (l.offset_size << 4) | l.length_size, 1);
  put_be(out, (l.base_size << 4) | l.index_size, 1);
  const unsigned id_size = l.version < 2 ? 2 : 4;
  if (!fits(l.items.size(), id_size)) return std::nullopt;
  put_be(out, l.items.size(), id_size);
  for (const IlocItem& item : l.items) {
    if (!fits(item.base, l.base_size) || item.extents.size() > 65535) return std::nullopt;
    put_be(out, item.id, id_size);
    if (l.version >= 1) put_be(out, item.method, 2);
    put_be(out, item.dref, 2);
    put_be(out, item.base, l.base_size);
    put_be(out, item.extents.size(), 2);
    for (const IlocExtent& e : item.extents) {
      if (!fits(e.offset, l.offset_size) || !fits(e.length, l.length_size)) return std::nullopt;
      put_be(out, e.index, l.index_size);
      put_be(out, e.offset, l.offset_size);
      put_be(out, e.length, l.length_size);
    }
  }
  return out;
}

std::string box(std::string_view type, std::string_view payload) {
  std::string out;
  put_be(out, 8 + payload.size(), 4);
  out += type;
  out += payload;
  return out;
}

// Absolute byte ranges of an item's data; none when they cannot be placed safely.
std::optional<std::vector<std::pair<uint64_t, uint64_t>>> item_ranges(const IlocItem& item, uint64_t file_size,
                                                                      const std::optional<BoxSpan>& idat) {
  // A data reference other than 0 points outside this file's own data, so there are no bytes here
  // to edit.
  if (item.dref != 0 || item.extents.empty()) return std::nullopt;
  uint64_t origin = 0, limit = file_size;
  if (item.method == 1) {
    if (!idat) return std::nullopt;
    // Method 1 counts offsets from the payload of "idat"; method 0 counts from the start of the
    // file.
    origin = idat->payload;
    limit = idat->end;
  } else if (item.method != 0) {
    return std::nullopt;
  }
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const IlocExtent& e : item.extents) {
    // Each test keeps the next subtraction from wrapping below zero. With limit 1000, origin 200,
    // base 100 and offset 50, the data starts at 350 and may be at most 650 bytes long.
    if (e.length == 0 || item.base > limit || e.offset > limit - item.base || origin > limit - item.base - e.offset)
      return std::nullopt;
    const uint64_t start = origin + item.base + e.offset;
    if (e.length > limit - start) return std::nullopt;
    out.emplace_back(start, e.length);
  }
  return out;
}

std::string gather(std::string_view file, const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
  std::string out;
  for (const auto& [start, length] : ranges) out.append(file.substr(start, length));
  return out;
}

// The reverse of gather: data must be exactly as long as all ranges together, because nothing is
// checked here. The edits guarantee it by keeping the item's length.
void scatter(std::string& file, const std::vector<std::pair<uint64_t, uint64_t>>& ranges, std::string_view data) {
  size_t at = 0;
  for (const auto& [start, length] : ranges) {
    std::memcpy(file.data() + start, data.data() + at, length);
    at += length;
  }
}

// The TIFF block of an Exif item's payload: where it starts, after the 4-byte offset and an
// optional "Exif\0\0".
std::optional<size_t> exif_block_start(std::string_view payload) {
  const ByteReader r(payload);
  auto header = r.be32(0);
  // Widened to 64 bits so that a huge offset cannot wrap and pass the test.
  if (!header || uint64_t{*header} + 4 > payload.size()) return std::nullopt;
  size_t start = 4 + *header;
  // The length is given explicitly because the marker ends in two zero bytes. With an offset of 0
  // and the marker present, the block starts at 4 + 6 = 10.
  if (payload.substr(start).starts_with(std::string_view("Exif\0\0", 6))) start += 6;
  if (!tiff_header(payload.substr(start))) return std::nullopt;
  return start;
}

// GPS zeroed at equal length; none when that cannot be done.
std::optional<std::string> exif_without_gps(std::string payload) {
  auto start = exif_block_start(payload);
  if (!start) return std::nullopt;
  ImageMetadata m;
  m.exif = payload.substr(*start);
  KeptMetadata cut = apply_metadata_policy(m, MetadataPolicy::noLocation, false);
  if (!cut.exif || cut.exif->size() != m.exif->size()) return std::nullopt;
  // Only the TIFF block is replaced; the offset field and the optional marker in front of it stay
  // as they were.
  payload.replace(*start, cut.exif->size(), *cut.exif);
  return payload;
}

std::optional<std::string> xmp_without_gps(const std::string& packet) {
  // A packet that lossy_utf8 would alter is refused, as its bytes could not be kept faithfully.
  if (lossy_utf8(packet) != packet) return std::nullopt;
  ImageMetadata m;
  m.xmp = packet;
  KeptMetadata cut = apply_metadata_policy(m, MetadataPolicy::noLocation, false);
  if (!cut.xmp || cut.xmp->size() > packet.size()) return std::nullopt;
  std::string out = std::move(*cut.xmp);
  // Spaces fill the gap to the old length: a 900-byte packet cut to 840 gets 60 of them.
  out.resize(packet.size(), ' ');
  return out;
}

// An Exif payload of the same length holding only the orientation; none when it does not fit.
std::optional<std::string> orientation_only_payload(size_t length, uint16_t orientation) {
  const std::string block = build_orientation_exif(orientation);
  if (length < 4 + block.size()) return std::nullopt;
  // The four zero bytes are the Exif item's offset field, saying that the TIFF block follows at
  // once.
  std::string out(4, '\0');
  out += block;
  out.resize(length, '\0');
  return out;
}

// Positions inside the source file. children holds the boxes of "meta" in file order, and the
// optional members repeat those the editor looks up by type.
struct MetaParts {
  BoxSpan meta;
  std::vector<BoxSpan> children;
  std::optional<BoxSpan> iinf, iloc, iref, idat, iprp;
};

// Accepts exactly one top-level "meta" and at most one of each box it picks out; "iinf" and "iloc"
// are required. With duplicates it would be unclear which box to edit.
std::optional<MetaParts> find_meta(std::string_view file) {
  MetaParts out;
  bool found = false;
  for (const BoxSpan& b : imgsrc::read_boxes(file, 0, file.size())) {
    if (b.type == "moov") return std::nullopt;  // a sequence: its track offsets are not ours to move
    if (b.type == "meta") {
      if (found) return std::nullopt;
      found = true;
      out.meta = b;
    }
  }
  if (!found || out.meta.end - out.meta.payload < 4) return std::nullopt;
  out.children = imgsrc::read_boxes(file, out.meta.payload + 4, out.meta.end);
  // The children must reach the very end of "meta", since bytes after the last one would be lost
  // when the box is put together again.
  if (out.children.empty() || out.children.back().end != out.meta.end) return std::nullopt;
  for (const BoxSpan& c : out.children) {
    auto pick = [&](std::optional<BoxSpan>& slot) {
      if (slot) return false;
      slot = c;
      return true;
    };
    if (c.type == "iinf" && !pick(out.iinf)) return std::nullopt;
    if (c.type == "iloc" && !pick(out.iloc)) return std::nullopt;
    if (c.type == "iref" && !pick(out.iref)) return std::nullopt;
    if (c.type == "idat" && !pick(out.idat)) return std::nullopt;
    if (c.type == "iprp" && !pick(out.iprp)) return std::nullopt;
  }
  if (!out.iinf || !out.iloc) return std::nullopt;
  return out;
}

// The item ids an "ipma" associates with properties.
std::set<uint32_t> items_with_properties(const ByteReader& r, const BoxSpan& iprp) {
  std::set<uint32_t> out;
  for (const BoxSpan& c : imgsrc::read_boxes(r.data(), iprp.payload, iprp.end))
    if (c.type == "ipma")
      for (const imgsrc::ItemProperties& entry : imgsrc::read_ipma(r.data(), c)) out.insert(entry.item);
  return out;
}

std::optional<std::string> rebuild_iinf(const ByteReader& r, const BoxSpan& iinf, const std::set<uint32_t>& drop) {
  const uint8_t v = r.u8(iinf.payload).value_or(0);
  // The entries follow 4 bytes of version and flags and a count of 2 bytes in version 0, otherwise
  // 4.
  const uint64_t first = iinf.payload + (v == 0 ? 6 : 8);
  if (first > iinf.end) return std::nullopt;
  std::string children;
  uint64_t kept = 0;
  for (const BoxSpan& e : imgsrc::read_boxes(r.data(), first, iinf.end)) {
    const uint64_t start = e.start;
    if (e.type != "infe" || e.header != 8 || e.to_end) return std::nullopt;  // copied as they are
    const uint8_t ev = r.u8(e.payload).value_or(0);
    if (ev < 2) return std::nullopt;
    // The id follows the entry's own version and flags: 16 bits in version 2, otherwise 32.
    auto id = ev == 2 ? std::optional<uint32_t>(r.be16(e.payload + 4)) : r.be32(e.payload + 4);
    if (!id) return std::nullopt;
    if (drop.count(*id)) continue;
    children += *r.bytes(start, e.end - start);
    ++kept;
  }
  std::string payload(*r.bytes(iinf.payload, 4));
  // The count comes from the entries really copied, so it cannot disagree with them.
  put_be(payload, kept, v == 0 ? 2 : 4);
  return box("iinf", payload + children);
}

// Removes each reference that starts at a dropped item and takes dropped items out of the other
// target lists; a reference left without targets goes too. Dropping Exif item 5, for example, also
// removes its reference to image 1.
std::optional<std::string> rebuild_iref(const ByteReader& r, const BoxSpan& iref, const std::set<uint32_t>& drop) {
  // An unreadable version becomes 255 and fails the next test.
  const uint8_t v = r.u8(iref.payload).value_or(255);
  if (v > 1) return std::nullopt;
  const unsigned id_size = v == 0 ? 2 : 4;
  auto read_id = [&](uint64_t at) -> std::optional<uint32_t> {
    return id_size == 2 ? std::optional<uint32_t>(r.be16(at)) : r.be32(at);
  };
  std::string payload(*r.bytes(iref.payload, 4));
  for (const BoxSpan& ref : imgsrc::read_boxes(r.data(), iref.payload + 4, iref.end)) {
    auto from = read_id(ref.payload);
    auto n = r.be16(ref.payload + id_size);
    // Proves that the whole target list lies inside the box, so the reads below can use their
    // results directly. Three 16-bit targets need 2 + 2 + 6 = 10 bytes.
    if (!from || !n || ref.payload + id_size + 2 + uint64_t{*n} * id_size > ref.end) return std::nullopt;
    if (drop.count(*from)) continue;
    std::vector<uint32_t> to;
    for (uint16_t k = 0; k < *n; ++k) {
      const uint32_t id = *read_id(ref.payload + id_size + 2 + uint64_t{k} * id_size);
      if (!drop.count(id)) to.push_back(id);
    }
    if (to.empty()) continue;
    std::string body;
    put_be(body, *from, id_size);
    put_be(body, to.size(), 2);
    for (uint32_t id : to) put_be(body, id, id_size);
    payload += box(ref.type, body);
  }
  return box("iref", payload);
}

}  // namespace

std::optional<std::string> edit_heif_metadata_items(std::string_view file, HeifItemEdit edit,
                                                    uint16_t orientation) {
  const ByteReader r(file);
  auto parts = find_meta(file);
  if (!parts) return std::nullopt;
  auto iloc = imgsrc::read_iloc(file, *parts->iloc);
  if (!iloc || !iloc->complete) return std::nullopt;
  const imgsrc::HeifItems items = imgsrc::read_heif_items(file);

  std::set<uint32_t> exif_ids, xmp_ids;
  for (const auto& info : items.infos) {
    if (info.type == "Exif") exif_ids.insert(info.id);
    if (info.type == "mime" && info.content_type == "application/rdf+xml") xmp_ids.insert(info.id);
  }
  std::string out(file);
  std::set<uint32_t> drop;
  for (const IlocItem& item : iloc->items) {
    const bool exif = exif_ids.count(item.id) > 0, xmp = xmp_ids.count(item.id) > 0;
    if (!exif && !xmp) continue;
    auto ranges = item_ranges(item, file.size(), parts->idat);
    if (!ranges) return std::nullopt;
    const std::string data = gather(file, *ranges);
    std::optional<std::string> edited;
    // no_location must succeed for each metadata item or there is no copy at all. For strip, an
    // Exif item too short for the orientation block is dropped like the others.
    if (edit == HeifItemEdit::no_location) {
      edited = exif ? exif_without_gps(data) : xmp_without_gps(data);
      if (!edited) return std::nullopt;
    } else if (exif && orientation != 1 && (edited = orientation_only_payload(data.size(), orientation))) {
      // kept, holding only the orientation
    } else {
      drop.insert(item.id);
      edited = std::string(data.size(), '\0');  // the removed item's bytes do not stay behind
    }
    scatter(out, *ranges, *edited);
  }
  // no_location always ends here, and so does strip when no item was dropped: nothing changed
  // length, so no offset needs to move.
  if (drop.empty()) return out;

  // Rebuild "meta" without the dropped items.
  if (parts->iprp) {
    // "iprp" is copied as it is, so dropping an item it names would leave a property entry without
    // its item.
    for (uint32_t id : items_with_properties(r, *parts->iprp))
      if (drop.count(id)) return std::nullopt;
  }
  // Positions found in the source hold for the edited copy because lengths did not change. Reading
  // from the copy matters: "idat" may contain items edited or zeroed above.
  const ByteReader edited_reader(out);
  std::vector<std::string> pieces;
  size_t iloc_piece = 0;
  uint64_t other_size = 0;
  for (const BoxSpan& c : parts->children) {
    const uint64_t start = c.start;
    if (c.header != 8 || c.to_end) return std::nullopt;  // 32-bit sizes of their own only
    std::optional<std::string> rebuilt;
    if (c.type == "iinf") {
      rebuilt = rebuild_iinf(edited_reader, c, drop);
    } else if (c.type == "iref") {
      rebuilt = rebuild_iref(edited_reader, c, drop);
    } else if (c.type == "iloc") {
      rebuilt = std::string();  // made below, once the size change is known
    } else {
      rebuilt = std::string(*edited_reader.bytes(start, c.end - start));
    }
    if (!rebuilt) return std::nullopt;
    // Remembers the place of the empty piece so that the finished "iloc" keeps its position among
    // the children.
    if (c.type == "iloc") iloc_piece = pieces.size();
    other_size += rebuilt->size();
    pieces.push_back(std::move(*rebuilt));
  }
  // The iloc box shrinks by the dropped entries; its size is fixed before offsets shift.
  IlocTable kept = *iloc;
  std::erase_if(kept.items, [&](const IlocItem& i) { return drop.count(i.id) > 0; });
  auto probe = encode_iloc_payload(kept);
  if (!probe) return std::nullopt;
  const uint64_t old_meta = parts->meta.end - parts->meta.start;
  // 12 is the 8-byte header of "meta" plus its version and flags; the other 8 is the header of
  // "iloc". With 300 bytes of other boxes and a 60-byte table the new size is 380; if the old one
  // was 420, delta is 40.
  const uint64_t new_meta = 12 + other_size + 8 + probe->size();
  // A larger box would make the unsigned delta wrap.
  if (new_meta > old_meta) return std::nullopt;
  const uint64_t delta = old_meta - new_meta;
  const uint64_t meta_begin = parts->meta.start, meta_end = parts->meta.end;
  for (IlocItem& item : kept.items) {
    // Only method 0 holds absolute file positions; offsets into "idat" stay right wherever that
    // box moves.
    if (item.method != 0) continue;
    if (item.dref != 0) return std::nullopt;
    bool after = false, before = false;
    for (const IlocExtent& e : item.extents) {
      const uint64_t at = item.base + e.offset;
      if (at >= meta_end) after = true;
      else if (at + e.length <= meta_begin) before = true;
      else return std::nullopt;  // data inside meta, not in idat
    }
    // The base is shared by all extents, so lowering it would also misplace those in front of
    // "meta", which do not move.
    if (after && before) return std::nullopt;
    if (!after) continue;
    // One change to the base moves all extents: with delta 40, base 5000 becomes 4960. If the base
    // is missing or too small, each offset is lowered instead, 1000 to 960, which needs an offset
    // field to exist.
    if (kept.base_size > 0 && item.base >= delta) {
      item.base -= delta;
    } else {
      if (kept.offset_size == 0) return std::nullopt;
      for (IlocExtent& e : item.extents) {
        if (item.base + e.offset < delta || e.offset < delta) return std::nullopt;
        e.offset -= delta;
      }
    }
  }
  auto iloc_payload = encode_iloc_payload(kept);
  // delta was worked out from the first encoding, so a table of another size would make every
  // shifted offset wrong.
  if (!iloc_payload || iloc_payload->size() != probe->size()) return std::nullopt;
  pieces[iloc_piece] = box("iloc", *iloc_payload);
  std::string meta_payload(*edited_reader.bytes(parts->meta.payload, 4));
  for (const std::string& piece : pieces) meta_payload += piece;
  const std::string meta = box("meta", meta_payload);
  if (meta.size() != new_meta) return std::nullopt;
  // The part behind "meta" now starts delta bytes earlier, matching the lowered offsets.
  return out.substr(0, meta_begin) + meta + out.substr(meta_end);
}

}  // namespace qm
