// A PNG file as its list of chunks, and the zlib streams of iCCP profiles.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

struct PngChunk {
  std::string type;  // four letters
  std::string data;
  std::string raw;  // the chunk's bytes in the source (length, type, data, CRC); empty when new
};

// The chunks after the signature, up to and including IEND; none when the signature is missing
// or a chunk runs past the end.
std::optional<std::vector<PngChunk>> read_png_chunks(std::string_view png);
// Signature and chunks; taken-over chunks keep their bytes, new ones get the PNG CRC-32.
std::string write_png_chunks(const std::vector<PngChunk>& chunks);

// The keyword and its zero byte opening the iTXt chunk of an XMP packet.
inline constexpr std::string_view kXmpKeyword{"XML:com.adobe.xmp\0", 18};

// Profiles inflate up to 64 MiB; a larger (or broken) stream reads as no profile.
inline constexpr uint64_t kMaxIccBytes = 64ull << 20;
std::optional<std::string> inflate_icc(std::string_view zlib_stream);

// The profile of a PNG's first iCCP chunk, decompressed.
std::optional<std::string> png_icc(const std::vector<PngChunk>& chunks);

}  // namespace qm
