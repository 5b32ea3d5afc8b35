// The largest picture a ZIP package (Office Open XML, OpenDocument, EPUB) holds, from each
// picture's own header (read_header_size), with nothing decoded: the office job's memory
// follows it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "fs/checked_file.h"
#include "fs/zip/zip_reader.h"

namespace qm {

// Compressed bytes read from the start of an entry's data: the first look, then the longest
// (a JPEG's size follows its metadata segments).
inline constexpr std::size_t kPictureFirstLook = 1024;
inline constexpr std::size_t kPictureHeadLimit = 262144;  // 256 KiB

struct EntryPicture {
  enum class Kind : std::uint8_t {
    none,     // not a picture read_header_size knows (XML, sounds, vector drawings, encrypted)
    sized,    // `pixels` from its header
    unsized,  // a picture whose size lies past the bytes given, or data that cannot be read
  };
  Kind kind = Kind::none;
  std::uint64_t pixels = 0;
  bool operator==(const EntryPicture&) const = default;
};

// The entry's picture from the first bytes of its data as stored (`data_head`, at most the
// entry's compressed size): Stored and Deflated entries; other methods are unsized.
EntryPicture entry_picture(const zip::ZipEntry& entry, std::string_view data_head);

// The pixels of the largest picture among `records` (the file's central records): 0 when it
// holds none; nullopt when some picture's size cannot be read, a local header is broken, or the
// package has more than kPackagePictureEntries entries.
inline constexpr std::size_t kPackagePictureEntries = 20000;
std::optional<std::uint64_t> largest_package_picture(const CheckedFile& file,
                                                     const std::vector<zip::ZipEntry>& records);

}  // namespace qm
