// The one reader of TIFF-structured blocks (TIFF files, EXIF payloads, MPF indexes): the byte
// order header, a directory's entries and the EXIF orientation. Every read is bounds-checked:
// truncated directories and offsets past the end read as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::imgsrc {

inline constexpr uint16_t kTiffTagOrientation = 0x0112;

struct TiffHeader {
  bool big = false;        // "MM\0*": big-endian
  uint32_t first_ifd = 0;  // offset of IFD0
};

// "II*\0" or "MM\0*" at the start of a block of at least 8 bytes (room for IFD0's offset).
std::optional<TiffHeader> tiff_header(std::string_view block);
// The four bytes that open a classic TIFF block in the given byte order.
std::string_view tiff_byte_order_mark(bool big);

// One directory entry; the value or its offset sits 8 bytes after `position`.
struct IfdEntry {
  uint64_t position = 0;
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
};

// Entries of the directory at `offset`; only those whose first 8 bytes lie within the block.
std::vector<IfdEntry> read_ifd_entries(std::string_view block, bool big, uint64_t offset);
// IFD0's entries of a block with a TIFF header (none without one).
std::vector<IfdEntry> read_ifd0_entries(std::string_view block);

// The inline value of a SHORT (3) or LONG (4) entry; none for other types or past the end.
std::optional<uint32_t> ifd_integer(std::string_view block, bool big, const IfdEntry& entry);

// IFD0's Orientation (tag 274) of a TIFF-structured block, SHORT or LONG; none when absent,
// unreadable or outside 1 to 8.
std::optional<uint16_t> exif_orientation(std::string_view tiff);

// Rewrites IFD0's Orientation value in place (SHORT or LONG); false when there is none to
// rewrite.
bool set_exif_orientation(std::string& tiff, uint16_t orientation);

// Same, for an EXIF payload that may start with "Exif\0\0".
std::optional<uint16_t> exif_payload_orientation(std::string_view payload);

}  // namespace qm::imgsrc
