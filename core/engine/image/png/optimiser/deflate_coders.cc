/*
 * Wraps two compression libraries so that each takes a byte view and returns a complete zlib
 * stream in a string, with the library's own memory released before returning.
 */
#include "engine/image/png/optimiser/deflate_coders.h"

#include <libdeflate.h>
#include <zopfli/zopfli.h>

#include <cstdlib>
#include <memory>

namespace qm::pngopt {

std::optional<std::string> libdeflate_zlib(std::string_view data, int level) {
  std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> c(
      libdeflate_alloc_compressor(level), libdeflate_free_compressor);
  if (!c) return std::nullopt;
  // Sized for the worst case, then cut to the real length. A result of 0 means failure.
  std::string out(libdeflate_zlib_compress_bound(c.get(), data.size()), '\0');
  const size_t n = libdeflate_zlib_compress(c.get(), data.data(), data.size(), out.data(), out.size());
  if (n == 0) return std::nullopt;
  out.resize(n);
  return out;
}

std::string zopfli_zlib(std::string_view data, int iterations, int max_splits) {
  ZopfliOptions options;
  ZopfliInitOptions(&options);
  options.numiterations = iterations;
  options.blocksplittingmax = max_splits;
  // Zopfli appends to this buffer and grows it, so it must start null with size 0. The caller owns
  // the result and releases it with `free` after copying.
  unsigned char* out = nullptr;
  size_t size = 0;
  ZopfliCompress(&options, ZOPFLI_FORMAT_ZLIB, reinterpret_cast<const unsigned char*>(data.data()),
                 data.size(), &out, &size);
  std::string result(reinterpret_cast<char*>(out), size);
  std::free(out);
  return result;
}

}  // namespace qm::pngopt
