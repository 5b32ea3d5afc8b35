/*
 * Compresses a buffer in one libdeflate call into output sized by the library's worst-case bound,
 * and decompresses through zlib's streaming inflate in steps of 64 KiB, so the cap is checked
 * before a step's output is kept. zlib_compress_best builds on deflate_compress and ends the
 * process when that returns nothing.
 */
#include "platform/zlib_format.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace qm {

namespace {

// Lets unique_ptr release the compressor with libdeflate's own function on each return path.
struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

std::optional<std::string> deflate_compress(std::string_view bytes, int level,
                                            DeflateWrapper wrapper) {
  std::unique_ptr<libdeflate_compressor, CompressorFree> c(libdeflate_alloc_compressor(level));
  if (!c) return std::nullopt;
  const bool zlib = wrapper == DeflateWrapper::zlib;
  std::string out(zlib ? libdeflate_zlib_compress_bound(c.get(), bytes.size())
                       : libdeflate_deflate_compress_bound(c.get(), bytes.size()),
                  '\0');
  const size_t n =
      zlib ? libdeflate_zlib_compress(c.get(), bytes.data(), bytes.size(), out.data(), out.size())
           : libdeflate_deflate_compress(c.get(), bytes.data(), bytes.size(), out.data(),
                                         out.size());
  if (n == 0) return std::nullopt;  // never: the bound always suffices
  out.resize(n);
  return out;
}

std::string zlib_compress_best(std::string_view bytes) {
  auto out = deflate_compress(bytes, 9, DeflateWrapper::zlib);
  if (!out) std::abort();  // out of memory
  return std::move(*out);
}

Inflated zlib_inflate_capped(std::string_view stream, uint64_t cap) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return {};
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  Inflated result;
  // zlib counts in 32 bits; feed long inputs in pieces.
  size_t fed = 0;
  while (rc == Z_OK) {
    if (z.avail_in == 0 && fed < stream.size()) {
      // A piece is at most 1 GiB: a stream of 2.5 GiB is fed as 1, 1 and 0.5 GiB.
      const size_t piece = std::min<size_t>(stream.size() - fed, 1u << 30);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data() + fed));
      z.avail_in = static_cast<uInt>(piece);
      fed += piece;
    }
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    const size_t got = sizeof buf - z.avail_out;
    // Tested before the append, so `out` never grows past the cap; exactly `cap` bytes still pass.
    if (out.size() + got > cap) {
      result.status = Inflated::Status::over_cap;
      inflateEnd(&z);
      return result;
    }
    out.append(buf, got);
    // Room for more output, or more input still to feed, is all it needed.
    if (rc == Z_BUF_ERROR && (got > 0 || (z.avail_in == 0 && fed < stream.size()))) rc = Z_OK;
  }
  inflateEnd(&z);
  // The result still has its default status, corrupt, and the partial output is dropped.
  if (rc != Z_STREAM_END) return result;
  result.status = Inflated::Status::ok;
  result.bytes = std::move(out);
  return result;
}

}  // namespace qm
