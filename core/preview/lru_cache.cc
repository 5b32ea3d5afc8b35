/*
 * Keeps pictures in a map with a running cost total and a counter that stamps an entry on each put
 * or hit, so the lowest tick marks the entry unused for longest. The public methods lock one mutex
 * and do not call each other, since std::mutex is not recursive.
 */
#include "preview/lru_cache.h"

#include <limits>

namespace qm {

namespace {

std::uint64_t cost_of(const Picture& p) {
  return (p.bytes ? p.bytes->size() : 0) + kLruEntryOverhead;
}

}  // namespace

std::optional<Picture> LruCache::get(const std::string& key) {
  std::lock_guard lock(mu_);
  ++counter_;
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  it->second.tick = counter_;
  return it->second.picture;
}

void LruCache::put(const std::string& key, Picture picture, std::uint64_t budget) {
  std::lock_guard lock(mu_);
  const std::uint64_t tick = ++counter_;
  const std::uint64_t cost = cost_of(picture);
  total_ += cost;
  if (auto it = entries_.find(key); it != entries_.end()) {
    total_ -= it->second.cost;
    it->second = Entry{std::move(picture), cost, tick};
  } else {
    entries_.emplace(key, Entry{std::move(picture), cost, tick});
  }
  // With a budget of 1,000 and entries costing 600 and 500, the older one goes. A lone entry stays
  // even when it costs 5,000, so the picture just stored is never evicted here.
  while (entries_.size() > 1 && total_ > budget) {
    auto victim = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.tick < victim->second.tick) victim = it;
    }
    total_ -= victim->second.cost;
    entries_.erase(victim);
  }
}

void LruCache::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
  total_ = 0;
}

std::uint64_t LruCache::total() const {
  std::lock_guard lock(mu_);
  return total_;
}

std::uint64_t LruCache::counter() const {
  std::lock_guard lock(mu_);
  return counter_;
}

std::size_t LruCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace qm
