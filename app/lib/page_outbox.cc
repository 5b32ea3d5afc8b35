#include "lib/page_outbox.h"

#include <utility>

namespace qm::app {

void PageOutbox::push(std::function<void()> send, std::size_t size) {
  queue_.push_back(Delivery{std::move(send), {}, size});
  if (!paused_) drain();
}

void PageOutbox::push_awaited(Awaited send, std::size_t size) {
  queue_.push_back(Delivery{{}, std::move(send), size});
  if (!paused_) drain();
}

void PageOutbox::drain() {
  while (!paused_ && !queue_.empty()) {
    Delivery next = std::move(queue_.front());
    queue_.pop_front();
    // Held while it is sent: a push from inside `send` waits its turn.
    paused_ = true;
    if (!next.awaited) {
      next.send();
      sent(next.size);
      continue;
    }
    const std::uint64_t token = awaiting_ = ++awaited_;
    // Counted once, and not after the outbox is gone. Run at once (inside the call), it is done
    // with as a plain delivery here; later, the deliveries it held go from the report.
    sending_ = true;
    next.awaited([weak = weak_from_this(), token, size = next.size] {
      if (auto self = weak.lock()) self->reported(token, size);
    });
    sending_ = false;
    if (awaiting_ != token) {
      sent(next.size);
      continue;
    }
    pause_(kReportWaitMs, [weak = weak_from_this(), token, size = next.size] {
      if (auto self = weak.lock()) self->reported(token, size);
    });
  }
}

void PageOutbox::reported(std::uint64_t token, std::size_t size) {
  if (awaiting_ != token) return;
  awaiting_ = 0;
  if (sending_) return;
  sent(size);
  if (!paused_) resume();
}

void PageOutbox::sent(std::size_t size) {
  if (size < kBigDelivery) {
    paused_ = false;
    return;
  }
  pause_(kDeliveryPauseMs, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->resume();
  });
}

void PageOutbox::resume() {
  paused_ = false;
  drain();
  if (!paused_ && ready_) ready_();
}

}  // namespace qm::app
