// Large blocks of libjpeg's memory pools kept for reuse while a search runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qm::imgsrc {

// libjpeg's pools take their memory through `qm_mozjpeg_pool_malloc` and `qm_mozjpeg_pool_free`
// (cmake/mozjpeg.cmake). While a JpegBlockCache lives, the large blocks freed on its thread (a
// picture's arrays of coefficients, at least kCachedBlockBytes) are kept, up to kCachedBytes,
// and handed to the next request of about their size: fresh memory costs far more to touch the
// first time than to reuse, and a search encodes and decodes the same picture many times over.
// A request no kept block fits frees them all first. The blocks go back when it ends; scopes
// nest (the outermost keeps, up to its own cap).
inline constexpr size_t kCachedBlockBytes = size_t{1} << 20;
inline constexpr size_t kCachedBytes = size_t{256} << 20;
// Past this many pixels a job keeps nothing: its peak is already near the job's bound.
inline constexpr uint64_t kCachedMaxPixels = 50'000'000;

// What a job on a picture of `pixels` may keep: about two arrays of coefficients at 4:4:4
// (12 bytes a pixel), at most kCachedBytes, none past kCachedMaxPixels. The job memory
// estimates count it.
size_t jpeg_block_cache_bytes(uint64_t pixels);

class JpegBlockCache {
 public:
  explicit JpegBlockCache(size_t cap_bytes);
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
  size_t cap_bytes_;
  JpegBlockCache* outer_;
  friend void* pool_malloc(size_t size);
  friend void pool_free(void* block);
};

// The pools' allocator (cmake/mozjpeg.cmake routes libjpeg's mallocs and frees here).
void* pool_malloc(size_t size);
void pool_free(void* block);

}  // namespace qm::imgsrc
