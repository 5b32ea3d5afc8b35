// A ZIP archive read from bytes in memory: the end records (ZIP64 included), the central
// records with their extra fields, each entry's local header checked against its central record,
// and entry data read with its CRC-32 checked. The reader borrows the bytes: they must outlive it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/size_caps.h"

namespace qm::zip {

// The reader's and writer's error: plain text, such as "no end of central directory".
struct ZipError {
  std::string message;
};

template <class T>
using ZipResult = Expected<T, ZipError>;

struct ExtraField {
  uint16_t id = 0;
  std::string data;

  bool operator==(const ExtraField&) const = default;
};

// One entry, from its central record, with where its parts lie in the archive.
struct ZipEntry {
  std::string name;  // the stored name bytes
  uint16_t made_by = 0;
  uint16_t version_needed = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint16_t internal_attrs = 0;
  uint32_t external_attrs = 0;
  std::vector<ExtraField> extra;        // the central record's
  std::vector<ExtraField> local_extra;  // the local header's
  std::string comment;

  uint64_t local_offset = 0;  // the local header
  uint64_t data_offset = 0;   // from the local header's own name and extra lengths
  uint64_t descriptor_size = 0;  // the data descriptor after the data, 0 when none
  uint64_t central_offset = 0;   // the central record
  uint64_t central_size = 0;

  bool encrypted() const { return (flags & 1u) != 0; }
  // The name ends with "/" or "\".
  bool is_directory() const;
  // Unix permission bits when the entry was made on Unix, else 0.
  uint32_t permissions() const;
};

// Inflating an entry that declares more than this needs an explicit, larger cap.
inline constexpr uint64_t kDefaultInflateCap = kMaxDecodeBytes;
// Deflate's best case: a 258-byte match coded in 2 bits, so at most 1,032 bytes per stored byte.
inline constexpr uint64_t kMaxDeflateRatio = 1032;

class ZipReader {
 public:
  // Reads the end records and every central record and checks every local header; entries whose
  // local header and data overlap another's (one entry listed twice included) are refused.
  // Errors: the archive is not readable as a ZIP (the message says why).
  static ZipResult<ZipReader> open(std::string_view bytes);

  size_t size() const { return entries_.size(); }
  const ZipEntry& entry(size_t index) const { return entries_[index]; }
  const std::vector<ZipEntry>& entries() const { return entries_; }
  std::string_view comment() const { return comment_; }
  std::string_view bytes() const { return bytes_; }

  // The first entry whose stored name equals `name`, else the first whose decoded name does.
  std::optional<size_t> find(std::string_view name) const;

  // The entry's compressed bytes as they lie in the archive.
  std::string_view raw_data(size_t index) const;

  // The uncompressed data of a Stored or Deflated, unencrypted entry, CRC-checked. A Deflated
  // entry declaring more than `inflate_cap` bytes, or more than kMaxDeflateRatio times its
  // compressed size, is refused without inflating; one that inflates to other than its declared
  // size is an error.
  ZipResult<std::string> read(size_t index, uint64_t inflate_cap = kDefaultInflateCap) const;

 private:
  std::string_view bytes_;
  std::string comment_;
  std::vector<ZipEntry> entries_;
};

// Where the central directory lies, from the end records (ZIP64 ones included).
struct ZipDirectory {
  uint64_t count = 0;   // entries
  uint64_t offset = 0;  // of the first central record, in the archive
  uint64_t size = 0;    // bytes
  uint64_t limit = 0;   // the directory ends at or before this offset
  std::string comment;
};

// The end records found in `tail`, the archive's last bytes, which start at `tail_offset` in the
// archive (0: `tail` is the whole archive). A ZIP64 end record must lie inside `tail`. Errors:
// no end record, split archives, a bad ZIP64 record, a directory outside the archive.
ZipResult<ZipDirectory> read_end_records(std::string_view tail, uint64_t tail_offset = 0);

// The central record that starts at `at` in `dir` (directory bytes that begin at `dir_offset` in
// the archive), the `index`-th, with its ZIP64 field applied; `at` moves past it. The local
// header is not read: the data and descriptor fields stay 0.
ZipResult<ZipEntry> read_central_record(std::string_view dir, uint64_t dir_offset, uint64_t& at,
                                        uint64_t index);

// Extra fields of a header: (id, length, data) records. Bytes that do not form a whole record
// at the end are dropped.
std::vector<ExtraField> parse_extra(std::string_view bytes);

}  // namespace qm::zip
