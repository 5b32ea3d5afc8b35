// The size caps of one job, in one place. Each is set from the largest buffer its work allocates,
// so that a job on a hostile or very large file stays well under 1.5 GB of memory.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace qm {

// Pixels any decoder may produce: 20000 × 20000, the RGBA8 buffer 1.6 GB.
inline constexpr uint64_t kMaxImagePixels = 400'000'000;

// Pixels a compression job decodes. The JPEG road peaks near 12 bytes a pixel (the RGBA source,
// libjpeg's coefficient buffers, the candidates; 1.21 GB measured for 100 MP), so 120 MP stays
// under 1.5 GB and a 100 MP photo (11648 × 8736) fits.
inline constexpr uint64_t kMaxWorkPixels = 120'000'000;

// Output of one decode of a document's stream or archive entry: 1 GiB.
inline constexpr uint64_t kMaxDecodeBytes = uint64_t{1} << 30;

// A PDF stream is inflated whole and deflated again to be recompressed: 64 MiB each (the string
// doubles as it grows), beyond which it stays as stored; real content streams are far smaller.
inline constexpr uint64_t kMaxRecompressStreamBytes = uint64_t{64} << 20;

// Bytes inflated for recompression across one document, after which streams stay as stored:
// 1 GiB bounds the time (deflate at its best level runs near 100 MB/s).
inline constexpr uint64_t kMaxRecompressTotalBytes = uint64_t{1} << 30;

// A package document (EPUB container or OPF) is a few KB; libxml2's tree takes about ten times
// the text, so 16 MiB bounds the parse near 200 MB.
inline constexpr uint64_t kMaxPackageXmlBytes = uint64_t{16} << 20;

// An archive entry above 1 MiB that inflates more than 200 times its stored size is carried over
// as stored: XML compresses 5 to 30 times, media barely; Deflate's ceiling is 1032 to 1.
inline constexpr uint64_t kMaxInflateRatio = 200;
inline constexpr uint64_t kInflateRatioFloor = uint64_t{1} << 20;

// giflib's working memory for one GIF frame (its RGBA buffer), when decoding or probing frames.
inline constexpr uint64_t kMaxGifFrameBytes = 50'000'000;

// All 8-bit canvases of one animation together: 1 GiB.
inline constexpr uint64_t kMaxAnimationBytes = uint64_t{1} << 30;

// True when `frames` 8-bit RGBA canvases of width × height fit kMaxAnimationBytes (no overflow:
// each side is at most 2^32 and the frame count is checked by division).
inline bool animation_fits(uint64_t width, uint64_t height, uint64_t frames,
                           uint64_t max_bytes = kMaxAnimationBytes) {
  const uint64_t canvas = width * height * 4;
  return canvas == 0 || (canvas <= max_bytes && frames <= max_bytes / canvas);
}

// The error of an animation whose canvases do not fit: "engine_failed", "this animation is too
// large to process".
inline CoreError animation_too_large() {
  return core_error(ErrorCode::engine_failed, "this animation is too large to process");
}

}  // namespace qm
