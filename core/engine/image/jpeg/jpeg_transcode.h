// The lossless JPEG transcode: the source's coefficients rewritten as an optimised progressive
// (or, asked for, sequential) JPEG without decoding pixels. The kept metadata's markers are
// written first; unless the policy is strip, the source's other COM and APPn markers follow in
// file order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/image/encode_options.h"
#include "engine/image/metadata/image_metadata.h"

namespace qm {

// The progression of a rewrite. `fixed`: libjpeg's own script, a few times quicker than
// `searched` (mozjpeg's scan search over the whole picture's coefficients), a few percent larger.
// `banded`: the scans the search chooses for bands of the picture's rows (jpeg_bands' rows, and
// as many again halfway between), the picture written once in them when both sets choose the
// same; `searched` where they differ or the picture has no bands. On 30 wallpaper photos of 4 to
// 15 MP at quality 92: 21 agreed, in about half the time of `searched`, the rest took about 1.3
// times as long; their bytes in all 0.03 % under `searched`'s, none more than 0.11 % over.
// `sequential`: one scan with optimised Huffman tables, three to five times quicker than `fixed`;
// on the same photos 2 % under to 4 % over it, and over `banded` on each.
enum class RewriteScans : uint8_t { fixed, searched, banded, sequential };

// Errors: check_dimensions' for a frame beyond the pixel limit, "libjpeg: {libjpeg's text}" for a
// library failure, "could not read the JPEG coefficients"; all "engine_failed". "cancelled" when
// `cancel` answers true while libjpeg works. Past kScanSearchPixels every rewrite is `fixed`.
Expected<std::string> transcode_jpeg_lossless(std::string_view bytes, MetadataPolicy policy,
                                              const KeptMetadata& kept, const CancelTest& cancel = {},
                                              RewriteScans scans = RewriteScans::searched);

// Pixels past which the rewrite never searches scans: mozjpeg's scan search codes the picture's
// coefficients once per trial scan, about 50 s of a 100 MP photo's rewrite on a busy core, for a
// percent or two of its bytes.
inline constexpr uint64_t kScanSearchPixels = 64'000'000;

// The least share of the fixed progression's bytes the searched one takes (0.936 the least seen
// on 30 wallpapers; 0.932 in the scans chosen on bands).
inline constexpr double kScanSearchGain = 0.9;
// The same share of the sequential rewrite's bytes (0.899 the least seen on 30 wallpapers, 0.99
// the most).
inline constexpr double kSequentialScanGain = 0.88;

// Whether a saved source marker is copied: not the ones the library or the metadata writer
// put (JFIF, EXIF, XMP, extended XMP, ICC, MPF, Adobe), nor one cut short when saved.
bool copy_source_marker(int code, std::string_view payload, unsigned original_length);

}  // namespace qm
