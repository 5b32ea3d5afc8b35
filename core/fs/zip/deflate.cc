/*
 * Wraps libdeflate for whole buffers held in memory: a checksum, a compressor and a decompressor
 * whose output must come to a size the caller already knows. Compression throws when it gets no
 * result, while decompression reports its failures as a status.
 */
#include "fs/zip/deflate.h"

#include <libdeflate.h>

#include <memory>
#include <new>

#include "platform/zlib_format.h"

namespace qm::zip {

namespace {

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

}  // namespace

uint32_t crc32(std::string_view data) {
  return libdeflate_crc32(0, data.data(), data.size());
}

std::string deflate_raw(std::string_view data) {
  auto out = deflate_compress(data, 9, DeflateWrapper::raw);
  if (!out) throw std::bad_alloc();
  return std::move(*out);
}

InflateStatus inflate_raw(std::string_view stream, uint64_t size, std::string& out) {
  std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
  if (!d) return InflateStatus::no_memory;
  try {
    out.assign(static_cast<size_t>(size), '\0');
  } catch (const std::bad_alloc&) {
    return InflateStatus::no_memory;
  } catch (const std::length_error&) {
    return InflateStatus::no_memory;
  }
  size_t actual = 0;
  const auto r = libdeflate_deflate_decompress(d.get(), stream.data(), stream.size(), out.data(),
                                               out.size(), &actual);
  if (r == LIBDEFLATE_INSUFFICIENT_SPACE) return InflateStatus::wrong_size;
  if (r != LIBDEFLATE_SUCCESS) return InflateStatus::bad_data;
  // Given `actual`, libdeflate reports success even for a stream that ends early, so the short
  // case has to be caught here: 90 bytes from a stream declared as 100 is `wrong_size`.
  if (actual != size) return InflateStatus::wrong_size;
  return InflateStatus::ok;
}

}  // namespace qm::zip
