// What goes to the page on the main thread, events and replies alike, in the order it came.
// A big delivery (a batch of a big add's rows, a whole list) is followed by a pause of about a
// frame before the next one goes: the page parses and handles each as one task, and back to
// back they would hold its frames until the last one. A delivery whose running the page reports
// (a script of events) holds the next ones until the page has run it: a page that falls behind
// gets no queue of scripts to run back to back, and the events meanwhile gather for the next.
// A report that does not come in time (a web process that hangs, a report lost) is taken as
// come, so that the window goes on answering; the late one is then ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

namespace qm::app {

// Deliveries at least this big (in bytes of script or reply text) are followed by a pause.
inline constexpr std::size_t kBigDelivery = 16 * 1024;
// The pause after a big delivery, in milliseconds: about a frame.
inline constexpr int kDeliveryPauseMs = 16;
// How long an awaited delivery holds the rest at most, in milliseconds. The page runs a script
// of events in well under a tenth of that even on a loaded machine; one that takes longer is
// stuck, and the deliveries behind it would otherwise wait for good.
inline constexpr int kReportWaitMs = 2000;

class PageOutbox : public std::enable_shared_from_this<PageOutbox> {
 public:
  // `pause` calls its function once, on the main thread, after `ms` milliseconds; it serves the
  // pause after a big delivery and the wait for a report alike.
  using Pause = std::function<void(int ms, std::function<void()>)>;
  explicit PageOutbox(Pause pause) : pause_(std::move(pause)) {}

  // Main thread. Sends at once unless a pause holds earlier deliveries; `size` is the text's.
  void push(std::function<void()> send, std::size_t size);
  // As push; `send` is handed the function to call once the page has run the delivery (on the
  // main thread, at once or later), and nothing after it goes before that, or before
  // kReportWaitMs have passed without it.
  using Awaited = std::function<void(std::function<void()> ran)>;
  void push_awaited(Awaited send, std::size_t size);

  // Deliveries waiting for a pause to end.
  std::size_t waiting() const { return queue_.size(); }
  bool paused() const { return paused_; }
  // Called on the main thread whenever a pause has ended and the deliveries it held are sent
  // without another pause: what was kept back meanwhile can come now, together.
  void on_ready(std::function<void()> ready) { ready_ = std::move(ready); }

 private:
  void drain();
  // The delivery just sent is done with: a big one pauses the outbox, a small one frees it.
  void sent(std::size_t size);
  // The page has run awaited delivery `token`, or the wait for it has ended: the first of the
  // two counts, once.
  void reported(std::uint64_t token, std::size_t size);
  // Sends what waited, then says the outbox is ready unless it paused again.
  void resume();

  struct Delivery {
    std::function<void()> send;
    Awaited awaited;
    std::size_t size;
  };
  Pause pause_;
  std::function<void()> ready_;
  std::deque<Delivery> queue_;
  bool paused_ = false;
  std::uint64_t awaiting_ = 0;  // the awaited delivery the page has yet to run, 0 for none
  std::uint64_t awaited_ = 0;   // awaited deliveries sent so far
  bool sending_ = false;        // inside an awaited delivery's send
};

}  // namespace qm::app
