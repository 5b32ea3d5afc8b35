// A ZIP archive written into memory: new entries (Stored or Deflated, ZIP64 where a size or an
// offset needs it), raw copies of a reader's entries, and the end records (ZIP64 ones when the
// directory's offset, size or entry count needs them).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fs/zip/zip_reader.h"

namespace qm::zip {

using ZipStatus = Expected<void, ZipError>;

struct NewEntry {
  std::string name;  // stored bytes
  uint16_t method = 0;  // kMethodStored or kMethodDeflated
  uint16_t dos_time = 0;
  uint16_t dos_date = 0x21;  // 1980-01-01
  uint16_t made_by = 0x0314;  // the high byte (the host) is kept; the writer sets the version
  uint32_t external_attrs = 0;
  bool utf8_flag = false;  // general-purpose flag bit 11
  bool zip64 = false;      // ZIP64 sizes even when they fit in 32 bits
  // Without the ZIP64 field (0x0001): the writer adds its own when it needs one.
  std::vector<ExtraField> local_extra{};
  std::vector<ExtraField> central_extra{};
  std::string comment{};
};

class ZipWriter {
 public:
  // The archive comment (at most 65,535 bytes, checked by finish).
  void set_comment(std::string comment) { comment_ = std::move(comment); }

  // `payload`: the entry's bytes as they go into the archive: the data for Stored, a raw Deflate
  // stream for Deflated; `crc` and `size` describe the uncompressed data.
  ZipStatus add(const NewEntry& entry, std::string_view payload, uint32_t crc, uint64_t size);

  // The entry's local header, data and data descriptor byte for byte, and its central record with
  // only the local-header offset changed (through a ZIP64 field from 4 GiB on).
  ZipStatus copy_raw(const ZipReader& reader, size_t index);

  // Writes the central directory and the end records; the writer is spent afterwards.
  ZipResult<std::string> finish();

  uint64_t size() const { return offset_base_ + out_.size(); }

  // Test seam: offsets are written as if this many bytes preceded the archive.
  void set_offset_base_for_test(uint64_t base) { offset_base_ = base; }

 private:
  std::string out_;
  std::string dir_;
  uint64_t count_ = 0;
  uint64_t offset_base_ = 0;
  std::string comment_;
};

// A DOS date and time that name a real moment (month 1 to 12, day 1 to 31, hour below 24,
// minute below 60, second below 60).
bool valid_dos_time(uint16_t time, uint16_t date);

}  // namespace qm::zip
