/*
 * Builds an archive in two growing buffers: each added or copied entry appends its local header
 * and data to `out_` and its central record to `dir_`. Finishing joins the two and appends the end
 * records, so it comes last. An entry's offset is the archive's size before its bytes go in.
 * Errors are returned before either buffer or the count changes, so a refused entry leaves the
 * archive as it was.
 */
#include "fs/zip/zip_writer.h"

#include <algorithm>

#include "fs/zip/zip_format.h"

namespace qm::zip {

namespace {

ZipError write_error(std::string message) { return ZipError{std::move(message)}; }

// Serialised extra fields without any ZIP64 field; false when a field or the whole is too long.
bool encode_extra(const std::vector<ExtraField>& fields, std::string& out) {
  for (const auto& f : fields) {
    if (f.id == kZip64ExtraId) continue;
    if (f.data.size() > kMax16) return false;
    put16(out, f.id);
    put16(out, static_cast<uint32_t>(f.data.size()));
    out += f.data;
  }
  // `out` may already hold the writer's own ZIP64 field, so the limit covers that field and the
  // caller's fields together.
  return out.size() <= kMax16;
}

}  // namespace

bool valid_dos_time(uint16_t time, uint16_t date) {
  const unsigned month = (date >> 5) & 0xF, day = date & 0x1F;
  const unsigned hour = time >> 11, minute = (time >> 5) & 0x3F, second2 = time & 0x1F;
  // Seconds are stored in steps of two, so 29 stands for second 58. The date 0x21 gives month 1
  // and day 1.
  return month >= 1 && month <= 12 && day >= 1 && hour < 24 && minute < 60 && second2 < 30;
}

ZipStatus ZipWriter::add(const NewEntry& e, std::string_view payload, uint32_t crc,
                         uint64_t size) {
  if (e.name.size() > kMax16) return write_error("name too long");
  if (e.comment.size() > kMax16) return write_error("entry comment too long");
  const uint64_t offset = this->size();
  const uint64_t csize = payload.size();
  // Equality counts as too large, because 0xFFFFFFFF in the 32-bit field is the ZIP64 marker. Both
  // sizes move together even when one of them would fit.
  const bool wide_sizes = e.zip64 || csize >= kMax32 || size >= kMax32;
  const bool wide_offset = offset >= kMax32;

  std::string local_extra, central_extra;
  if (wide_sizes) {
    put16(local_extra, kZip64ExtraId);
    put16(local_extra, 16);
    put64(local_extra, size);
    put64(local_extra, csize);
  }
  // The central field adds the offset after the sizes, the order in which apply_zip64 takes them.
  // Its length is 8 for the offset alone, 16 for the sizes and 24 for both.
  if (wide_sizes || wide_offset) {
    put16(central_extra, kZip64ExtraId);
    put16(central_extra, (wide_sizes ? 16 : 0) + (wide_offset ? 8 : 0));
    if (wide_sizes) {
      put64(central_extra, size);
      put64(central_extra, csize);
    }
    if (wide_offset) put64(central_extra, offset);
  }
  if (!encode_extra(e.local_extra, local_extra) || !encode_extra(e.central_extra, central_extra))
    return write_error("extra fields too long");

  const uint16_t needed = (wide_sizes || wide_offset) ? 45 : e.method == kMethodDeflated ? 20 : 10;
  const uint16_t flags = e.utf8_flag ? kFlagUtf8 : 0;
  const uint32_t csize32 = wide_sizes ? kMax32 : static_cast<uint32_t>(csize);
  const uint32_t size32 = wide_sizes ? kMax32 : static_cast<uint32_t>(size);

  // From "version needed" to the name's length: the same in both headers.
  const auto put_shared = [&](std::string& out) {
    put16(out, needed);
    put16(out, flags);
    put16(out, e.method);
    put16(out, e.dos_time);
    put16(out, e.dos_date);
    put32(out, crc);
    put32(out, csize32);
    put32(out, size32);
    put16(out, static_cast<uint32_t>(e.name.size()));
  };

  out_.reserve(out_.size() + kLocalFixed + e.name.size() + local_extra.size() + payload.size());
  put32(out_, kLocalSig);
  put_shared(out_);
  put16(out_, static_cast<uint32_t>(local_extra.size()));
  out_ += e.name;
  out_ += local_extra;
  out_ += payload;

  put32(dir_, kCentralSig);
  // The host byte is kept and the low byte becomes the version, at least 20: 0x0314 stays as it is
  // for a Stored entry, and becomes 0x032D when ZIP64 needs 45.
  put16(dir_, (e.made_by & 0xFF00) | std::max<uint16_t>(needed, 20));
  put_shared(dir_);
  put16(dir_, static_cast<uint32_t>(central_extra.size()));
  put16(dir_, static_cast<uint32_t>(e.comment.size()));
  put16(dir_, 0);  // disk
  put16(dir_, 0);  // internal attributes
  put32(dir_, e.external_attrs);
  put32(dir_, wide_offset ? kMax32 : static_cast<uint32_t>(offset));
  dir_ += e.name;
  dir_ += central_extra;
  dir_ += e.comment;
  ++count_;
  return {};
}

ZipStatus ZipWriter::copy_raw(const ZipReader& reader, size_t index) {
  const ZipEntry& e = reader.entry(index);
  const std::string_view b = reader.bytes();
  const uint64_t offset = size();
  std::string rec(b.substr(e.central_offset, e.central_size));

  const uint32_t old_field = get32(rec, kCentralOffsetField);
  if (old_field == kMax32 || offset >= kMax32) {
    // The offset lives in the ZIP64 field, after the sizes that are there.
    const size_t name_len = get16(rec, 28);
    const size_t extra_len = get16(rec, 30);
    // Bytes that the sizes take up in the ZIP64 value ahead of the offset: 0, 8 or 16, depending
    // on which of the two 32-bit fields are at their maximum.
    const size_t before = (get32(rec, 24) == kMax32 ? 8 : 0) + (get32(rec, 20) == kMax32 ? 8 : 0);
    size_t at = kCentralFixed + name_len, end = at + extra_len;
    std::optional<size_t> field;
    // Walks the fields as parse_extra does and stops at the first ZIP64 one, the same one the
    // reader used; here its position is needed, not a copy.
    while (end - at >= 4) {
      const size_t len = get16(rec, at + 2);
      if (end - at - 4 < len) break;
      if (get16(rec, at) == kZip64ExtraId) {
        field = at;
        break;
      }
      at += 4 + len;
    }
    if (old_field == kMax32) {
      // The reader found the offset there when it opened the archive.
      set64(rec, *field + 4 + before, offset);
    } else {
      // The offset takes 8 bytes, and a new field 4 more for its id and length.
      if (extra_len + 8 + (field ? 0 : 4) > kMax16) return write_error("extra fields too long");
      std::string value;
      put64(value, offset);
      if (field) {
        const size_t len = get16(rec, *field + 2);
        // The offset goes right after the sizes, so what follows it keeps its order. A field with
        // both sizes grows from 16 to 24 bytes, with the offset at byte 16 of its data.
        rec.insert(*field + 4 + std::min(before, len), value);
        rec[*field + 2] = static_cast<char>((len + 8) & 0xFF);
        rec[*field + 3] = static_cast<char>((len + 8) >> 8);
      } else {
        std::string f;
        put16(f, kZip64ExtraId);
        put16(f, 8);
        f += value;
        rec.insert(kCentralFixed + name_len + extra_len, f);
      }
      const size_t new_extra = extra_len + 8 + (field ? 0 : 4);
      rec[30] = static_cast<char>(new_extra & 0xFF);
      rec[31] = static_cast<char>(new_extra >> 8);
      // The maximum sends readers to the ZIP64 value just written; without it they would take the
      // old 32-bit offset.
      set32(rec, kCentralOffsetField, kMax32);
    }
  } else {
    set32(rec, kCentralOffsetField, static_cast<uint32_t>(offset));
  }
  // The local header holds no offset of its own, so this whole stretch can move without a change.
  out_ += b.substr(e.local_offset, e.data_offset + e.compressed_size + e.descriptor_size -
                                       e.local_offset);
  dir_ += rec;
  ++count_;
  return {};
}

ZipResult<std::string> ZipWriter::finish() {
  if (comment_.size() > kMax16) return write_error("archive comment too long");
  // Taken before `dir_` is appended, since size() grows with `out_`.
  const uint64_t dir_offset = size();
  const uint64_t dir_size = dir_.size();
  out_ += dir_;
  dir_.clear();
  const bool wide = count_ >= kMax16 || dir_offset >= kMax32 || dir_size >= kMax32;
  if (wide) {
    const uint64_t rec = size();
    put32(out_, kEnd64Sig);
    // The record's length leaves out its signature and this field itself, 4 + 8 bytes: 56 - 12 =
    // 44.
    put64(out_, kEnd64Fixed - 12);
    put16(out_, 45);
    put16(out_, 45);
    put32(out_, 0);
    put32(out_, 0);
    put64(out_, count_);
    put64(out_, count_);
    put64(out_, dir_size);
    put64(out_, dir_offset);
    put32(out_, kEnd64LocatorSig);
    put32(out_, 0);
    put64(out_, rec);
    put32(out_, 1);
  }
  put32(out_, kEndSig);
  put16(out_, 0);
  put16(out_, 0);
  // Each value is replaced by its maximum on its own, so one that fits keeps its real number here
  // even when ZIP64 records are written.
  const uint32_t count16 = count_ >= kMax16 ? kMax16 : static_cast<uint32_t>(count_);
  put16(out_, count16);
  put16(out_, count16);
  put32(out_, dir_size >= kMax32 ? kMax32 : static_cast<uint32_t>(dir_size));
  put32(out_, dir_offset >= kMax32 ? kMax32 : static_cast<uint32_t>(dir_offset));
  put16(out_, static_cast<uint32_t>(comment_.size()));
  out_ += comment_;
  return std::move(out_);
}

}  // namespace qm::zip
