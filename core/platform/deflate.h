// The one Deflate facility: raw (RFC 1951, ZIP entries) and zlib-format (RFC 1950: PNG images
// and profiles, PDF streams) compression through libdeflate; decompression to an exact size
// (libdeflate) or up to a caller's output cap (zlib); CRC-32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct libdeflate_compressor;
struct z_stream_s;

namespace qm {

enum class DeflateWrapper : uint8_t { raw, zlib };

// The whole buffer as one stream at `level` (0 to 12); none when libdeflate cannot allocate its
// compressor.
std::optional<std::string> deflate_compress(std::string_view bytes, int level,
                                            DeflateWrapper wrapper);

// The whole buffer as one stream at level 9 (libdeflate's level 9, not its slower 10 to 12).
// Throws std::bad_alloc when libdeflate cannot allocate its compressor.
std::string deflate_best(std::string_view bytes, DeflateWrapper wrapper);
inline std::string zlib_compress_best(std::string_view bytes) {
  return deflate_best(bytes, DeflateWrapper::zlib);
}

// One compressor kept for many small buffers on one thread: each buffer's raw Deflate size, as a
// cost measure (the compressed bytes are dropped).
class DeflateSizer {
 public:
  explicit DeflateSizer(int level);
  ~DeflateSizer();
  DeflateSizer(const DeflateSizer&) = delete;
  DeflateSizer& operator=(const DeflateSizer&) = delete;

  // 0 when libdeflate could not allocate the compressor.
  std::size_t raw_size(std::string_view bytes);

 private:
  libdeflate_compressor* compressor_;
  std::vector<char> scratch_;
};

struct Inflated {
  enum class Status : uint8_t { ok, corrupt, over_cap, wrong_size, no_memory };
  Status status = Status::corrupt;
  std::string bytes;  // the whole output when ok, empty otherwise

  bool ok() const { return status == Status::ok; }
};

// Inflates one zlib stream; bytes after its end are ignored. More than `cap` output bytes give
// over_cap; a broken or truncated stream gives corrupt.
Inflated zlib_inflate_capped(std::string_view zlib_stream, uint64_t cap);

// Inflates one stream, handing each piece of output to `take` as it comes, nothing kept: ok,
// corrupt, over_cap past `cap` bytes, and stopped once `take` returns false.
enum class PipedInflate : uint8_t { ok, corrupt, over_cap, stopped };
PipedInflate inflate_pieces(std::string_view stream, DeflateWrapper wrapper, uint64_t cap,
                            const std::function<bool(std::string_view)>& take);
inline PipedInflate zlib_inflate_pieces(std::string_view zlib_stream, uint64_t cap,
                                        const std::function<bool(std::string_view)>& take) {
  return inflate_pieces(zlib_stream, DeflateWrapper::zlib, cap, take);
}

// A zlib-format stream made piece by piece, for input too large to hold whole: zlib's own
// level 9, whose output runs a little longer than deflate_best's.
class ZlibStreamDeflater {
 public:
  ZlibStreamDeflater();
  ~ZlibStreamDeflater();
  ZlibStreamDeflater(const ZlibStreamDeflater&) = delete;
  ZlibStreamDeflater& operator=(const ZlibStreamDeflater&) = delete;

  // Compresses the next piece; the output so far is in `bytes()`. False once zlib failed.
  bool add(std::string_view piece);
  // Ends the stream; none when zlib failed.
  std::optional<std::string> finish();
  const std::string& bytes() const { return out_; }

 private:
  bool run(std::string_view piece, int flush);

  std::unique_ptr<::z_stream_s> z_;
  std::string out_;
  bool ok_ = false;
};

// Inflates one stream into exactly `size` bytes: a stream that ends short of `size` or needs more
// room gives wrong_size, a broken one corrupt, a buffer that cannot be had no_memory. Bytes after
// the end of the stream are ignored.
Inflated inflate_exact(std::string_view stream, DeflateWrapper wrapper, uint64_t size);

// CRC-32 (ISO-HDLC, as in ZIP and PNG) of the whole buffer.
uint32_t crc32_of(std::string_view bytes);

// Adler-32 (the zlib format's check) of the whole buffer.
uint32_t adler32_of(std::string_view bytes);

}  // namespace qm
