// Events and replies from any thread, handed to the main thread in the order they were sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::app {

// A script carries at most this many events, and no more of them than fit in this many bytes
// (a bigger event goes alone): the page handles a script's events in one task.
inline constexpr std::size_t kEventsPerScript = 8;
inline constexpr std::size_t kScriptBytes = 16 * 1024;

// What the main thread sends to the page next: one script of one or more events, or one reply.
struct Outgoing {
  std::string script;           // the events' script; empty for a reply
  std::function<void()> reply;  // sends the reply; empty for events
  std::size_t size = 0;         // bytes of script or reply text
};

class EventQueue {
 public:
  // `schedule_flush` asks the main thread to call take() soon; it is called once per batch.
  explicit EventQueue(std::function<void()> schedule_flush)
      : schedule_(std::move(schedule_flush)) {}

  // Any thread. The order of emit and reply calls is the order of delivery, but for a job's
  // progress and the queue's state, which say where things stand now: a newer one takes the
  // place of one not yet taken (the older is dropped, the newer goes last), so that a page
  // that falls behind a run is sent where it stands rather than each step since.
  void emit(std::string_view name, const nlohmann::json& payload);
  // Any thread: `send` answers a request on the main thread; `size` is its text's.
  void reply(std::function<void()> send, std::size_t size);

  // Main thread: everything sent so far, oldest first. Events sent one after another go
  // together, in scripts within the bounds above.
  std::vector<Outgoing> take();

 private:
  struct Entry {
    std::string event;  // an event_entry(); empty for a reply
    std::function<void()> reply;
    std::size_t size = 0;
    std::string supersedes;  // what a newer event of the same key replaces; empty: nothing
    std::uint64_t seq = 0;   // a queue state's stamp: a pending state of a later one stays
  };
  void push(Entry entry);

  std::function<void()> schedule_;
  std::mutex mu_;
  std::deque<Entry> pending_;
  bool scheduled_ = false;
};

}  // namespace qm::app
