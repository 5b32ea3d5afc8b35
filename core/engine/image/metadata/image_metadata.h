// The metadata that matters when an image is re-encoded (ICC profile, EXIF block, XMP packet,
// EXIF orientation): read from the source file, reduced by the recipe's policy, and put back
// into PNG files chunk by chunk. Nothing here fails: what cannot be parsed reads as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/item.h"
#include "model/recipe.h"

namespace qm {

using MetadataPolicy = MetadataChoice;

struct ImageMetadata {
  std::optional<std::string> icc;
  // A TIFF structure ("II*\0" or "MM\0*"), at least 8 bytes, never with the "Exif\0\0" prefix.
  std::optional<std::string> exif;
  std::optional<std::string> xmp;
  uint16_t orientation = 1;  // 1 to 8
};

struct KeptMetadata {
  std::optional<std::string> icc;
  std::optional<std::string> exif;
  std::optional<std::string> xmp;

  bool operator==(const KeptMetadata&) const = default;
};

// One TIFF directory entry; the value or its offset sits 8 bytes after `position`.
struct IfdEntry {
  uint64_t position = 0;
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
};

inline constexpr uint16_t kTagOrientation = 0x0112;
inline constexpr uint16_t kTagGpsIfd = 0x8825;

// By format: JPEG segments, PNG chunks, WebP (RIFF) chunks, AVIF/HEIC items, TIFF's first
// directory (its EXIF and GPS directories with the descriptive tags). Any other format and
// any unparsable container give no blocks and orientation 1.
ImageMetadata read_image_metadata(FileFormat format, std::string_view bytes);

// True for "II*\0" or "MM\0*" at the start of a block of at least 8 bytes; `big` is set for MM.
bool tiff_header(std::string_view block, bool* big = nullptr);

// Entries of the directory at `offset`; only those whose first 8 bytes lie within the block.
std::vector<IfdEntry> read_ifd_entries(std::string_view block, bool big_endian, uint64_t offset);
// IFD0's entries of a block with a TIFF header (none without one).
std::vector<IfdEntry> read_ifd0_entries(std::string_view block);

std::optional<uint16_t> read_exif_orientation(std::string_view block);
// The 26-byte little-endian block holding only an Orientation entry.
std::string build_orientation_exif(uint16_t orientation);

// IFD0 holds the GPS directory pointer.
bool exif_has_gps(std::string_view block);
// Every IFD0 entry is an Orientation entry (an empty directory too); false without a header.
bool exif_orientation_only(std::string_view block);

// `pixels_upright`: the pixels were already turned upright (the conversion path).
KeptMetadata apply_metadata_policy(const ImageMetadata& metadata, MetadataPolicy policy,
                                   bool pixels_upright);

}  // namespace qm
