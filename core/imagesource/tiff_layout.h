// TIFF directories as values: reading a directory with its out-of-line values and its EXIF, GPS
// and interoperability sub-directories, and writing a whole classic TIFF from such values with
// freshly laid-out image data. Values stay in the file's byte order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "imagesource/exif.h"

namespace qm::imgsrc {

inline constexpr uint16_t kTiffTagExifIfd = 34665;
inline constexpr uint16_t kTiffTagGpsIfd = 34853;
inline constexpr uint16_t kTiffTagInteropIfd = 40965;
inline constexpr uint16_t kTiffTagXmp = 700;
inline constexpr uint16_t kTiffTagIptc = 33723;
inline constexpr uint16_t kTiffTagIcc = 34675;

struct TiffEntry {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  std::string value;  // count × the type's size, in the file's byte order
};

struct TiffSubDirectory;

struct TiffDirectory {
  std::vector<TiffEntry> entries;
  std::vector<TiffSubDirectory> subs;
  // Image data: written in order; their offsets and byte counts go under these two tags.
  uint16_t offsets_tag = 0;
  uint16_t counts_tag = 0;
  std::vector<std::string> chunks;

  const TiffEntry* find(uint16_t tag) const;
  void remove(uint16_t tag);  // an entry or a sub-directory
  void set(TiffEntry entry);  // replaces an entry with the same tag
};

struct TiffSubDirectory {
  uint16_t tag = 0;  // the pointer's tag
  TiffDirectory dir;
};

// Bytes per value of a classic TIFF field type (1 to 13); 0 for any other type.
uint64_t tiff_type_size(uint16_t type);

// The directory at `offset`, without its image-data offsets and counts (273, 279, 324, 325).
// EXIF (34665), GPS (34853) and interoperability (40965) pointers become sub-directories.
// `strict`: a tag that points into the file in a way that cannot be moved (SubIFDs, JPEG
// interchange, free space, type IFD elsewhere) or an unknown type fails the read with
// "cannot carry tag {}"; otherwise such entries are left out. Errors ("unsupported") also for
// values outside the file and directories that loop or nest too deep.
Expected<TiffDirectory> read_tiff_directory(std::string_view file, bool big, uint64_t offset,
                                            bool strict);

// A whole file: header, `ifd0` (no next directory), its values, its sub-directories and its
// chunks. Errors ("unsupported") when the file would pass 4 GiB.
Expected<std::string> write_tiff(const TiffDirectory& ifd0, bool big);

// Entries of one value or an array, in the given byte order.
TiffEntry tiff_short_entry(uint16_t tag, std::vector<uint16_t> values, bool big);
TiffEntry tiff_long_entry(uint16_t tag, std::vector<uint32_t> values, bool big);
TiffEntry tiff_bytes_entry(uint16_t tag, uint16_t type, std::string_view bytes);

}  // namespace qm::imgsrc
