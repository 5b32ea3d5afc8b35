// giflib's decoder over bytes in memory: the input, its read callback, and a closer for the
// decoder handle. The bytes must outlive the handle.
#pragma once

#include <gif_lib.h>

#include <cstddef>
#include <memory>
#include <string_view>

namespace qm {

struct GifMemoryInput {
  const unsigned char* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
};

struct GifCloser {
  void operator()(GifFileType* gif) const;
};
using GifHandle = std::unique_ptr<GifFileType, GifCloser>;

// Reads from `input` (which must outlive the handle) after pointing it at `bytes`; none with
// giflib's error code in `error` when the header is refused.
GifHandle open_gif_memory(std::string_view bytes, GifMemoryInput& input, int* error);

}  // namespace qm
