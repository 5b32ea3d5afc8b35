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

// Objects of one PDF, as its trailer states them or its cross-reference table lists them. qpdf
// keeps every object it has read, about 1.2 KB each (617 MB and 10 s of processor time measured
// for 500,000 small dictionaries), and the passes read them all.
inline constexpr uint64_t kMaxPdfObjects = 500'000;

// Bytes qpdf may read for one job: the passes read the file a few times over, and qpdf's
// tokenizer reads ahead in 128-byte pieces, so 64 times the file and 1 GiB more stop only a
// reader going round in circles.
inline constexpr uint64_t kPdfReadBudgetFactor = 64;
inline constexpr uint64_t kPdfReadBudgetBase = uint64_t{1} << 30;

// Steps of the PDF passes' own work on objects already read (an object visited by a walk, a page
// summarised, a part of the writing): each pass takes one step or a few per object, and the
// object cap bounds the objects, so 50 million steps stop only work going round in circles.
inline constexpr uint64_t kPdfWorkSteps = 50'000'000;

// A PDF's page tree as qpdf walks it: one call per level (its recursion), and a page listed
// twice becomes a copy of its own. Real trees are a few levels deep; the kids are bounded like
// the objects, since a tree of shared nodes lists far more pages than it holds objects.
inline constexpr uint64_t kMaxPdfPageTreeDepth = 256;
inline constexpr uint64_t kMaxPdfPageTreeKids = kMaxPdfObjects;

// Bytes a probe lets qpdf read to find a PDF's page count: the cross-reference table of
// kMaxPdfObjects (20 bytes an entry, read in pieces of about 50) and the few objects on the way
// to the page tree; a damaged file that needs the whole-file recovery scan gets no page count.
inline constexpr uint64_t kPdfProbeReadBudget = uint64_t{64} << 20;

// An SVG's text: 32 MiB. librsvg keeps every path and text run of the document in its tree (a
// single path of 32 MB of drawing commands takes about 200 MB there), and the render check holds
// the source, its minified copy and one tree at a time.
inline constexpr uint64_t kMaxSvgBytes = uint64_t{32} << 20;

// Elements of one SVG. librsvg 2.54 takes about 2.3 KB an element (2.4 GB measured for 1,000,000
// rects) and about 22 µs of processor time to parse one (2.4 s for 100,000), and neither its parse
// nor its render can be interrupted: 50,000 elements keep one parse near 1.1 s and 120 MB, so a
// stop ends the job within 2 s.
inline constexpr uint64_t kMaxSvgElements = 50'000;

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
