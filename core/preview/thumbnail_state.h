// The thumbnail side's state, one per core: the cache and the four generation slots.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "preview/lru_cache.h"
#include "preview/picture_state.h"

namespace qm {

inline constexpr int kThumbnailSlots = 4;

struct ThumbnailState {
  LruCache cache;
  std::mutex slots_mu;
  std::condition_variable slots_cv;
  int free_slots = kThumbnailSlots;
  std::uint64_t budget = kThumbnailCacheBudget;

  // Waits while no slot is free, then takes one.
  void take_slot() {
    std::unique_lock lock(slots_mu);
    slots_cv.wait(lock, [&] { return free_slots > 0; });
    --free_slots;
  }
  // Adds one to the free slots and wakes one waiter.
  void release_slot() {
    {
      std::lock_guard lock(slots_mu);
      ++free_slots;
    }
    slots_cv.notify_one();
  }
};

using SharedThumbnailState = std::shared_ptr<ThumbnailState>;

inline SharedThumbnailState thumb_cache_new() { return std::make_shared<ThumbnailState>(); }

}  // namespace qm
