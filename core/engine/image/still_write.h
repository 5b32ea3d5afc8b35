// Still pictures written through the image-source layer's writers: pixels back to HEIC and TIFF
// with carried metadata, the HEIC candidate search, and scoring of written files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/image/image_codecs.h"
#include "engine/image/still_decode.h"

namespace qm {

// The source's metadata handed to a write. The GPS removal is made here, before the writer sees
// the blocks.
struct MetadataCarry {
  std::optional<std::string> exif;  // TIFF-structured
  std::optional<std::string> xmp;
  std::optional<std::string> iptc;         // TIFF sources
  std::optional<uint16_t> orientation;     // written into the EXIF block's Orientation when set
  bool remove_gps = false;
};

// The source's EXIF, XMP and (TIFF) IPTC for `format`; none for strip or without any.
std::optional<MetadataCarry> source_carry(FileFormat format, std::string_view source, MetadataPolicy policy);

// The orientation a HEIC write applies: 0 reads as 1, above 8 as 8.
uint16_t heic_orientation(uint16_t orientation);

// HEIC at clamp(quality, 0, 100), 4:2:0 or (`full_chroma`) 4:4:4. The picture is stored turned
// upright by the orientation (see heic_orientation), so it shows as the source did; the carried
// blocks' orientations become 1.
Expected<std::string> encode_heic(const RgbaImage& image, const std::optional<std::string>& icc,
                                  int quality, uint16_t orientation,
                                  const std::optional<MetadataCarry>& carry, bool full_chroma = false);

// Pixels written as `format` (TIFF: LZW) with the orientation and the source's metadata under
// the options' policy. Errors: "engine_failed" "cannot write {} images" for other formats.
Expected<std::string> write_still(const ImageEncodeOptions& options, const RgbaImage& image,
                                          const std::optional<std::string>& icc, uint16_t orientation,
                                          std::string_view source, FileFormat source_format,
                                          FileFormat format);

// Score: a search over 20 (Bytes: 0) to 95 from 60 at 4:2:0, and at 4:4:4 when that finds
// nothing; Lossless: one 4:4:4 encode at 100, scored. The scores are against the picture turned
// upright, as it is written.
StopOr<std::vector<Candidate>> heic_candidates(ImageEncodeOptions& options, const RgbaImage& image,
                                               const std::optional<std::string>& icc, uint16_t orientation,
                                               const std::optional<MetadataCarry>& carry);

// Decodes the written bytes and scores them against the reference.
StopOr<double> score_written_still(const ImageEncodeOptions& options, const MetricReference& reference,
                                    std::string_view bytes);

// The top-quality fallback: 4:4:4 at 100, scored (counted by the caller).
StopOr<Candidate> heic_top_quality(ImageEncodeOptions& options, const RgbaImage& image,
                                   const std::optional<std::string>& icc, uint16_t orientation,
                                   const std::optional<MetadataCarry>& carry);

// The still conversion's HEIC branch and fallback.
StopOr<std::vector<Candidate>> heic_still_candidates(ImageEncodeOptions& options, const StillInput& input);
StopOr<Candidate> heic_still_fallback(ImageEncodeOptions& options, const StillInput& input);

}  // namespace qm
