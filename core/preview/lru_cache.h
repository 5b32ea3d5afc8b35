// A byte-budgeted picture cache with least-recently-used eviction. Every operation takes the
// cache's own mutex for its duration only.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "preview/picture.h"

namespace qm {

// Cost of one entry: its byte length plus this, or this alone without bytes.
inline constexpr std::uint64_t kLruEntryOverhead = 64;

class LruCache {
 public:
  // Advances the counter whether or not the key is present; a hit takes the new tick.
  std::optional<Picture> get(const std::string& key);
  // Advances the counter, stores the picture (replacing an entry of the same key), then evicts
  // the oldest entries while more than one is held and the total exceeds `budget`.
  void put(const std::string& key, Picture picture, std::uint64_t budget);
  // Drops every entry; the counter keeps its value.
  void clear();

  std::uint64_t total() const;
  std::uint64_t counter() const;
  std::size_t size() const;

 private:
  struct Entry {
    Picture picture;
    std::uint64_t cost = 0;
    std::uint64_t tick = 0;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::uint64_t total_ = 0;
  std::uint64_t counter_ = 0;
};

inline std::optional<Picture> lru_get(LruCache& cache, const std::string& key) {
  return cache.get(key);
}
inline void lru_put(LruCache& cache, const std::string& key, Picture picture,
                    std::uint64_t budget) {
  cache.put(key, std::move(picture), budget);
}

}  // namespace qm
