// One cancel flag per job, shared by the queue, the job, its engine and the tool runner.
#pragma once

#include <atomic>
#include <memory>

namespace qm {

// Starts unset and is never reset. Set with release ordering, read with acquire ordering.
struct CancelToken {
  std::atomic<bool> flag{false};

  void cancel() { flag.store(true, std::memory_order_release); }
  bool is_cancelled() const { return flag.load(std::memory_order_acquire); }
};

using SharedCancelToken = std::shared_ptr<CancelToken>;

inline SharedCancelToken make_cancel_token() { return std::make_shared<CancelToken>(); }

}  // namespace qm
