/*
 * Checks the text helpers as plain functions, then feeds System hand-made queue states and
 * compares the service calls that come out, in order, with an expected list. FakeServices and the
 * page's event callback append to one log under one mutex, so the order between a service call and
 * an emitted event can be asserted too. Emptying the log on each read leaves every comparison with
 * just what happened since the previous read. Two tests add threads: one floods the event sink
 * from many threads at once, the other parks the start of a run inside the fake until its end has
 * been decided.
 */
#include "system/system.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "system/event_sink.h"

namespace qm::app {
namespace {

using nlohmann::json;

// Records every service call as a line, in order, shared with the page's event log.
class FakeServices final : public SystemServices {
 public:
  explicit FakeServices(std::vector<std::string>& log, std::mutex& mu) : log_(log), mu_(mu) {}

  // The gate comes before the log line, so a parked call has written nothing yet. A refused
  // request is still logged as "take" but uses up no id.
  std::optional<std::uint64_t> take_power_assertion() override {
    if (hold_take) {
      std::unique_lock lk(gate_mu);
      // Set under gate_mu and announced, so wait_in_take wakes whether it began to wait before or
      // after this point. The wait below lets go of gate_mu, which open_gate needs.
      in_take = true;
      gate_cv.notify_all();
      gate_cv.wait(lk, [&] { return !hold_take; });
    }
    add("take");
    if (!grant) return std::nullopt;
    // Counts up before returning, so the first granted id is 1 and shows up later as "release 1".
    return ++next_id;
  }
  void release_power_assertion(std::uint64_t id) override { add("release " + std::to_string(id)); }
  void set_window_progress(bool on, unsigned percent) override {
    add(on ? "progress " + std::to_string(percent) : "progress off");
  }
  bool main_window_focused() override { return focused; }
  bool running_from_app_bundle() override { return bundle; }
  void post_notification(const std::string& title, const std::string& body) override {
    add("notify " + title + " | " + body);
  }

  // By default a finished run is announced: the inhibitor is granted, the window is not focused
  // and the program runs from its bundle. Tests flip one of these to see its effect.
  bool grant = true, focused = false, bundle = true;
  std::uint64_t next_id = 0;
  // While set, take_power_assertion waits (a slow inhibitor) until the test opens the gate.
  std::mutex gate_mu;
  // Serves two different waits, "the call has arrived" and "the gate is open". Hence notify_all on
  // both sides and a predicate on each wait.
  std::condition_variable gate_cv;
  bool hold_take = false, in_take = false;
  void open_gate() {
    std::lock_guard lk(gate_mu);
    hold_take = false;
    gate_cv.notify_all();
  }
  void wait_in_take() {
    std::unique_lock lk(gate_mu);
    gate_cv.wait(lk, [&] { return in_take; });
  }

 private:
  // Takes the log's mutex for each line, since System may call the services from several threads
  // while the test reads the log.
  void add(std::string line) {
    std::lock_guard lk(mu_);
    log_.push_back(std::move(line));
  }
  std::vector<std::string>& log_;
  std::mutex& mu_;
};

// Builds the payload of a queue state. The total adds up running, queued and done; failed, skipped
// and cancelled stay out of it, so (1, 3, 0.0) has a total of 4. Note that `cancelled` comes last,
// after the two byte counts.
json queue_state(unsigned running, unsigned queued, double fraction, unsigned done = 0,
                 unsigned failed = 0, unsigned skipped = 0, std::uint64_t before = 0,
                 std::uint64_t after = 0, unsigned cancelled = 0) {
  return {{"running", running}, {"queued", queued},     {"total", running + queued + done},
          {"done", done},       {"failed", failed},     {"skipped", skipped},
          {"cancelled", cancelled}, {"bytesBefore", before}, {"bytesAfter", after},
          {"fraction", fraction},   {"etaMs", nullptr}};
}

// The order is title, files, fileOne, saved, failed. Each template has its own wording, so a
// result shows which one was chosen. With the title left empty, the tests below expect "Quillmark"
// as the heading.
NotifyTexts texts() {
  return {"", "{n} files", "one file ({n})", "{files}: saved {saved} ({p})",
          "{failed} of {files} failed"};
}

class SystemTest : public ::testing::Test {
 protected:
  // The fake keeps references to log and mu, so those two must be declared before it. System comes
  // last and is therefore destroyed first, while everything it may call still exists.
  SystemTest() : services(std::make_shared<FakeServices>(log, mu)), system(services) {
    system.set_prefs({true, texts()});
  }
  // Hands over the collected lines and leaves the log empty in one locked step, so no line is lost
  // or seen twice.
  std::vector<std::string> lines() {
    std::lock_guard lk(mu);
    return std::exchange(log, {});
  }

  std::vector<std::string> log;
  std::mutex mu;
  std::shared_ptr<FakeServices> services;
  System system;
};

// Units step by 1000, and exact halves go to the even digit: 1500 and 2500 both give "2 KB". A
// value that would round up to 1000 moves to the next unit, so 999'500 is "1.0 MB" rather than
// "1000 KB". TB is the last unit and simply grows.
TEST(NotifyTexts, SizeText) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},          {999, "999 B"},          {1000, "1 KB"},
      {1500, "2 KB"},      {2500, "2 KB"},          {999'499, "999 KB"},
      {999'500, "1.0 MB"}, {12'345'678, "12.3 MB"}, {999'950'000, "1.00 GB"},
      {1'234'567'890, "1.23 GB"}, {999'994'999'999'999, "999.99 TB"},
      {5'000'000'000'000'000, "5000.00 TB"}, {UINT64_MAX, "18446744.07 TB"}};
  for (auto [bytes, text] : cases) EXPECT_EQ(size_text(bytes), text) << bytes;
}

// Pairs are applied one after another, each over the whole text. Within one pair the inserted
// value is not searched again: "{{n}}" with n set to "n" becomes "{n}" and stays so. Unknown names
// and an unclosed brace are left as they are.
TEST(NotifyTexts, FillTemplate) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string_view, std::string>> pairs;
    std::string want;
  } cases[] = {
      {"{n} files", {{"n", "3"}}, "3 files"},
      {"{n}{n}{x}", {{"n", "1"}}, "11{x}"},
      // A value put in by one pair is searched again by the later pairs.
      {"{files}!", {{"files", "{n} file"}, {"n", "1"}}, "1 file!"},
      {"{{n}}", {{"n", "n"}}, "{n}"},
      {"{n", {{"n", "1"}}, "{n"},
      {"", {{"n", "1"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fill_template(c.text, c.pairs), c.want) << c.text;
}

// The fraction is cut, not rounded, so 0.999 gives 99 and 100 is kept for a complete run. Values
// outside 0 to 1 are clamped, and NaN counts as 0.
TEST(NotifyTexts, ProgressPercent) {
  const std::pair<double, unsigned> cases[] = {{0.999, 99}, {1.0, 100}, {1.7, 100}, {-0.2, 0},
                                               {0.0, 0},    {0.5, 50},  {std::nan(""), 0}};
  for (auto [f, p] : cases) EXPECT_EQ(progress_percent(f), p) << f;
}

// The first three counts add up to the number of files: 2 + 0 + 1 makes "3 files". A non-zero
// second count switches to the failure text and drops the savings. 1000 down to 425 saves 575, and
// 57.5% is cut to 57%. Output that grew, or an input of 0 bytes, reports 0 B and 0% instead of a
// negative number or a division by zero.
TEST(NotifyTexts, RunEndBody) {
  struct Case {
    RunTotals totals;
    std::optional<std::string> want;
  } cases[] = {
      {{0, 0, 0, 0, 0}, std::nullopt},  // every file cancelled
      {{1, 0, 0, 1000, 425}, "one file (1): saved 575 B (57%)"},
      {{2, 0, 1, 3000, 1500}, "3 files: saved 2 KB (50%)"},
      {{8, 2, 0, 1000, 10}, "2 of 10 files failed"},
      {{1, 0, 0, 100, 200}, "one file (1): saved 0 B (0%)"},
      {{1, 0, 0, 0, 0}, "one file (1): saved 0 B (0%)"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_end_body(c.totals, texts()), c.want);
}

// Both the preferences and the texts may come as an object or as an array in field order. An
// object must hold exactly the known fields.
TEST(NotifyTexts, ReadsPrefsStrictly) {
  json t = {{"title", "T"}, {"files", "f"}, {"fileOne", "o"}, {"saved", "s"}, {"failed", "x"}};
  auto ok = read_system_prefs({{"notify", true}, {"texts", t}});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (SystemPrefs{true, {"T", "f", "o", "s", "x"}}));
  auto arr = read_system_prefs(json::array({false, json::array({"a", "b", "c", "d", "e"})}));
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(arr->texts.failed, "e");

  // Each variant differs from the valid texts by one key, so its message can come from that defect
  // alone.
  json extra = t;
  extra["more"] = "";
  json missing = t;
  missing.erase("saved");
  struct Bad {
    json value;
    std::string message;
  } bad[] = {
      {{{"notify", true}, {"texts", t}, {"x", 1}}, "unknown field `x`, expected `notify` or `texts`"},
      {{{"notify", true}}, "missing field `texts`"},
      {{{"notify", "yes"}, {"texts", t}}, "invalid type: string \"yes\", expected a boolean"},
      {{{"notify", true}, {"texts", missing}}, "missing field `saved`"},
      {{{"notify", true}, {"texts", extra}}, "unknown field `more`, expected `title`, `files`, `fileOne`, `saved` or `failed`"},
      {json::array({true}), "invalid length 1, expected struct SystemPrefs with 2 elements"},
      {{{"notify", true}, {"texts", json::array({"a"})}}, "invalid length 1, expected struct NotifyTexts with 5 elements"},
      {"x", "invalid type: string \"x\", expected struct SystemPrefs"},
  };
  for (const auto& b : bad) {
    auto r = read_system_prefs(b.value);
    ASSERT_FALSE(r.ok()) << b.value;
    EXPECT_EQ(r.error(), b.message);
  }
}

// Follows one whole run. The first state with work takes the inhibitor before it shows the bar; a
// state without work clears the bar, gives the inhibitor back and then notifies. Progress is
// compared in whole percent, so 0.004 repeats 0 and sends nothing.
TEST_F(SystemTest, RunTakesTheInhibitorShowsProgressAndNotifiesAtTheEnd) {
  system.track_queue_state(queue_state(1, 3, 0.0));
  system.track_queue_state(queue_state(1, 3, 0.004));  // still 0 %: nothing new
  system.track_queue_state(queue_state(1, 0, 0.999));
  EXPECT_TRUE(system.assertion_held());
  system.track_queue_state(queue_state(0, 0, 1.0, 4, 0, 0, 1000, 425));
  EXPECT_EQ(lines(), (std::vector<std::string>{"take", "progress 0", "progress 99",
                                               "progress off", "release 1",
                                               "notify Quillmark | 4 files: saved 575 B (57%)"}));
  EXPECT_FALSE(system.assertion_held());
  EXPECT_FALSE(system.run_active());

  // Idle without work changes nothing; the next run takes a new inhibitor.
  system.track_queue_state(queue_state(0, 0, 0.0));
  EXPECT_TRUE(lines().empty());
  // One queued file with nothing running yet is already enough to start a run.
  system.track_queue_state(queue_state(0, 1, 0.0));
  EXPECT_EQ(lines(), (std::vector<std::string>{"take", "progress 0"}));
}

// All rows go through the same System one after another, and each later row changes one condition
// of the first. A suppressed notification must still leave the bar cleared and the inhibitor given
// back.
TEST_F(SystemTest, EachSuppressingConditionOnlyDropsTheNotification) {
  struct Case {
    const char* what;
    bool notify, focused, bundle;
    unsigned done, cancelled;
    bool posted;
  } cases[] = {
      {"all on", true, false, true, 2, 0, true},
      {"notify off", false, false, true, 2, 0, false},
      {"window focused", true, true, true, 2, 0, false},
      {"outside the install folder", true, false, false, 2, 0, false},
      {"every file cancelled", true, false, true, 0, 2, false},
  };
  for (const auto& c : cases) {
    NotifyTexts t = texts();
    t.title = "Done";
    system.set_prefs({c.notify, t});
    services->focused = c.focused;
    services->bundle = c.bundle;
    system.track_queue_state(queue_state(1, 1, 0.5));
    // Nothing running or queued ends the run. In the last row done is 0 and 2 files were
    // cancelled, so there is no body to post.
    system.track_queue_state(queue_state(0, 0, 1.0, c.done, 0, 0, 10, 5, c.cancelled));
    auto got = lines();
    // Four lines are expected without a notification: take, progress 50, progress off, release.
    // The assert also guards the indexing below. The release id grows with each row, so its prefix
    // alone is compared.
    ASSERT_GE(got.size(), 4u) << c.what;
    EXPECT_EQ(got[2], "progress off") << c.what;
    EXPECT_TRUE(got[3].starts_with("release")) << c.what;
    EXPECT_EQ(got.size() == 5 && got[4].starts_with("notify Done | "), c.posted) << c.what;
  }
}

// A refusal does not stop the run: the bar still shows 25. At exit there is no id to give back, so
// clearing the bar is the one call made.
TEST_F(SystemTest, RefusedInhibitorLeavesTheRunUnguardedAndExitStillClearsTheBar) {
  services->grant = false;
  system.track_queue_state(queue_state(1, 0, 0.25));
  EXPECT_FALSE(system.assertion_held());
  EXPECT_EQ(lines(), (std::vector<std::string>{"take", "progress 25"}));
  system.release_for_exit();
  EXPECT_EQ(lines(), (std::vector<std::string>{"progress off"}));
  system.release_for_exit();  // a second run changes nothing
  EXPECT_TRUE(lines().empty());
}

TEST_F(SystemTest, ExitGivesBackAHeldInhibitorAfterClearingTheBar) {
  system.track_queue_state(queue_state(2, 0, 0.5));
  // Drops the lines of the start, "take" and "progress 50", so the next comparison sees the exit
  // alone. Leaving in mid-run posts no notification.
  lines();
  system.release_for_exit();
  EXPECT_EQ(lines(), (std::vector<std::string>{"progress off", "release 1"}));
  EXPECT_FALSE(system.assertion_held());
  // Nothing held and no run: the bar is left alone.
  system.release_for_exit();
  EXPECT_TRUE(lines().empty());
}

TEST_F(SystemTest, ConcurrentEmitsGiveOneStartAndOneEndPerRunAndNotifyBeforeTheLastQueueState) {
  // System is a member of the fixture, so the shared pointer gets a deleter that does nothing.
  auto sink = emit_core_event(
      std::shared_ptr<System>(&system, [](System*) {}),
      [this](std::string_view name, const json& payload) {
        // This is the mutex FakeServices::add uses, so events and service calls land in one log in
        // the order they really happened.
        std::lock_guard lk(mu);
        log.push_back("event " + std::string(name) +
                      (name == "queue-state" && payload["running"] == 0 && payload["queued"] == 0
                           ? " idle"
                           : ""));
      });
  constexpr int kThreads = 8, kEach = 50;
  for (int run = 0; run < 3; ++run) {
    // Lets the eight threads go together, so several of them may bring the first state of a run at
    // once. Exactly one may start it.
    std::latch go(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        go.arrive_and_wait();
        for (int i = 0; i < kEach; ++i) {
          sink->emit(QueueStateEvent{queue_state(1, 1, (t * kEach + i) / 400.0)});
          sink->emit(ScanProgressEvent{static_cast<std::uint32_t>(i)});
        }
      });
    // Every busy state must be in before the idle one is sent; a late one would start another run
    // and upset the counts.
    for (auto& th : threads) th.join();
    sink->emit(QueueStateEvent{queue_state(0, 0, 1.0, 3, 0, 0, 100, 50)});
  }
  auto got = lines();
  int takes = 0, releases = 0, notes = 0;
  for (const auto& l : got) {
    takes += l == "take";
    releases += l.starts_with("release");
    notes += l.starts_with("notify");
  }
  EXPECT_EQ(takes, 3);
  EXPECT_EQ(releases, 3);
  EXPECT_EQ(notes, 3);
  // Each notification comes right before the idle queue state reaches the page.
  for (std::size_t i = 0; i < got.size(); ++i)
    if (got[i] == "event queue-state idle") {
      // Keeps the unsigned i - 1 below from wrapping around.
      ASSERT_GT(i, 0u);
      EXPECT_TRUE(got[i - 1].starts_with("notify")) << got[i - 1];
    }
}

// A run that ends at once: the start's slow inhibitor must not let its "progress 0" land after
// the end, nor keep the inhibitor once the run is over.
TEST_F(SystemTest, ActionsRunInDecisionOrderWhenTheStartIsSlow) {
  // Set before any thread exists, so it needs no lock here.
  services->hold_take = true;
  std::thread start([&] { system.track_queue_state(queue_state(1, 1, 0.0)); });
  services->wait_in_take();
  std::thread end([&] { system.track_queue_state(queue_state(0, 0, 1.0, 0, 2, 0, 0, 0)); });
  // The end is decided while the start is still being carried out.
  for (int i = 0; i < 100'000 && system.run_active(); ++i) std::this_thread::yield();
  // run_active() has to answer while the start is still parked. This is an EXPECT on purpose:
  // returning here would skip the gate and the joins, and destroying a joinable thread ends the
  // program. The loop above is bounded, so a failure shows up as a failure and not as a hang.
  EXPECT_FALSE(system.run_active());
  services->open_gate();
  start.join();
  end.join();
  // The id arrives after the end was decided, yet it is given back, and the bar is cleared after
  // it was shown. No file done and 2 failed gives "2 of 2".
  EXPECT_EQ(lines(), (std::vector<std::string>{"take", "progress 0", "progress off", "release 1",
                                               "notify Quillmark | 2 of 2 files failed"}));
  EXPECT_FALSE(system.assertion_held());
}

// With a null System the queue state must reach the page like the other events, with no side
// effects to carry out first.
TEST(EventSink, EveryEventGoesOutWithoutASystem) {
  std::vector<std::string> names;
  auto sink = emit_core_event(nullptr, [&](std::string_view n, const json&) {
    names.emplace_back(n);
  });
  sink->emit(JobDoneEvent{json::object()});
  sink->emit(JobProgressEvent{"i1", Phase::encode, 0.5, std::nullopt});
  sink->emit(QueueStateEvent{queue_state(1, 0, 0)});
  sink->emit(ScanProgressEvent{3});
  EXPECT_EQ(names, (std::vector<std::string>{"job-done", "job-progress", "queue-state",
                                             "scan-progress"}));
}

}  // namespace
}  // namespace qm::app
