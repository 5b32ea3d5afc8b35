#include "system/event_sink.h"

#include <variant>

namespace qm::app {

namespace {

class AppEventSink final : public EventSink {
 public:
  AppEventSink(std::shared_ptr<System> system, PublishEvent publish)
      : system_(std::move(system)), publish_(std::move(publish)) {}

  void emit(CoreEvent event) override {
    // The side effects of a queue state (the notification among them) come before the page
    // sees it.
    if (system_)
      if (const auto* qs = std::get_if<QueueStateEvent>(&event))
        system_->track_queue_state(qs->snapshot);
    publish_(event_name(event), event_payload(event));
  }

 private:
  std::shared_ptr<System> system_;
  PublishEvent publish_;
};

}  // namespace

SharedEventSink emit_core_event(std::shared_ptr<System> system, PublishEvent publish) {
  return std::make_shared<AppEventSink>(std::move(system), std::move(publish));
}

}  // namespace qm::app
