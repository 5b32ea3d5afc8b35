// Metadata into PNG files: profile, EXIF and XMP chunks replaced by the kept metadata, and the
// source's text chunks carried into a re-encoded PNG.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/image/metadata/image_metadata.h"
#include "engine/image/metadata/png_chunks.h"

namespace qm {

// iTXt data of an XMP packet: the keyword "XML:com.adobe.xmp", uncompressed, no language.
std::string xmp_itxt_payload(std::string_view packet);

// The PNG with its iCCP, eXIf and XMP chunks set from `kept`; text and time chunks go unless
// `keep_text`. An unparsable PNG comes back unchanged.
std::string rewrite_png_chunks(std::string_view png, const KeptMetadata& kept, bool keep_text);

// The index of the next tEXt, zTXt, tIME or non-XMP iTXt chunk at or after `from`.
std::optional<size_t> next_text_chunk(const std::vector<PngChunk>& chunks, size_t from);

// `fresh` with the source's text and time chunks inserted before its first IDAT. Either PNG
// unparsable, or no such chunks: `fresh` unchanged.
std::string carry_png_metadata(std::string_view source, std::string_view fresh);

}  // namespace qm
