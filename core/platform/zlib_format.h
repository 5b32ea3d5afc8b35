// The one Deflate facility: raw (RFC 1951, ZIP entries) and zlib-format (RFC 1950: PNG images
// and profiles, PDF streams) compression through libdeflate; zlib-format decompression that
// stops at a caller's output cap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

enum class DeflateWrapper : uint8_t { raw, zlib };

// The whole buffer as one stream at `level` (0 to 12); none when libdeflate cannot allocate its
// compressor.
std::optional<std::string> deflate_compress(std::string_view bytes, int level,
                                            DeflateWrapper wrapper);

// The whole buffer as one zlib stream at level 9. Cannot fail short of running out of memory.
std::string zlib_compress_best(std::string_view bytes);

struct Inflated {
  enum class Status : uint8_t { ok, corrupt, over_cap };
  Status status = Status::corrupt;
  std::string bytes;  // the whole output when ok, empty otherwise

  bool ok() const { return status == Status::ok; }
};

// Inflates one zlib stream; bytes after its end are ignored. More than `cap` output bytes give
// over_cap; a broken or truncated stream gives corrupt.
Inflated zlib_inflate_capped(std::string_view zlib_stream, uint64_t cap);

}  // namespace qm
