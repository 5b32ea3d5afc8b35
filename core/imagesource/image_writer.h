// Writers beside the readers: plain samples (the DecodedFrame layout) and ready-made metadata
// bytes in, an encoded file out. HEIC over libheif (x265), TIFF over libtiff with LZW. Nothing
// here edits metadata: callers hand over exactly what is to be written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "imagesource/image_source.h"

namespace qm {

struct WriterMetadata {
  std::optional<std::string> icc;   // written only when its colour space matches the samples
  std::optional<std::string> exif;  // a TIFF-structured block ("II*\0" or "MM\0*")
  std::optional<std::string> xmp;
  std::optional<std::string> iptc;  // TIFF only (tag 33723)
};

// True when the samples carry some alpha below full.
bool frame_has_alpha(const DecodedFrame& frame);

// The ICC profile's data colour space ("RGB ", "GRAY", "CMYK", ...); none when too short.
std::optional<std::string> icc_colour_space(std::string_view icc);

// True when libheif can encode HEVC here.
bool heic_encoder_available();

// quality 0 to 100 (clamped); orientation 1 to 8 stored as irot/imir; 16-bit samples written at
// 10 bits; chroma 4:2:0, or 4:4:4 when `full_chroma`. Errors: "engine_failed" "libheif encode: {}".
Expected<std::string> encode_heic_samples(const DecodedFrame& frame, int quality,
                                          uint16_t orientation, const WriterMetadata& metadata,
                                          bool full_chroma = false);

// LZW with the horizontal predictor; 8 or 16 bits; grey (no alpha), RGB or RGBA. EXIF and GPS
// directories of `metadata.exif` become the file's own sub-directories. Errors: "engine_failed"
// "libtiff: {}".
Expected<std::string> encode_tiff_samples(const DecodedFrame& frame, uint16_t orientation,
                                          const WriterMetadata& metadata);

}  // namespace qm
