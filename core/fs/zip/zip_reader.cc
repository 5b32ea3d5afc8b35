/*
 * Turns a view of archive bytes into a checked list of entries, and reads an entry's data on
 * demand. Opening works from the back: the end record gives the central directory, each central
 * record gives an entry, and each entry's offset leads to its local header. Once the whole list is
 * known, the entries are compared with each other for overlap. Later reads rely on the offsets
 * checked at that point, and slice the same borrowed bytes. Failures come back as ZipError text,
 * passed up unchanged from the helpers.
 */
#include "fs/zip/zip_reader.h"

#include <algorithm>

#include "platform/deflate.h"
#include "fs/zip/zip_format.h"
#include "fs/zip/zip_name.h"

namespace qm::zip {

namespace {

ZipError fail(std::string message) { return ZipError{std::move(message)}; }

// The last end record whose comment reaches exactly to the end of the bytes; failing that, the
// last one whose comment fits.
std::optional<size_t> find_end_record(std::string_view b) {
  if (b.size() < kEndFixed) return std::nullopt;
  const size_t last = b.size() - kEndFixed;
  // The comment's length is a 16-bit field, so the record starts at most 65,535 bytes before the
  // last possible place. For 100,000 bytes, `last` is 99,978 and `first` is 34,443.
  const size_t first = last > kMax16 ? last - kMax16 : 0;
  std::optional<size_t> fitting;
  // The test comes before the decrement, so `first` itself is visited, and the loop ends without
  // wrapping even when `first` is 0.
  for (size_t pos = last + 1; pos-- > first;) {
    if (get32(b, pos) != kEndSig) continue;
    const size_t end = pos + kEndFixed + get16(b, pos + 20);
    if (end == b.size()) return pos;
    if (end <= b.size() && !fitting) fitting = pos;
  }
  return fitting;
}

// Fills the fields the central record left at their maximum from its ZIP64 field.
bool apply_zip64(ZipEntry& e, uint16_t disk) {
  const bool need_u = e.uncompressed_size == kMax32;
  const bool need_c = e.compressed_size == kMax32;
  const bool need_o = e.local_offset == kMax32;
  const bool need_d = disk == kMax16;
  if (!need_u && !need_c && !need_o && !need_d) return true;
  const auto it = std::find_if(e.extra.begin(), e.extra.end(),
                               [](const ExtraField& x) { return x.id == kZip64ExtraId; });
  if (it == e.extra.end()) return false;
  std::string_view d = it->data;
  size_t at = 0;
  // The ZIP64 field holds just the values whose fixed fields are at their maximum, in the order of
  // the calls below. If the compressed size and the offset need it, bytes 0 to 7 are the size and
  // bytes 8 to 15 the offset; calling in another order would swap them. `at` never passes the end
  // of `d`, so the subtraction cannot wrap.
  auto take = [&](uint64_t& v) {
    if (d.size() - at < 8) return false;
    v = get64(d, at);
    at += 8;
    return true;
  };
  if (need_u && !take(e.uncompressed_size)) return false;
  if (need_c && !take(e.compressed_size)) return false;
  if (need_o && !take(e.local_offset)) return false;
  if (need_d && (d.size() - at < 4 || get32(d, at) != 0)) return false;
  return true;
}

std::string entry_label(size_t index, const ZipEntry& e) {
  return "entry " + std::to_string(index) + " (" + decode_entry_name(e.name) + ")";
}

// Every local header and its data lie apart from every other entry's, so no byte of the archive
// is read, copied or inflated twice: what an entry list costs stays within the archive's size.
ZipResult<void> check_local_ranges(const std::vector<ZipEntry>& entries) {
  struct Range {
    uint64_t begin, end;
    size_t index;
  };
  std::vector<Range> ranges;
  ranges.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& e = entries[i];
    ranges.push_back({e.local_offset, e.data_offset + e.compressed_size, i});
  }
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.index < b.index;
  });
  // Comparing neighbours is enough: when each range ends at or before the start of the next, the
  // sorted order keeps it apart from the later ones too. Ranges that touch, such as 0 to 80 and 80
  // to 150, are accepted.
  for (size_t k = 1; k < ranges.size(); ++k) {
    const Range& prev = ranges[k - 1];
    const Range& next = ranges[k];
    if (next.begin < prev.end) {
      const size_t later = std::max(prev.index, next.index);
      const size_t earlier = std::min(prev.index, next.index);
      return fail(entry_label(later, entries[later]) + " overlaps " +
                  entry_label(earlier, entries[earlier]));
    }
  }
  return {};
}

}  // namespace

std::vector<ExtraField> parse_extra(std::string_view bytes) {
  std::vector<ExtraField> out;
  size_t at = 0;
  // `at` stays within `bytes`, because a field is stepped over after its whole length has been
  // checked; the subtraction therefore cannot wrap. A field with 8 data bytes moves `at` by 12.
  while (bytes.size() - at >= 4) {
    const uint16_t id = get16(bytes, at);
    const uint16_t len = get16(bytes, at + 2);
    if (bytes.size() - at - 4 < len) break;
    out.push_back(ExtraField{id, std::string(bytes.substr(at + 4, len))});
    at += 4 + len;
  }
  return out;
}

ZipResult<ZipDirectory> read_end_records(std::string_view b, uint64_t tail_offset) {
  const auto pos = find_end_record(b);
  if (!pos) return fail("no end of central directory record");
  const size_t e = *pos;
  ZipDirectory f;
  if (get16(b, e + 4) != 0 || get16(b, e + 6) != 0 || get16(b, e + 8) != get16(b, e + 10))
    return fail("archives split over several disks are not supported");
  f.count = get16(b, e + 10);
  f.size = get32(b, e + 12);
  f.offset = get32(b, e + 16);
  // The directory has to end before the end record, or before the ZIP64 end record when one is
  // found below.
  f.limit = tail_offset + e;
  f.comment.assign(b.substr(e + kEndFixed, get16(b, e + 20)));

  if (e >= kEnd64LocatorSize && get32(b, e - kEnd64LocatorSize) == kEnd64LocatorSig) {
    const size_t loc = e - kEnd64LocatorSize;
    const uint64_t loc_at = tail_offset + loc;
    const uint64_t rec_at = get64(b, loc + 8);  // in the archive
    if (get32(b, loc + 4) != 0 || get32(b, loc + 16) > 1)
      return fail("archives split over several disks are not supported");
    // The order matters: the first test keeps `loc_at - rec_at` from wrapping, the second leaves
    // room for the 56 fixed bytes, and the third keeps `rec_at - tail_offset` from wrapping before
    // get32 reads there.
    if (rec_at > loc_at || loc_at - rec_at < kEnd64Fixed || rec_at < tail_offset ||
        get32(b, rec_at - tail_offset) != kEnd64Sig)
      return fail("bad ZIP64 end of central directory record");
    const size_t rec = static_cast<size_t>(rec_at - tail_offset);
    if (get32(b, rec + 16) != 0 || get32(b, rec + 20) != 0 ||
        get64(b, rec + 24) != get64(b, rec + 32))
      return fail("archives split over several disks are not supported");
    f.count = get64(b, rec + 32);
    f.size = get64(b, rec + 40);
    f.offset = get64(b, rec + 48);
    f.limit = rec_at;
  } else if (f.count == kMax16 || f.size == kMax32 || f.offset == kMax32) {
    return fail("missing ZIP64 end of central directory record");
  }
  // Comparing with the difference avoids the sum `offset + size`, which could overflow with 64-bit
  // values from a ZIP64 record.
  if (f.offset > f.limit || f.size > f.limit - f.offset)
    return fail("central directory lies outside the archive");
  // A record takes at least 46 bytes, so a directory of 460 bytes can hold at most 10. This also
  // bounds the count by the archive's real size before ZipReader::open reserves memory for it.
  if (f.count > f.size / kCentralFixed) return fail("central directory is too short");
  return f;
}

ZipResult<ZipEntry> read_central_record(std::string_view dir, uint64_t dir_offset, uint64_t& at,
                                        uint64_t index) {
  const uint64_t p = at;
  if (dir.size() < p || dir.size() - p < kCentralFixed || get32(dir, p) != kCentralSig)
    return fail("central record " + std::to_string(index) + " is missing");
  const uint16_t name_len = get16(dir, p + 28);
  const uint16_t extra_len = get16(dir, p + 30);
  const uint16_t comment_len = get16(dir, p + 32);
  const uint64_t rec_size = kCentralFixed + uint64_t{name_len} + extra_len + comment_len;
  if (dir.size() - p < rec_size)
    return fail("central record " + std::to_string(index) + " runs past the directory");
  ZipEntry e;
  e.made_by = get16(dir, p + 4);
  e.version_needed = get16(dir, p + 6);
  e.flags = get16(dir, p + 8);
  e.method = get16(dir, p + 10);
  e.dos_time = get16(dir, p + 12);
  e.dos_date = get16(dir, p + 14);
  e.crc32 = get32(dir, p + 16);
  e.compressed_size = get32(dir, p + 20);
  e.uncompressed_size = get32(dir, p + 24);
  const uint16_t disk = get16(dir, p + 34);
  e.internal_attrs = get16(dir, p + 36);
  e.external_attrs = get32(dir, p + 38);
  e.local_offset = get32(dir, p + kCentralOffsetField);
  e.name.assign(dir.substr(p + kCentralFixed, name_len));
  e.extra = parse_extra(dir.substr(p + kCentralFixed + name_len, extra_len));
  e.comment.assign(dir.substr(p + kCentralFixed + name_len + extra_len, comment_len));
  e.central_offset = dir_offset + p;
  e.central_size = rec_size;
  if (!apply_zip64(e, disk)) return fail(entry_label(index, e) + ": bad ZIP64 field");
  // A disk number at its maximum has already been checked by apply_zip64, which requires the ZIP64
  // value to be 0.
  if (disk != 0 && disk != kMax16)
    return fail("archives split over several disks are not supported");
  // Moved on success alone; after an error `at` still points to the record that failed.
  at = p + rec_size;
  return e;
}

bool ZipEntry::is_directory() const {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

uint32_t ZipEntry::permissions() const {
  constexpr uint16_t kUnixHost = 3;
  // The upper 16 bits are returned whole, so file type bits come along: 0x81A40000 gives 0x81A4,
  // octal 100644.
  return (made_by >> 8) == kUnixHost ? (external_attrs >> 16) : 0;
}

ZipResult<ZipReader> ZipReader::open(std::string_view b) {
  auto end = read_end_records(b);
  if (!end.ok()) return std::move(end).error();
  ZipReader r;
  r.bytes_ = b;
  r.comment_ = std::move(end->comment);
  r.entries_.reserve(static_cast<size_t>(end->count));

  const std::string_view dir = b.substr(end->offset, end->size);
  const uint64_t dir_offset = end->offset;
  uint64_t p = 0;
  for (uint64_t i = 0; i < end->count; ++i) {
    auto record = read_central_record(dir, dir_offset, p, i);
    if (!record.ok()) return std::move(record).error();
    ZipEntry e = std::move(*record);

    // The local header: its signature, the same name, and its own lengths give the data offset.
    const uint64_t lo = e.local_offset;
    // Local headers must lie in front of the directory. The length test comes before get32, so the
    // signature and the two lengths below are read inside the archive.
    if (lo > dir_offset || dir_offset - lo < kLocalFixed || get32(b, lo) != kLocalSig)
      return fail(entry_label(i, e) + ": local header is missing");
    const uint16_t lname = get16(b, lo + 26);
    const uint16_t lextra = get16(b, lo + 28);
    // The local header's extra fields may differ in length from the central ones, so its own
    // lengths count: a header at 100 with a 5-byte name and 20 extra bytes puts the data at 100 +
    // 30 + 5 + 20 = 155.
    const uint64_t data = lo + kLocalFixed + lname + lextra;
    if (data > dir_offset) return fail(entry_label(i, e) + ": local header is cut short");
    if (b.substr(lo + kLocalFixed, lname) != e.name)
      return fail(entry_label(i, e) + ": local header names another entry");
    e.local_extra = parse_extra(b.substr(lo + kLocalFixed + lname, lextra));
    e.data_offset = data;
    if (dir_offset - data < e.compressed_size)
      return fail(entry_label(i, e) + ": data runs past the central directory");

    if (e.flags & kFlagDescriptor) {
      const uint64_t after = data + e.compressed_size;
      const uint64_t room = dir_offset - after;
      // The descriptor's signature is optional, so its length is worked out from what is there: 4
      // bytes of CRC-32 and two sizes of 4 bytes, or of 8 when the local header has a ZIP64 field.
      // With a signature that makes 16 or 24 bytes. One that does not fit before the directory is
      // recorded as 0, not refused.
      const bool sig = room >= 4 && get32(b, after) == kDescriptorSig;
      const bool wide = std::any_of(e.local_extra.begin(), e.local_extra.end(),
                                    [](const ExtraField& x) { return x.id == kZip64ExtraId; });
      const uint64_t size = (sig ? 4 : 0) + 4 + (wide ? 16 : 8);
      e.descriptor_size = size <= room ? size : 0;
    }
    r.entries_.push_back(std::move(e));
  }
  if (auto apart = check_local_ranges(r.entries_); !apart.ok()) return std::move(apart).error();
  return r;
}

std::optional<size_t> ZipReader::find(std::string_view name) const {
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].name == name) return i;
  for (size_t i = 0; i < entries_.size(); ++i)
    if (decode_entry_name(entries_[i].name) == name) return i;
  return std::nullopt;
}

std::string_view ZipReader::raw_data(size_t index) const {
  const ZipEntry& e = entries_[index];
  return bytes_.substr(e.data_offset, e.compressed_size);
}

ZipResult<std::string> ZipReader::read(size_t index, uint64_t inflate_cap) const {
  const ZipEntry& e = entries_[index];
  if (e.encrypted()) return fail("the entry is encrypted");
  const std::string_view raw = raw_data(index);
  std::string out;
  if (e.method == kMethodStored) {
    if (e.compressed_size != e.uncompressed_size)
      return fail("stored entry's two sizes differ");
    out.assign(raw);
  } else if (e.method == kMethodDeflated) {
    // The declared size is tested before inflating, since it is the output size asked for. Stored
    // data needs no such cap: its size equals bytes the archive really holds.
    if (e.uncompressed_size > inflate_cap)
      return fail("declares " + std::to_string(e.uncompressed_size) +
                  " bytes, more than the limit of " + std::to_string(inflate_cap));
    // Dividing avoids an overflowing product but rounds down, so the limit is slightly loose: for
    // 10 compressed bytes, 11,351 still passes (11,351 / 1032 is 10) and 11,352 is refused.
    if (e.uncompressed_size / kMaxDeflateRatio > e.compressed_size)
      return fail("declares " + std::to_string(e.uncompressed_size) +
                  " bytes, more than Deflate data of its size can hold");
    Inflated inflated = inflate_exact(raw, DeflateWrapper::raw, e.uncompressed_size);
    switch (inflated.status) {
      case Inflated::Status::ok: out = std::move(inflated.bytes); break;
      case Inflated::Status::wrong_size:
      case Inflated::Status::over_cap:
        return fail("data does not inflate to its declared size");
      case Inflated::Status::no_memory: return fail("out of memory");
      case Inflated::Status::corrupt: return fail("invalid Deflate data");
    }
  } else {
    return fail("compression method " + std::to_string(e.method) + " is not supported");
  }
  // Checked last and for both methods, so data is handed out after its checksum has matched the
  // central record's.
  if (crc32_of(out) != e.crc32) return fail("CRC-32 mismatch");
  return out;
}

}  // namespace qm::zip
