/*
 * Answers questions about an encoded file from its bytes alone, through two readers:
 * read_image_metadata for the container's blocks and the image source for the primary frame.
 * has_strippable_metadata builds on has_location, so whatever counts as a location also counts as
 * strippable. Bytes that cannot be opened give no size.
 */
#include "engine/image/metadata/file_facts.h"

#include <algorithm>
#include <string>

#include "engine/image/metadata/image_metadata.h"
#include "engine/image/metadata/png_chunks.h"
#include "engine/image/metadata/png_metadata.h"
#include "imagesource/image_source.h"

namespace qm {

namespace {

// The primary frame's EXIF as the image reader exposes it beyond the container blocks: a TIFF
// (or TIFF-based raw) file is its own EXIF structure.
bool primary_frame_has_gps(std::string_view bytes) {
  auto source = image_source_from_bytes(std::string(bytes));
  if (!source) return false;
  // The whole file is handed over as the EXIF block, which holds only when it opens with a TIFF
  // header; the type alone does not settle that for raw files.
  if ((source->type() == ImageType::tiff || source->type() == ImageType::raw) && tiff_header(bytes))
    return exif_has_gps(bytes);
  return false;
}

}  // namespace

std::optional<uint32_t> image_dimensions(FileFormat format, std::string_view bytes) {
  if (format == FileFormat::svg) return std::nullopt;
  auto source = image_source_from_bytes(std::string(bytes));
  if (!source) return std::nullopt;
  auto props = image_source_pixel_size(*source, source->primary_index());
  if (!props || props->width == 0 || props->height == 0) return std::nullopt;
  // The longer side stays the same when a picture is turned by 90 degrees: 4000 by 3000 and 3000
  // by 4000 both give 4000.
  return std::max(props->width, props->height);
}

bool has_location(FileFormat format, std::string_view bytes) {
  const ImageMetadata m = read_image_metadata(format, bytes);
  if (m.exif && exif_has_gps(*m.exif)) return true;
  // A plain text search, so the prefix also finds longer names such as exif:GPSLatitude.
  if (m.xmp && m.xmp->size() >= 8 && m.xmp->find("exif:GPS") != std::string::npos) return true;
  return format != FileFormat::svg && primary_frame_has_gps(bytes);
}

bool has_strippable_metadata(FileFormat format, std::string_view bytes) {
  const ImageMetadata m = read_image_metadata(format, bytes);
  if (m.xmp) return true;
  if (m.exif)
    for (const IfdEntry& e : read_ifd0_entries(*m.exif))
      if (e.tag != kTagOrientation) return true;
  // Still needed after the EXIF loop: it also looks at the primary frame's own directory, which
  // m.exif may not have supplied.
  if (has_location(format, bytes)) return true;
  if (format == FileFormat::png)
    if (auto chunks = read_png_chunks(bytes)) return next_text_chunk(*chunks, 0).has_value();
  return false;
}

}  // namespace qm
