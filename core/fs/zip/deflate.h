// Raw Deflate (no zlib or gzip wrapper) and CRC-32 over whole buffers, through libdeflate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::zip {

uint32_t crc32(std::string_view data);

// A raw Deflate stream at level 9 (libdeflate's level 9, not its slower 10 to 12).
std::string deflate_raw(std::string_view data);

enum class InflateStatus { ok, bad_data, wrong_size, no_memory };

// Inflates `stream` into exactly `size` bytes: a stream that ends short of `size` or needs more
// room is `wrong_size`. Bytes after the end of the stream are ignored.
InflateStatus inflate_raw(std::string_view stream, uint64_t size, std::string& out);

}  // namespace qm::zip
