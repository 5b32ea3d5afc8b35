/*
 * Turns classic TIFF directories into owned trees of values and lays such trees out again as a new
 * file. Reading goes down into the known sub-directories and drops the old image-data offsets,
 * since these would be wrong after a move. Writing puts each directory's table first, then its
 * values, sub-directories and chunks, and patches in the new offsets as they become known. Value
 * bytes are copied unswapped, so a tree must be written in the byte order it was read or built
 * with.
 */
#include "imagesource/tiff_layout.h"

#include <algorithm>

#include "imagesource/byte_reader.h"

namespace qm::imgsrc {

namespace {

// The root has depth 0, so at most four levels are read. This also ends a chain of pointers that
// leads back to itself.
constexpr int kMaxDepth = 3;

bool is_sub_tag(uint16_t tag) {
  return tag == kTiffTagExifIfd || tag == kTiffTagGpsIfd || tag == kTiffTagInteropIfd;
}
bool is_data_tag(uint16_t tag) { return tag == 273 || tag == 279 || tag == 324 || tag == 325; }
// Values that are offsets we cannot follow: SubIFDs, JPEG interchange format, free space.
bool is_unmovable_tag(uint16_t tag) {
  return tag == 330 || tag == 513 || tag == 514 || tag == 288 || tag == 289;
}

// Appends the low `n` bytes of `v`: 0x0102 in two bytes becomes 01 02 in big-endian order and 02
// 01 in little-endian.
void append_uint(std::string& out, uint64_t v, unsigned n, bool big) {
  for (unsigned i = 0; i < n; ++i) {
    const unsigned shift = 8 * (big ? n - 1 - i : i);
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
  }
}
// Overwrites bytes that must already exist; used to fill in zeroed fields.
void put_uint(std::string& out, uint64_t at, uint64_t v, unsigned n, bool big) {
  for (unsigned i = 0; i < n; ++i) {
    const unsigned shift = 8 * (big ? n - 1 - i : i);
    out[at + i] = static_cast<char>((v >> shift) & 0xFF);
  }
}

// One state is shared by the whole recursion, so `copied` sums the value bytes of all directories.
struct ReadState {
  std::string_view file;
  bool big;
  bool strict;
  uint64_t copied = 0;
};

CoreError unsupported(std::string message) { return core_error(ErrorCode::unsupported, std::move(message)); }

// Reads the entry table at `offset` and recurses for sub-directories. A table outside the file
// fails in either mode; a bad entry fails only when strict and is skipped otherwise. The
// next-directory offset after the table is not read.
Expected<TiffDirectory> read_dir(ReadState& s, uint64_t offset, int depth) {
  const ByteReader r(s.file);
  const auto n = r.u16(offset, s.big);
  if (!n || !r.has(offset + 2, 12ull * *n)) return unsupported("tiff directory outside the file");
  TiffDirectory dir;
  for (uint32_t i = 0; i < *n; ++i) {
    const uint64_t pos = offset + 2 + 12ull * i;
    const uint16_t tag = *r.u16(pos, s.big), type = *r.u16(pos + 2, s.big);
    const uint32_t count = *r.u32(pos + 4, s.big);
    // Tested before the strict checks, so image-data tags never fail a strict read.
    if (is_data_tag(tag)) continue;
    const uint64_t size = tiff_type_size(type) * count;
    const bool sub = is_sub_tag(tag);
    if (tiff_type_size(type) == 0 || is_unmovable_tag(tag) || (type == 13 && !sub)) {
      if (s.strict) return unsupported("cannot carry tag " + std::to_string(tag));
      continue;
    }
    std::optional<std::string_view> value;
    // A value of up to 4 bytes sits in the entry itself, a larger one at the offset held there:
    // two SHORTs fit, three (6 bytes) do not.
    if (size <= 4)
      value = r.bytes(pos + 8, size);
    else
      value = r.bytes(*r.u32(pos + 8, s.big), size);
    // Entries may point at overlapping bytes, so the total copied is held to the file's size. In a
    // 1000-byte file with 900 bytes copied, a 200-byte value is refused.
    if (!value || size > s.file.size() - std::min<uint64_t>(s.copied, s.file.size())) {
      if (s.strict) return unsupported("tiff value of tag " + std::to_string(tag) + " outside the file");
      continue;
    }
    s.copied += size;
    if (sub) {
      const bool seen = std::any_of(dir.subs.begin(), dir.subs.end(),
                                    [&](const TiffSubDirectory& p) { return p.tag == tag; });
      // Count 1 with a LONG or IFD type means exactly 4 bytes, which makes the unchecked u32 read
      // valid. A second pointer with the same tag is refused.
      auto child = (count == 1 && (type == 4 || type == 13) && depth < kMaxDepth && !seen)
                       ? read_dir(s, *ByteReader(*value).u32(0, s.big), depth + 1)
                       : Expected<TiffDirectory>(unsupported("bad sub-directory"));
      if (!child.ok()) {
        if (s.strict) return std::move(child).error();
        continue;
      }
      dir.subs.push_back(TiffSubDirectory{tag, std::move(*child)});
      continue;
    }
    dir.entries.push_back(TiffEntry{tag, type, count, std::string(*value)});
  }
  return dir;
}

// One field of a directory being written. Values of kind `plain` and `counts` are final from the
// start; `sub` and `offsets` begin as zeros and are patched at `value_pos`, wherever the value was
// placed.
struct Slot {
  enum Kind { plain, sub, offsets, counts } kind;
  uint16_t tag, type;
  uint32_t count;
  std::string value;
  size_t sub_index = 0;
  uint64_t value_pos = 0;
};

struct Writer {
  std::string out;
  bool big;

  // TIFF wants directories and values to begin at even offsets.
  void pad() {
    if (out.size() & 1) out.push_back('\0');
  }

  // Appends the directory and what hangs from it, and returns its offset. The first loop places
  // the fields, the second appends the data they point to. The buffer may move as it grows, so
  // places are kept as offsets, not pointers.
  Expected<uint32_t> dir(const TiffDirectory& d) {
    std::vector<Slot> slots;
    for (size_t i = 0; i < d.subs.size(); ++i)
      slots.push_back(Slot{Slot::sub, d.subs[i].tag, 4, 1, std::string(4, '\0'), i});
    if (d.offsets_tag) {
      const auto n = static_cast<uint32_t>(d.chunks.size());
      std::string sizes;
      for (const auto& c : d.chunks) append_uint(sizes, c.size(), 4, big);
      slots.push_back(Slot{Slot::offsets, d.offsets_tag, 4, n, std::string(4ull * n, '\0')});
      slots.push_back(Slot{Slot::counts, d.counts_tag, 4, n, std::move(sizes)});
    }
    for (const TiffEntry& e : d.entries) slots.push_back(Slot{Slot::plain, e.tag, e.type, e.count, e.value});
    // Sub-directories and image data come first, so their tags win over a stray entry.
    std::stable_sort(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) { return a.tag < b.tag; });
    // TIFF requires ascending tags, and the sort also puts equal ones side by side. The first of
    // them stays, so among duplicate plain entries the earlier wins, as in find().
    slots.erase(std::unique(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) { return a.tag == b.tag; }),
                slots.end());
    if (slots.size() > 65535) return unsupported("too many tiff tags");

    pad();
    const uint64_t ifd = out.size();
    append_uint(out, slots.size(), 2, big);
    // Reserves the table and a zero next-directory offset, so values can follow: three fields take
    // 2 + 36 + 4 = 42 bytes.
    out.append(12 * slots.size() + 4, '\0');
    for (size_t i = 0; i < slots.size(); ++i) {
      Slot& s = slots[i];
      const uint64_t at = ifd + 2 + 12 * i;
      put_uint(out, at, s.tag, 2, big);
      put_uint(out, at + 2, s.type, 2, big);
      put_uint(out, at + 4, s.count, 4, big);
      if (s.value.size() <= 4) {
        out.replace(at + 8, s.value.size(), s.value);
        s.value_pos = at + 8;
      } else {
        pad();
        s.value_pos = out.size();
        out += s.value;
        put_uint(out, at + 8, s.value_pos, 4, big);
      }
      // Offsets are 32-bit fields, so growth past their range must end the write.
      if (out.size() > UINT32_MAX) return unsupported("the tiff file would pass 4 GiB");
    }
    for (const Slot& s : slots) {
      if (s.kind == Slot::sub) {
        QM_ASSIGN_OR_RETURN(uint32_t child, dir(d.subs[s.sub_index].dir));
        put_uint(out, s.value_pos, child, 4, big);
      } else if (s.kind == Slot::offsets) {
        for (size_t k = 0; k < d.chunks.size(); ++k) {
          // The padding is not part of the chunk's byte count: a 5-byte chunk at 200 ends at 205,
          // and the next begins at 206.
          pad();
          if (out.size() + d.chunks[k].size() > UINT32_MAX) return unsupported("the tiff file would pass 4 GiB");
          put_uint(out, s.value_pos + 4 * k, out.size(), 4, big);
          out += d.chunks[k];
        }
      }
    }
    return static_cast<uint32_t>(ifd);
  }
};

}  // namespace

// Looks at plain entries only, not sub-directories. The pointer is into the vector, so set() or
// remove() can invalidate it.
const TiffEntry* TiffDirectory::find(uint16_t tag) const {
  for (const TiffEntry& e : entries)
    if (e.tag == tag) return &e;
  return nullptr;
}

void TiffDirectory::remove(uint16_t tag) {
  std::erase_if(entries, [&](const TiffEntry& e) { return e.tag == tag; });
  std::erase_if(subs, [&](const TiffSubDirectory& p) { return p.tag == tag; });
}

// Also drops a sub-directory with this tag. Appending is enough, as the writer sorts.
void TiffDirectory::set(TiffEntry entry) {
  remove(entry.tag);
  entries.push_back(std::move(entry));
}

// read_dir takes 0 as "unknown type", so a type missing here is skipped, or refused when strict.
uint64_t tiff_type_size(uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;  // BYTE, ASCII, SBYTE, UNDEFINED
    case 3: case 8: return 2;                  // SHORT, SSHORT
    case 4: case 9: case 11: case 13: return 4;  // LONG, SLONG, FLOAT, IFD
    case 5: case 10: case 12: return 8;        // RATIONAL, SRATIONAL, DOUBLE
    default: return 0;
  }
}

Expected<TiffDirectory> read_tiff_directory(std::string_view file, bool big, uint64_t offset,
                                            bool strict) {
  ReadState s{file, big, strict};
  return read_dir(s, offset, 0);
}

Expected<std::string> write_tiff(const TiffDirectory& ifd0, bool big) {
  Writer w{std::string(tiff_byte_order_mark(big)), big};
  // Room for the first directory's offset, patched at byte 4 once the directory has been placed.
  w.out.append(4, '\0');
  QM_ASSIGN_OR_RETURN(uint32_t first, w.dir(ifd0));
  put_uint(w.out, 4, first, 4, big);
  return std::move(w.out);
}

// The count is the number of values, not bytes: 1 and 2 in big-endian order give count 2 and bytes
// 00 01 00 02.
TiffEntry tiff_short_entry(uint16_t tag, std::vector<uint16_t> values, bool big) {
  TiffEntry e{tag, 3, static_cast<uint32_t>(values.size()), {}};
  for (uint16_t v : values) append_uint(e.value, v, 2, big);
  return e;
}

TiffEntry tiff_long_entry(uint16_t tag, std::vector<uint32_t> values, bool big) {
  TiffEntry e{tag, 4, static_cast<uint32_t>(values.size()), {}};
  for (uint32_t v : values) append_uint(e.value, v, 4, big);
  return e;
}

// The count is the byte length, so this suits only types with one-byte values (1, 2, 6 and 7).
TiffEntry tiff_bytes_entry(uint16_t tag, uint16_t type, std::string_view bytes) {
  return TiffEntry{tag, type, static_cast<uint32_t>(bytes.size()), std::string(bytes)};
}

}  // namespace qm::imgsrc
