#include "lib/event_queue.h"

#include <algorithm>

#include "lib/bridge_protocol.h"

namespace qm::app {

namespace {

// The key of an event that only says where something stands now: a job's progress (by its
// job) and the queue's state. Empty for the rest, which are each delivered.
std::string standing_key(std::string_view name, const nlohmann::json& payload) {
  if (name == "queue-state") return std::string(name);
  if (name == "job-progress" && payload.is_object()) {
    const auto id = payload.find("id");
    if (id != payload.end() && id->is_string()) return std::string(name) + '\n' + id->get<std::string>();
  }
  return {};
}

// A queue state's stamp: states are stamped under the queue's lock but sent after it, so a
// later stamp may be sent first. 0 when absent.
std::uint64_t queue_state_seq(std::string_view name, const nlohmann::json& payload) {
  if (name != "queue-state" || !payload.is_object()) return 0;
  const auto seq = payload.find("seq");
  return seq != payload.end() && seq->is_number_integer() ? seq->get<std::uint64_t>() : 0;
}

}  // namespace

void EventQueue::emit(std::string_view name, const nlohmann::json& payload) {
  std::string entry = event_entry(name, payload);
  const std::size_t size = entry.size();
  push(Entry{std::move(entry), {}, size, standing_key(name, payload), queue_state_seq(name, payload)});
}

void EventQueue::reply(std::function<void()> send, std::size_t size) {
  push(Entry{{}, std::move(send), size});
}

void EventQueue::push(Entry entry) {
  bool schedule = false;
  {
    // Queued under the lock, so the queue's order is the order of the calls.
    std::lock_guard lk(mu_);
    if (!entry.supersedes.empty()) {
      const auto older = std::find_if(pending_.begin(), pending_.end(),
                                      [&](const Entry& e) { return e.supersedes == entry.supersedes; });
      if (older != pending_.end()) {
        if (older->seq > entry.seq) return;  // the state pending is the newer
        pending_.erase(older);
      }
    }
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
