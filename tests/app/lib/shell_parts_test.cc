#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <latch>
#include <thread>

#include "commands/commands.h"
#include "lib/bridge_protocol.h"
#include "lib/config.h"
#include "lib/event_queue.h"
#include "lib/kv_store.h"
#include "lib/page_outbox.h"
#include "lib/signal_pipe.h"
#include "lib/window_state.h"
#include "support/temp_dir.h"

namespace qm::app {
namespace {

using nlohmann::json;

TEST(BridgeProtocol, RequestsAndReplies) {
  auto r = parse_bridge_request(R"({"cmd":"items_add","args":{"args":{"paths":["/a"]}}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->cmd, "items_add");
  EXPECT_EQ(r->args, (json{{"args", {{"paths", {"/a"}}}}}));
  EXPECT_EQ(parse_bridge_request(R"({"cmd":"dev_flags"})")->args, json::object());
  // Arguments of 64 levels are read; deeper ones are refused before a value is built.
  const auto request = [](int depth) {
    return R"({"cmd":"recipe_set","args":)" + std::string(depth, '[') + std::string(depth, ']') +
           "}";
  };
  EXPECT_TRUE(parse_bridge_request(request(64)).ok());
  for (int depth : {65, 100000}) {
    auto deep = parse_bridge_request(request(depth));
    ASSERT_FALSE(deep.ok()) << depth;
    EXPECT_EQ(deep.error().code, ErrorCode::invalid_args);
  }
  for (const char* bad : {"", "[]", "{\"cmd\":1}", "{\"args\":{}}", "{\"cmd\":\"x\""})
    EXPECT_FALSE(parse_bridge_request(bad).ok()) << bad;
  auto twice = parse_bridge_request(R"({"cmd":"itemsAdd","args":{"paths":["/a"],"paths":["/b"]}})");
  EXPECT_EQ(twice.error(), (CoreError{ErrorCode::invalid_args, "duplicate field `paths`"}));
  EXPECT_EQ(parse_bridge_request(std::string("{\"cmd\":\"x\"}\0{}", 14)).error().code,
            ErrorCode::invalid_args);
  EXPECT_EQ(parse_bridge_request("[]").error().code, ErrorCode::ipc);

  EXPECT_EQ(ok_reply("null"), R"({"ok":null})");
  EXPECT_EQ(json::parse(ok_reply(R"({"a":[1,2]})")), (json{{"ok", {{"a", {1, 2}}}}}));
  EXPECT_EQ(json::parse(err_reply({ErrorCode::io, "m"})),
            (json{{"err", {{"code", "io"}, {"message", "m"}}}}));
  EXPECT_EQ(json::parse(err_reply(ipc_error("command x not found"))),
            (json{{"err", {{"code", "ipc"}, {"message", "command x not found"}}}}));
}

TEST(BridgeProtocol, EventScriptIsPlainAsciiScript) {
  std::string s = event_script("scan-progress", json{{"found", 3}, {"name", "a\u2028b</script>"}});
  EXPECT_EQ(s.find("\xe2\x80\xa8"), std::string::npos);  // U+2028 escaped
  // The events are a JSON text in a string literal, its backslashes doubled.
  EXPECT_EQ(s, R"(window.__QUILLMARK_SHELL__ && window.__QUILLMARK_SHELL__.deliver && )"
               R"(window.__QUILLMARK_SHELL__.deliver(JSON.parse('[["scan-progress",)"
               R"({"found":3,"name":"a\\u2028b</script>"}]]'));)");
  // Quotes and backslashes in a name or a text stay inside the literal.
  EXPECT_EQ(event_entry("it's", json{{"name", "it's \\ a \"b\""}}),
            R"(["it\'s",{"name":"it\'s \\\\ a \\"b\\""}])");
}

// Deliveries go in order; each big one holds the rest for one pause, a reply included.
TEST(PageOutbox, PausesAfterEachBigDeliveryAndKeepsTheOrder) {
  std::vector<std::function<void()>> resumes;
  std::vector<int> paused_for;
  auto outbox = std::make_shared<PageOutbox>([&](int ms, std::function<void()> resume) {
    paused_for.push_back(ms);
    resumes.push_back(std::move(resume));
  });
  std::vector<std::string> sent;
  const auto push = [&](std::string name, std::size_t size) {
    outbox->push([&sent, name] { sent.push_back(name); }, size);
  };
  push("small", 10);
  push("rows 1", kBigDelivery);
  push("rows 2", kBigDelivery + 1);
  push("reply", 20);
  EXPECT_EQ(sent, (std::vector<std::string>{"small", "rows 1"}));
  EXPECT_EQ(outbox->waiting(), 2u);
  ASSERT_EQ(resumes.size(), 1u);
  resumes[0]();
  EXPECT_EQ(sent, (std::vector<std::string>{"small", "rows 1", "rows 2"}));
  ASSERT_EQ(resumes.size(), 2u);
  push("event", 30);  // still held by the second pause
  EXPECT_EQ(sent.size(), 3u);
  resumes[1]();
  EXPECT_EQ(sent, (std::vector<std::string>{"small", "rows 1", "rows 2", "reply", "event"}));
  EXPECT_EQ(outbox->waiting(), 0u);
  EXPECT_EQ(paused_for, (std::vector<int>{kDeliveryPauseMs, kDeliveryPauseMs}));
  push("after", 5);  // no pause left: at once
  EXPECT_EQ(sent.back(), "after");

  // Once a pause ends with nothing big sent, the outbox says it is ready, and not before.
  int ready = 0;
  outbox->on_ready([&] { ++ready; });
  push("rows 4", kBigDelivery);
  EXPECT_TRUE(outbox->paused());
  push("held", 5);
  push("rows 5", kBigDelivery);
  resumes.back()();  // sends "held" and "rows 5": paused again
  EXPECT_EQ(sent.back(), "rows 5");
  EXPECT_EQ(ready, 0);
  resumes.back()();
  EXPECT_FALSE(outbox->paused());
  EXPECT_EQ(ready, 1);

  // A pause that ends after the outbox is gone does nothing.
  push("rows 3", kBigDelivery);
  push("dropped", 5);
  outbox.reset();
  resumes.back()();
  EXPECT_EQ(sent.back(), "rows 3");
}

// What an outbox sent, in order, and the page's reports of its awaited deliveries, one each.
struct Deliveries {
  explicit Deliveries(std::shared_ptr<PageOutbox>& box) : outbox(box) {}

  std::shared_ptr<PageOutbox>& outbox;
  std::vector<std::string> sent;
  std::vector<std::function<void()>> reports;

  void push(std::string name, std::size_t size) {
    outbox->push([this, name] { sent.push_back(name); }, size);
  }
  void push_awaited(std::string name, std::size_t size) {
    outbox->push_awaited([this, name](std::function<void()> ran) {
      sent.push_back(name);
      reports.push_back(std::move(ran));
    }, size);
  }
};

// A delivery the page reports having run holds everything after it, a reply included, until
// the report; a big one pauses after it as well.
TEST(PageOutbox, HoldsTheRestUntilThePageHasRunAnAwaitedDelivery) {
  std::vector<std::function<void()>> resumes;  // the pauses after big deliveries
  std::vector<int> waits;                      // the waits for a report, left to run out
  auto outbox = std::make_shared<PageOutbox>([&](int ms, std::function<void()> resume) {
    if (ms == kReportWaitMs) {
      waits.push_back(ms);
      return;
    }
    resumes.push_back(std::move(resume));
  });
  int ready = 0;
  outbox->on_ready([&] { ++ready; });
  Deliveries out(outbox);
  auto& sent = out.sent;
  auto& reports = out.reports;
  out.push_awaited("events 1", 100);
  out.push("reply 1", 10);
  out.push_awaited("events 2", 100);
  EXPECT_EQ(sent, (std::vector<std::string>{"events 1"}));
  EXPECT_TRUE(outbox->paused());
  EXPECT_EQ(outbox->waiting(), 2u);
  reports[0]();  // the reply, then the next script, held in turn
  EXPECT_EQ(sent, (std::vector<std::string>{"events 1", "reply 1", "events 2"}));
  EXPECT_EQ(ready, 0);
  reports[0]();  // a second report of the same script changes nothing
  EXPECT_TRUE(outbox->paused());
  reports[1]();
  EXPECT_FALSE(outbox->paused());
  EXPECT_EQ(ready, 1);

  // A big one: the report, then a pause, then the rest.
  out.push_awaited("rows", kBigDelivery);
  out.push("after rows", 10);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_TRUE(resumes.empty());
  reports[2]();
  ASSERT_EQ(resumes.size(), 1u);
  EXPECT_EQ(sent.back(), "rows");
  resumes[0]();
  EXPECT_EQ(sent.back(), "after rows");
  EXPECT_EQ(ready, 2);

  // Reported at once (no page to run it), it holds nothing, and the outbox does not call itself
  // ready from inside a push.
  outbox->push_awaited([&sent](std::function<void()> ran) {
    sent.push_back("no page");
    ran();
  }, 100);
  out.push("next", 10);
  EXPECT_EQ(sent, (std::vector<std::string>{"events 1", "reply 1", "events 2", "rows", "after rows",
                                            "no page", "next"}));
  EXPECT_FALSE(outbox->paused());
  EXPECT_EQ(ready, 2);

  // A report that comes after the outbox is gone does nothing.
  out.push_awaited("last", 100);
  out.push("dropped", 10);
  outbox.reset();
  reports.back()();
  EXPECT_EQ(sent.back(), "last");
  // One wait for each delivery the page had yet to report when it went, none for "no page".
  EXPECT_EQ(waits.size(), 4u);
}

// A report that does not come within kReportWaitMs is taken as come: the deliveries it held go,
// in order, and the late report changes nothing (nothing sent twice, no second pause). Each
// wait counts for its own delivery only.
TEST(PageOutbox, GoesOnWhenAReportDoesNotComeInTime) {
  struct Timer {
    int ms;
    std::function<void()> fire;
  };
  std::vector<Timer> timers;
  auto outbox = std::make_shared<PageOutbox>([&](int ms, std::function<void()> fire) {
    timers.push_back({ms, std::move(fire)});
  });
  int ready = 0;
  outbox->on_ready([&] { ++ready; });
  Deliveries out(outbox);
  auto& sent = out.sent;
  auto& reports = out.reports;
  using Sent = std::vector<std::string>;

  out.push_awaited("events 1", 100);
  out.push("reply 1", 10);
  out.push_awaited("events 2", 100);
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(timers[0].ms, kReportWaitMs);
  EXPECT_EQ(sent, (Sent{"events 1"}));
  timers[0].fire();  // no report for "events 1": the rest goes as if it had come
  EXPECT_EQ(sent, (Sent{"events 1", "reply 1", "events 2"}));
  EXPECT_TRUE(outbox->paused());  // now held by "events 2"
  reports[0]();                   // the late report: nothing more goes
  EXPECT_EQ(sent.size(), 3u);
  EXPECT_TRUE(outbox->paused());
  ASSERT_EQ(timers.size(), 2u);
  timers[0].fire();  // the spent wait again: nothing either
  EXPECT_TRUE(outbox->paused());
  out.push("reply 2", 10);
  EXPECT_EQ(sent.size(), 3u);
  reports[1]();  // reported in time
  EXPECT_EQ(sent.back(), "reply 2");
  EXPECT_FALSE(outbox->paused());
  EXPECT_EQ(ready, 1);
  timers[1].fire();  // its wait, run out after the report, does nothing
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(sent.size(), 4u);

  // A big one unreported: the wait ends it, then the pause after a big delivery, once.
  out.push_awaited("rows", kBigDelivery);
  out.push("after rows", 10);
  ASSERT_EQ(timers.size(), 3u);
  timers[2].fire();
  ASSERT_EQ(timers.size(), 4u);
  EXPECT_EQ(timers[3].ms, kDeliveryPauseMs);
  EXPECT_EQ(sent.back(), "rows");
  reports[2]();  // late, during the pause: no second pause, nothing sent
  EXPECT_EQ(timers.size(), 4u);
  EXPECT_EQ(sent.back(), "rows");
  timers[3].fire();
  EXPECT_EQ(sent.back(), "after rows");
  EXPECT_FALSE(outbox->paused());

  // A wait that runs out after the outbox is gone does nothing.
  out.push_awaited("last", 100);
  out.push("dropped", 10);
  outbox.reset();
  timers.back().fire();
  EXPECT_EQ(sent.back(), "last");
}

TEST(KvStores, LoadSetSaveReload) {
  test::TempDir dir;
  KvStores stores(dir.str());
  ASSERT_TRUE(stores.load("settings.json", 250).ok());
  EXPECT_FALSE(stores.get("settings.json", "settings")->has_value());
  EXPECT_EQ(*stores.set("settings.json", "settings", json{{"backupDays", 30}}), 250);
  ASSERT_TRUE(stores.save("settings.json").ok());

  KvStores again(dir.str());
  // An absolute path inside the data folder names the same file.
  ASSERT_TRUE(again.load(dir.str() + "/settings.json", 100).ok());
  EXPECT_EQ(**again.get("settings.json", "settings"), (json{{"backupDays", 30}}));
  EXPECT_TRUE(std::filesystem::exists(dir / "settings.json"));
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename(), "settings.json");  // no temporary left behind

  EXPECT_EQ(again.get("other.json", "k").error().code, ErrorCode::not_found);
  for (const std::string& bad : std::vector<std::string>{"../x.json", "/etc/passwd",
                                                         "sub/x.json", "", "..",
                                                         dir.str() + "/../x.json"})
    EXPECT_EQ(again.load(bad, 0).error().code, bad.empty() ? ErrorCode::invalid_args : ErrorCode::access_denied)
        << bad;
}

TEST(KvStores, MalformedFileIsEmptyAndSaveFailureIsIo) {
  test::TempDir dir;
  test::write_file(dir / "s.json", "{not json");
  KvStores stores(dir.str());
  ASSERT_TRUE(stores.load("s.json", 0).ok());
  EXPECT_FALSE(stores.get("s.json", "a")->has_value());
  // A folder where the file should go makes the write fail.
  std::filesystem::create_directory(dir / "d.json");
  std::filesystem::create_directory(dir / "d.json" / "x");
  ASSERT_TRUE(stores.load("d.json", 0).ok());
  ASSERT_TRUE(stores.set("d.json", "a", 1).ok());
  EXPECT_EQ(stores.save("d.json").error().code, ErrorCode::io);
}

TEST(KvStores, AFailedAutosaveReachesThePage) {
  test::TempDir dir;
  KvStores stores(dir.str());
  std::atomic<int> schedules{0};
  EventQueue events([&] { schedules++; });
  ASSERT_TRUE(stores.load("settings.json", 100).ok());
  ASSERT_TRUE(stores.set("settings.json", "settings", json{{"notify", "on"}}).ok());
  autosave_store(stores, "settings.json", events);
  EXPECT_TRUE(events.take().empty());  // written: nothing to tell
  EXPECT_TRUE(std::filesystem::exists(dir / "settings.json"));

  // A folder where the file should go makes the write fail.
  std::filesystem::create_directories(dir / "other.json" / "x");
  ASSERT_TRUE(stores.load("other.json", 100).ok());
  ASSERT_TRUE(stores.set("other.json", "settings", json{{"notify", "off"}}).ok());
  autosave_store(stores, "other.json", events);
  auto sent = events.take();
  ASSERT_EQ(sent.size(), 1u);
  const std::string& script = sent[0].script;
  EXPECT_NE(script.find(kStoreSaveFailedEvent), std::string::npos) << script;
  EXPECT_NE(script.find("other.json"), std::string::npos) << script;
  EXPECT_NE(script.find("\"code\":\"io\""), std::string::npos) << script;
}

TEST(WindowStateFile, RoundTripKeepsOtherLabels) {
  test::TempDir dir;
  std::string file = (dir / "window-state.json").string();
  EXPECT_FALSE(load_window_state(file, "main"));
  test::write_file(file, R"({"other":{"keep":true}})");
  WindowState s{900, 600, 10, 20, 5, 6, true, true, false, false};
  ASSERT_TRUE(save_window_state(file, "main", s));
  auto back = load_window_state(file, "main");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 900);
  EXPECT_EQ(back->y, 20);
  EXPECT_EQ(back->prev_y, 6);
  EXPECT_TRUE(back->maximized);
  EXPECT_FALSE(back->decorated);
  auto all = json::parse(test::read_file(file));
  EXPECT_EQ(all["other"], (json{{"keep", true}}));
  EXPECT_EQ(all["main"].size(), 10u);
  test::write_file(file, R"({"main":{"width":"wide"}})");
  EXPECT_FALSE(load_window_state(file, "main"));
}

TEST(Config, OriginChecks) {
  EXPECT_TRUE(is_app_uri("quillmark://localhost/index.html"));
  EXPECT_TRUE(is_app_uri("quillmark://localhost"));
  EXPECT_TRUE(is_app_uri("QUILLMARK://localhost/assets/x.js?v=1"));
  for (const char* other : {"quillmark://localhost.evil.com/index.html",
                            "quillmark://localhost:8080/", "quillmark://other/index.html",
                            "https://localhost/", "about:blank", "qm://localhost/thumb/i1", ""})
    EXPECT_FALSE(is_app_uri(other)) << other;
  EXPECT_TRUE(is_external_link("https://example.com"));
  EXPECT_TRUE(is_external_link("MAILTO:a@b"));
  EXPECT_FALSE(is_external_link("file:///etc/passwd"));
  EXPECT_FALSE(is_external_link("javascript:alert(1)"));
  // Six directives, the page's scripts only from its own origin.
  std::string_view csp = kContentSecurityPolicy;
  EXPECT_EQ(std::count(csp.begin(), csp.end(), ';'), 5);
  EXPECT_NE(csp.find("script-src 'self';"), std::string_view::npos);
}

TEST(SignalPipe, CloseOnExecNonBlockingAndOneExitRequest) {
  int fds[2];
  ASSERT_TRUE(make_termination_pipe(fds));
  for (int fd : fds) {
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  }
  // A full pipe makes the writer give up rather than block.
  char b = 1;
  int written = 0;
  while (write(fds[1], &b, 1) == 1) ++written;
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_TRUE(wait_for_termination_byte(fds[0]));
  close(fds[1]);
  while (written-- > 1) ASSERT_TRUE(wait_for_termination_byte(fds[0]));
  EXPECT_FALSE(wait_for_termination_byte(fds[0]));  // end of file
  close(fds[0]);

  std::promise<void> asked;
  std::atomic<int> calls{0};
  ASSERT_TRUE(install_termination_signals([&] {
    if (calls++ == 0) asked.set_value();
  }));
  raise(SIGHUP);
  raise(SIGINT);  // later signals only fill the pipe
  asked.get_future().wait();
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace qm::app
