#include "lib/event_queue.h"

#include "lib/bridge_protocol.h"

namespace qm::app {

void EventQueue::emit(std::string_view name, const nlohmann::json& payload) {
  std::string entry = event_entry(name, payload);
  const std::size_t size = entry.size();
  push(Entry{std::move(entry), {}, size});
}

void EventQueue::reply(std::function<void()> send, std::size_t size) {
  push(Entry{{}, std::move(send), size});
}

void EventQueue::push(Entry entry) {
  bool schedule = false;
  {
    // Queued under the lock, so the queue's order is the order of the calls.
    std::lock_guard lk(mu_);
    pending_.push_back(std::move(entry));
    if (!scheduled_) scheduled_ = schedule = true;
  }
  if (schedule) schedule_();
}

std::vector<Outgoing> EventQueue::take() {
  std::deque<Entry> taken;
  {
    std::lock_guard lk(mu_);
    taken.swap(pending_);
    scheduled_ = false;
  }
  std::vector<Outgoing> out;
  std::string entries;  // the events of the script being gathered, joined by commas
  std::size_t count = 0;
  const auto close_script = [&] {
    if (entries.empty()) return;
    std::string script = events_script(entries);
    const std::size_t size = script.size();
    out.push_back(Outgoing{std::move(script), {}, size});
    entries.clear();
    count = 0;
  };
  for (Entry& e : taken) {
    if (e.reply) {
      close_script();
      out.push_back(Outgoing{{}, std::move(e.reply), e.size});
      continue;
    }
    if (count == kEventsPerScript || entries.size() + e.event.size() > kScriptBytes) close_script();
    if (!entries.empty()) entries += ',';
    entries += e.event;
    ++count;
  }
  close_script();
  return out;
}

}  // namespace qm::app
