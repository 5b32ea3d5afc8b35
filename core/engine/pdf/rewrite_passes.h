// The document-level passes of the PDF engine: the page walk, the PDF/A part, the objects kept
// byte for byte, the merging of identical streams and the Flate re-compression.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

#include "base/cancel_token.h"
#include "engine/pdf/pass_stats.h"
#include "engine/pdf/qpdf_glue.h"
#include "engine/pdf/resource_walk.h"

namespace qm::pdf {

// The page's entry, else its nearest ancestor's (the inheritable page entries; 64 levels at most);
// `own` tells whether it was the page's own.
std::optional<QPDFObjectHandle> inherited(QPDFObjectHandle page, std::string_view key,
                                          bool* own = nullptr);
// A page's content streams decoded (raw when they do not decode), each followed by a line feed.
std::string joined_contents(QPDFObjectHandle page);

// Every page's contents and annotation appearances through the resource walk. A walk that
// spends its budget or sees `cancel` set answers no placed size at all: every image it placed
// is answered as unplaced, so nothing is downscaled from a partial walk.
PageImageSizes pdf_page_walk(QPDF& doc, const CancelToken* cancel = nullptr);

// The part number (1 to 9) of the catalog's XMP metadata, when its stream decodes.
std::optional<uint8_t> read_pdfa_part(QPDF& doc);
// The number after the first "pdfaid:part" of an XMP packet, read as plain bytes.
std::optional<uint8_t> pdfa_part(std::string_view xmp);

using ProtectedSet = std::set<ObjId>;

// XMP metadata streams and the ICC profiles named by output intents. Each object is a step of
// `fuse` (which throws once it has stopped).
ProtectedSet collect_protected_objects(QPDF& doc, PdfWorkFuse* fuse = nullptr);

// Replaces byte-identical streams (same dictionary text, same stored bytes) by their first
// copy and points every reference there. Each object, comparison and container a step of `fuse`.
void merge_duplicate_streams(QPDF& doc, const ProtectedSet& protected_set, PdfPassStats& stats,
                             PdfWorkFuse* fuse = nullptr);

// Flate at level 9 for unfiltered streams and for Flate streams that get shorter. A stream is
// inflated and compressed piece by piece, never held inflated past 8 MiB (larger ones take
// zlib's streaming level 9). False when the token was set (checked before each stream and
// between its pieces).
bool pdf_recompress_streams(QPDF& doc, const ProtectedSet& protected_set, PdfPassStats& stats,
                            const CancelToken& cancel);

}  // namespace qm::pdf
