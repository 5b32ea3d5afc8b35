// The metadata of a TIFF file's first directory as blocks: its EXIF and GPS directories (with the
// descriptive IFD0 tags) as a TIFF-structured EXIF block, the XMP packet (tag 700), the IPTC
// record (tag 33723) and the ICC profile.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm {

struct TiffMetadata {
  std::optional<std::string> exif;
  std::optional<std::string> xmp;
  std::optional<std::string> iptc;
  std::optional<std::string> icc;
};

// Never fails: what cannot be read is absent.
TiffMetadata read_tiff_metadata(std::string_view file);

}  // namespace qm
