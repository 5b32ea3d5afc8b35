// The shell's queue of events and replies to the page: its order, its scripts, and the events
// that only say where things stand.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/event_queue.h"

namespace qm::app {
namespace {

using nlohmann::json;

// The events a script carries, read back as the page reads them.
json delivered(const std::string& script) {
  const std::string head = "deliver(JSON.parse('", tail = "'));";
  const auto a = script.find(head);
  EXPECT_NE(a, std::string::npos) << script;
  EXPECT_TRUE(script.ends_with(tail)) << script;
  std::string literal = script.substr(a + head.size(), script.size() - tail.size() - a - head.size());
  std::string text;
  for (std::size_t i = 0; i < literal.size(); ++i) text += literal[i] == '\\' ? literal[++i] : literal[i];
  return json::parse(text);
}

// Everything taken, as ["event", payload] and ["reply", n] in delivery order, and the scripts.
struct Taken {
  json order = json::array();
  std::vector<std::string> scripts;
};
Taken take_all(EventQueue& q, std::vector<int>& replied) {
  Taken t;
  for (Outgoing& o : q.take()) {
    if (o.reply) {
      EXPECT_TRUE(o.script.empty());
      const std::size_t before = replied.size();
      o.reply();
      EXPECT_EQ(replied.size(), before + 1);
      t.order.push_back(json{"reply", replied.back()});
      t.scripts.emplace_back();
      continue;
    }
    EXPECT_EQ(o.size, o.script.size());
    for (const json& e : delivered(o.script)) t.order.push_back(json{"event", e});
    t.scripts.push_back(o.script);
  }
  return t;
}

TEST(EventQueue, KeepsEventsAndRepliesInTheOrderSentAcrossThreads) {
  std::atomic<int> schedules{0};
  EventQueue q([&] { ++schedules; });
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  std::mutex order_mu;
  std::vector<int> replied;  // replies run on the taking thread
  json sent = json::array();  // the order the calls completed their enqueue
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::lock_guard lk(order_mu);  // fixes a global order to compare with
        const int n = t * kEach + i;
        if (i % 7 == 3) {
          q.reply([&replied, n] { replied.push_back(n); }, 10);
          sent.push_back(json{"reply", n});
        } else {
          q.emit("e", json{{"t", t}, {"i", i}});
          sent.push_back(json{"event", json{"e", json{{"t", t}, {"i", i}}}});
        }
      }
    });
  for (auto& th : threads) th.join();
  Taken got = take_all(q, replied);
  EXPECT_EQ(got.order, sent);
  EXPECT_EQ(schedules.load(), 1);  // one flush for the whole batch
  q.emit("x", 1);
  EXPECT_EQ(schedules.load(), 2);  // a new batch after take()
  EXPECT_EQ(q.take().size(), 1u);
}

TEST(EventQueue, EventsPendingTogetherGoInScriptsBetweenTheReplies) {
  EventQueue q([] {});
  std::vector<int> replied;
  for (int i = 0; i < 9; ++i) q.emit("scan-progress", json{{"found", i}});
  q.reply([&] { replied.push_back(1); }, 12);
  q.reply([&] { replied.push_back(2); }, 12);
  q.emit("items-changed", json::array({"a"}));
  q.emit("queue-state", json{{"running", true}});
  q.reply([&] { replied.push_back(3); }, 12);
  Taken got = take_all(q, replied);
  // A burst of nine (a full script and one more), two replies, a burst, a reply.
  static_assert(kEventsPerScript == 8);
  ASSERT_EQ(got.scripts.size(), 6u);
  EXPECT_EQ(got.order.size(), 14u);
  EXPECT_EQ(got.order[8], (json{"event", {"scan-progress", {{"found", 8}}}}));
  EXPECT_EQ(got.order[9], (json{"reply", 1}));
  EXPECT_EQ(got.order[10], (json{"reply", 2}));
  EXPECT_EQ(got.order[11], (json{"event", {"items-changed", {"a"}}}));
  EXPECT_EQ(got.order[13], (json{"reply", 3}));
  EXPECT_EQ(delivered(got.scripts[1]).size(), 1u);
  EXPECT_TRUE(got.scripts[2].empty() && got.scripts[3].empty() && got.scripts[5].empty());
  EXPECT_TRUE(q.take().empty());
}

// A burst goes in scripts of at most kEventsPerScript events, no more of them than fit in
// kScriptBytes; an event over that goes alone. The order is the order sent.
TEST(EventQueue, SplitsABurstIntoScriptsWithinTheBounds) {
  const std::size_t third = kScriptBytes / 3;  // with its framing, a little over a third
  const std::size_t n = kEventsPerScript;
  struct Case {
    const char* name;
    std::vector<std::size_t> pads;        // each event's padding, in bytes
    std::vector<std::size_t> per_script;  // events in each script
  };
  const Case cases[] = {
      {"small events, by count", std::vector<std::size_t>(2 * n + 3, 10), {n, n, 3}},
      {"a third of the bytes each", {third, third, third, third, 10}, {2, 3}},
      {"one over the bytes goes alone", {10, kScriptBytes + 1, 10, 10}, {1, 1, 2}},
      {"one", {10}, {1}},
  };
  for (const Case& c : cases) {
    EventQueue q([] {});
    json sent = json::array();
    for (std::size_t i = 0; i < c.pads.size(); ++i) {
      json payload{{"i", i}, {"pad", std::string(c.pads[i], 'x')}};
      q.emit("scan-progress", payload);
      sent.push_back(json{"event", json{"scan-progress", payload}});
    }
    std::vector<int> replied;
    Taken got = take_all(q, replied);
    EXPECT_EQ(got.order, sent) << c.name;
    std::vector<std::size_t> per_script;
    for (const std::string& script : got.scripts) per_script.push_back(delivered(script).size());
    EXPECT_EQ(per_script, c.per_script) << c.name;
  }
}

// A job's progress and the queue's state say where things stand: a newer one pending with an
// older one of the same job (or the older state) replaces it, and goes where the newer was sent.
// Every other event and every reply is delivered, in order.
TEST(EventQueue, ANewerStandingReplacesTheOneNotYetTaken) {
  const auto event = [](const char* name, json payload) { return json::array({name, std::move(payload)}); };
  const auto progress = [&](const char* id, double f) { return event("job-progress", {{"id", id}, {"fraction", f}}); };
  const auto state = [&](int seq) { return event("queue-state", {{"seq", seq}}); };
  const auto done = [&](const char* id) { return event("job-done", {{"id", id}}); };
  const auto reply = [](int n) { return json::array({"reply", n}); };
  struct Case {
    const char* name;
    std::vector<json> sent;      // events as [name, payload], and ["reply", n]
    std::vector<json> expected;  // the same, as delivered
  };
  const Case cases[] = {
      {"progress of one job",
       {progress("a", 0.1), progress("a", 0.2), progress("a", 0.3)},
       {progress("a", 0.3)}},
      {"each job its own",
       {progress("a", 0.1), progress("b", 0.1), progress("a", 0.2)},
       {progress("b", 0.1), progress("a", 0.2)}},
      {"the queue's state",
       {state(1), progress("a", 0.5), state(2), state(3)},
       {progress("a", 0.5), state(3)}},
      // A state stamped before the one pending but sent after it (sent outside the queue's
      // lock) leaves the newer one.
      {"a state sent late", {state(5), state(4), progress("a", 0.5)}, {state(5), progress("a", 0.5)}},
      {"a job's end is kept, and progress after it follows it",
       {progress("a", 0.9), done("a"), progress("a", 0.1)},
       {done("a"), progress("a", 0.1)}},
      {"rows and replies are all kept",
       {event("scan-progress", {{"found", 1}}), reply(1), event("scan-progress", {{"found", 1}}),
        progress("a", 0.1), reply(2), progress("a", 0.2)},
       {event("scan-progress", {{"found", 1}}), reply(1), event("scan-progress", {{"found", 1}}), reply(2),
        progress("a", 0.2)}},
      {"a progress without a job's id is kept",
       {event("job-progress", {{"fraction", 0.1}}), event("job-progress", {{"fraction", 0.2}})},
       {event("job-progress", {{"fraction", 0.1}}), event("job-progress", {{"fraction", 0.2}})}},
  };
  for (const Case& c : cases) {
    EventQueue q([] {});
    std::vector<int> replied;
    for (const json& e : c.sent) {
      if (e[0] == "reply") {
        const int n = e[1].get<int>();
        q.reply([&replied, n] { replied.push_back(n); }, 10);
      } else {
        q.emit(e[0].get<std::string>(), e[1]);
      }
    }
    json expected = json::array();
    for (const json& e : c.expected) expected.push_back(e[0] == "reply" ? e : json::array({"event", e}));
    EXPECT_EQ(take_all(q, replied).order, expected) << c.name;
  }
  // Only what is not yet taken: once taken, the next one is delivered too.
  EventQueue q([] {});
  std::vector<int> replied;
  q.emit("job-progress", json{{"id", "a"}, {"fraction", 0.1}});
  EXPECT_EQ(take_all(q, replied).order.size(), 1u);
  q.emit("job-progress", json{{"id", "a"}, {"fraction", 0.2}});
  EXPECT_EQ(take_all(q, replied).order,
            json::array({json::array({"event", event("job-progress", {{"id", "a"}, {"fraction", 0.2}})})}));
}

}  // namespace
}  // namespace qm::app
