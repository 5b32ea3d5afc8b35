/*
 * Lets giflib read from memory: the handle carries the address of a GifMemoryInput, and each
 * callback copies from its current position and moves that on.
 */
#include "imagesource/gif_memory.h"

#include <algorithm>
#include <cstring>

namespace qm {

namespace {

int read_input(GifFileType* gif, GifByteType* out, int length) {
  auto* in = static_cast<GifMemoryInput*>(gif->UserData);
  if (length <= 0) return 0;
  // Near the end this returns fewer bytes than asked, then 0.
  const size_t n = std::min(static_cast<size_t>(length), in->size - in->pos);
  std::memcpy(out, in->data + in->pos, n);
  in->pos += n;
  return static_cast<int>(n);
}

}  // namespace

void GifCloser::operator()(GifFileType* gif) const {
  int error = 0;
  DGifCloseFile(gif, &error);
}

GifHandle open_gif_memory(std::string_view bytes, GifMemoryInput& input, int* error) {
  input = GifMemoryInput{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0};
  return GifHandle(DGifOpen(&input, read_input, error));
}

}  // namespace qm
