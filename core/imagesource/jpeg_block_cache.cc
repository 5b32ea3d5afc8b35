#include "imagesource/jpeg_block_cache.h"

#include "imagesource/prefault.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace qm::imgsrc {

namespace {

thread_local JpegBlockCache* t_block_cache = nullptr;

// Every pool block starts with its capacity (16 bytes keep malloc's alignment; libjpeg aligns
// its objects itself).
constexpr size_t kBlockHeader = 16;

}  // namespace

size_t jpeg_block_cache_bytes(uint64_t pixels) {
  if (pixels > kCachedMaxPixels) return 0;
  return static_cast<size_t>(std::min<uint64_t>(pixels * 12, kCachedBytes));
}

JpegBlockCache::JpegBlockCache(size_t cap_bytes)
    : cap_bytes_(std::min(cap_bytes, kCachedBytes)), outer_(t_block_cache) {
  if (!outer_) t_block_cache = this;
}

JpegBlockCache::~JpegBlockCache() {
  for (const Block& b : kept_) std::free(b.base);
  if (t_block_cache == this) t_block_cache = outer_;
}

void* pool_malloc(size_t size) {
  if (size > SIZE_MAX - kBlockHeader) return nullptr;
  const size_t need = size + kBlockHeader;
  JpegBlockCache* cache = t_block_cache;
  void* base = nullptr;
  size_t capacity = need;
  if (cache && need >= kCachedBlockBytes && !cache->kept_.empty()) {
    // The smallest kept block that fits without wasting more than a quarter of itself.
    auto& kept = cache->kept_;
    auto best = kept.end();
    for (auto it = kept.begin(); it != kept.end(); ++it)
      if (it->capacity >= need && it->capacity - need <= it->capacity / 4 &&
          (best == kept.end() || it->capacity < best->capacity))
        best = it;
    if (best != kept.end()) {
      base = best->base;
      capacity = best->capacity;
      cache->kept_bytes_ -= capacity;
      *best = kept.back();
      kept.pop_back();
    } else {
      // The picture's shapes changed: what is kept would only add to the peak.
      for (const auto& b : kept) std::free(b.base);
      kept.clear();
      cache->kept_bytes_ = 0;
    }
  }
  if (!base) {
    base = std::malloc(need);
    if (!base) return nullptr;
    // libjpeg's large blocks are arrays it fills whole.
    prefault_pages(base, need);
  }
  std::memcpy(base, &capacity, sizeof capacity);
  return static_cast<unsigned char*>(base) + kBlockHeader;
}

void pool_free(void* block) {
  if (!block) return;
  void* base = static_cast<unsigned char*>(block) - kBlockHeader;
  size_t capacity = 0;
  std::memcpy(&capacity, base, sizeof capacity);
  JpegBlockCache* cache = t_block_cache;
  if (cache && capacity >= kCachedBlockBytes && capacity <= cache->cap_bytes_ - cache->kept_bytes_) {
    try {
      cache->kept_.push_back({base, capacity});
      cache->kept_bytes_ += capacity;
      return;
    } catch (...) {  // no room to note it: it goes back
    }
  }
  std::free(base);
}

}  // namespace qm::imgsrc
