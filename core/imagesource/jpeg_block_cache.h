// Large blocks of libjpeg's memory pools kept for reuse while a search runs.
#pragma once

#include <cstddef>
#include <vector>

namespace qm::imgsrc {

// libjpeg's pools take their memory through `qm_mozjpeg_pool_malloc` and `qm_mozjpeg_pool_free`
// (cmake/mozjpeg.cmake). While a JpegBlockCache lives, the large blocks freed on its thread (a
// picture's arrays of coefficients, at least kCachedBlockBytes) are kept, up to kCachedBytes,
// and handed to the next request of about their size: fresh memory costs far more to touch the
// first time than to reuse, and a search encodes and decodes the same picture many times over.
// A request no kept block fits frees them all first. The blocks go back when it ends; scopes
// nest (the outermost keeps).
inline constexpr size_t kCachedBlockBytes = size_t{1} << 20;
inline constexpr size_t kCachedBytes = size_t{256} << 20;
class JpegBlockCache {
 public:
  JpegBlockCache();
  ~JpegBlockCache();
  JpegBlockCache(const JpegBlockCache&) = delete;
  JpegBlockCache& operator=(const JpegBlockCache&) = delete;

 private:
  struct Block {
    void* base;
    size_t capacity;
  };
  std::vector<Block> kept_;
  size_t kept_bytes_ = 0;
  JpegBlockCache* outer_;
  friend void* pool_malloc(size_t size);
  friend void pool_free(void* block);
};

// The pools' allocator (cmake/mozjpeg.cmake routes libjpeg's mallocs and frees here).
void* pool_malloc(size_t size);
void pool_free(void* block);

}  // namespace qm::imgsrc
