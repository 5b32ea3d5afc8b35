// The TIFF to TIFF driver: a single-image TIFF rewritten with LZW and with Deflate, the smallest
// rewrite that decodes to the same pixels, orientation and profile kept; a downscale written
// once with LZW and the source's metadata under the policy.
#pragma once

#include <string_view>

#include "engine/image/image_codecs.h"
#include "engine/image/tiff/tiff_rewrite.h"

namespace qm {

// More or fewer than one image: the source comes back unchanged, before any resize. Metadata that
// the policy removes is never left in silently: a file the rewrite cannot carry is written anew
// from its pixels, and one that cannot be written so fails ("engine_failed" "tiff: the metadata
// cannot be removed from this file").
StopOr<ImageDriverResult> compress_tiff(ImageEncodeOptions& options, std::string_view source);

// Same, with a hook on the rewrites' decompressed chunks.
StopOr<ImageDriverResult> compress_tiff_with_hook(ImageEncodeOptions& options, std::string_view source,
                                                  const TiffChunkHook& hook);

}  // namespace qm
