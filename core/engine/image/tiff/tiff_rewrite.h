// The TIFF rewrite: directory 0 copied tag by tag (private ones such as GeoTIFF included) apart
// from what the metadata policy removes, and its strips or tiles decompressed and compressed
// again. The result is checked against the source's samples at their stored depth.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/image/metadata/image_metadata.h"

namespace qm {

// Called with the decompressed chunks before they are compressed again (tests change a sample).
using TiffChunkHook = std::function<void(std::vector<std::string>&)>;

// `compression` 5 (LZW) or 8 (Deflate). noLocation drops the GPS directory and cuts GPS from the
// XMP packet; strip also drops the EXIF directory, IPTC and XMP. None when the file holds a tag
// that cannot be carried, is not a classic TIFF with lossless data, or the check fails.
std::optional<std::string> rewrite_tiff(std::string_view source, uint16_t compression,
                                        MetadataPolicy policy, const TiffChunkHook& hook = {});

}  // namespace qm
