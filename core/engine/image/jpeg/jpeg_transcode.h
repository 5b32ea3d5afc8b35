// The lossless JPEG transcode: the source's coefficients rewritten as an optimised progressive
// JPEG without decoding pixels. The kept metadata's markers are written first; unless the policy
// is strip, the source's other COM and APPn markers follow in file order.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/image/encode_options.h"
#include "engine/image/metadata/image_metadata.h"

namespace qm {

// Errors: check_dimensions' for a frame beyond the pixel limit, "libjpeg: {libjpeg's text}" for a
// library failure, "could not read the JPEG coefficients"; all "engine_failed". "cancelled" when
// `cancel` answers true while libjpeg works.
Expected<std::string> transcode_jpeg_lossless(std::string_view bytes, MetadataPolicy policy,
                                              const KeptMetadata& kept, const CancelTest& cancel = {});

// Whether a saved source marker is copied: not the ones the library or the metadata writer
// put (JFIF, EXIF, XMP, extended XMP, ICC, MPF, Adobe), nor one cut short when saved.
bool copy_source_marker(int code, std::string_view payload, unsigned original_length);

}  // namespace qm
