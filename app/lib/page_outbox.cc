#include "lib/page_outbox.h"

#include <utility>

namespace qm::app {

void PageOutbox::push(std::function<void()> send, std::size_t size) {
  queue_.push_back(Delivery{std::move(send), size});
  if (!paused_) drain();
}

void PageOutbox::drain() {
  while (!queue_.empty()) {
    Delivery next = std::move(queue_.front());
    queue_.pop_front();
    next.send();
    if (next.size >= kBigDelivery) {
      paused_ = true;
      pause_(kDeliveryPauseMs, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
          self->paused_ = false;
          self->drain();
          if (!self->paused_ && self->ready_) self->ready_();
        }
      });
      return;
    }
  }
}

}  // namespace qm::app
