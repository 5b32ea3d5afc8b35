// The metadata that matters when an image is re-encoded (ICC profile, EXIF block, XMP packet,
// EXIF orientation): read from the source file, reduced by the recipe's policy, and put back
// into PNG files chunk by chunk. Nothing here fails: what cannot be parsed reads as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imagesource/exif.h"
#include "model/item.h"
#include "model/recipe.h"

namespace qm {

using MetadataPolicy = MetadataChoice;

// TIFF-structured blocks are read by the image-source layer's one reader.
using imgsrc::exif_orientation;
using imgsrc::IfdEntry;
using imgsrc::read_ifd0_entries;
using imgsrc::read_ifd_entries;
using imgsrc::tiff_header;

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

inline constexpr uint16_t kTagOrientation = imgsrc::kTiffTagOrientation;
inline constexpr uint16_t kTagGpsIfd = 0x8825;

// By format: JPEG segments, PNG chunks, WebP (RIFF) chunks, AVIF/HEIC items, TIFF's first
// directory (its EXIF and GPS directories with the descriptive tags). Any other format and
// any unparsable container give no blocks and orientation 1.
ImageMetadata read_image_metadata(FileFormat format, std::string_view bytes);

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
