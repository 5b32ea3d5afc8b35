/*
 * Compresses a buffer into one zlib-format stream with Zopfli, which allocates the output with
 * malloc, so the bytes are copied into a string and the buffer is then freed.
 */
#include "platform/deflate.h"

#include <zopfli/zopfli.h>

#include <cstdlib>

namespace qm {

std::string zopfli_zlib(std::string_view data, int iterations, int max_splits) {
  ZopfliOptions options;
  ZopfliInitOptions(&options);
  options.numiterations = iterations;
  options.blocksplittingmax = max_splits;
  unsigned char* out = nullptr;
  size_t size = 0;
  ZopfliCompress(&options, ZOPFLI_FORMAT_ZLIB, reinterpret_cast<const unsigned char*>(data.data()),
                 data.size(), &out, &size);
  std::string result(reinterpret_cast<char*>(out), size);
  std::free(out);
  return result;
}

}  // namespace qm
