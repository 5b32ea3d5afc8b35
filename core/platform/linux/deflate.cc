#include "platform/deflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>

namespace qm {

namespace {

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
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

std::string deflate_best(std::string_view bytes, DeflateWrapper wrapper) {
  auto out = deflate_compress(bytes, 9, wrapper);
  if (!out) throw std::bad_alloc();
  return std::move(*out);
}

DeflateSizer::DeflateSizer(int level) : compressor_(libdeflate_alloc_compressor(level)) {}

DeflateSizer::~DeflateSizer() {
  if (compressor_) libdeflate_free_compressor(compressor_);
}

std::size_t DeflateSizer::raw_size(std::string_view bytes) {
  if (!compressor_) return 0;
  scratch_.resize(libdeflate_deflate_compress_bound(compressor_, bytes.size()));
  return libdeflate_deflate_compress(compressor_, bytes.data(), bytes.size(), scratch_.data(),
                                     scratch_.size());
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
      const size_t piece = std::min<size_t>(stream.size() - fed, 1u << 30);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data() + fed));
      z.avail_in = static_cast<uInt>(piece);
      fed += piece;
    }
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    const size_t got = sizeof buf - z.avail_out;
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
  if (rc != Z_STREAM_END) return result;
  result.status = Inflated::Status::ok;
  result.bytes = std::move(out);
  return result;
}

Inflated inflate_exact(std::string_view stream, DeflateWrapper wrapper, uint64_t size) {
  Inflated result;
  std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
  if (!d) {
    result.status = Inflated::Status::no_memory;
    return result;
  }
  std::string out;
  try {
    out.assign(static_cast<size_t>(size), '\0');
  } catch (const std::bad_alloc&) {
    result.status = Inflated::Status::no_memory;
    return result;
  } catch (const std::length_error&) {
    result.status = Inflated::Status::no_memory;
    return result;
  }
  size_t actual = 0;
  const auto r =
      wrapper == DeflateWrapper::zlib
          ? libdeflate_zlib_decompress(d.get(), stream.data(), stream.size(), out.data(),
                                       out.size(), &actual)
          : libdeflate_deflate_decompress(d.get(), stream.data(), stream.size(), out.data(),
                                          out.size(), &actual);
  if (r == LIBDEFLATE_INSUFFICIENT_SPACE) {
    result.status = Inflated::Status::wrong_size;
    return result;
  }
  if (r != LIBDEFLATE_SUCCESS) return result;  // corrupt
  if (actual != size) {
    result.status = Inflated::Status::wrong_size;
    return result;
  }
  result.status = Inflated::Status::ok;
  result.bytes = std::move(out);
  return result;
}

uint32_t crc32_of(std::string_view bytes) {
  return libdeflate_crc32(0, bytes.data(), bytes.size());
}

}  // namespace qm
