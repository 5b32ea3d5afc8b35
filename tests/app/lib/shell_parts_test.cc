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
  // The payload is a JSON text in a string literal, its backslashes doubled.
  EXPECT_NE(s.find(R"(onEvent("scan-progress", JSON.parse('{"found":3,"name":"a\\u2028b</script>"}'));)"),
            std::string::npos)
      << s;
  EXPECT_TRUE(s.starts_with("window.__QUILLMARK_SHELL__ && window.__QUILLMARK_SHELL__.onEvent"));
  // Quotes and backslashes in a text stay inside the literal.
  std::string q = event_script("e", json{{"name", "it's \\ a \"b\""}});
  EXPECT_NE(q.find(R"(JSON.parse('{"name":"it\'s \\\\ a \\"b\\""}'));)"), std::string::npos) << q;
}

TEST(EventQueue, DeliversInEmitOrderAcrossThreads) {
  std::atomic<int> schedules{0};
  EventQueue q([&] { ++schedules; });
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  std::mutex order_mu;
  std::vector<std::string> emitted;  // the order emit calls completed their enqueue
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::lock_guard lk(order_mu);  // fixes a global emit order to compare with
        q.emit("e", json{{"t", t}, {"i", i}});
        emitted.push_back(event_script("e", json{{"t", t}, {"i", i}}));
      }
    });
  for (auto& th : threads) th.join();
  auto got = q.take();
  EXPECT_EQ(got, emitted);
  EXPECT_EQ(schedules.load(), 1);  // one flush for the whole batch
  q.emit("x", 1);
  EXPECT_EQ(schedules.load(), 2);  // a new batch after take()
  EXPECT_EQ(q.take().size(), 1u);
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

  // A pause that ends after the outbox is gone does nothing.
  push("rows 3", kBigDelivery);
  push("dropped", 5);
  outbox.reset();
  resumes.back()();
  EXPECT_EQ(sent.back(), "rows 3");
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
  auto scripts = events.take();
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_NE(scripts[0].find(kStoreSaveFailedEvent), std::string::npos) << scripts[0];
  EXPECT_NE(scripts[0].find("other.json"), std::string::npos) << scripts[0];
  EXPECT_NE(scripts[0].find("\"code\":\"io\""), std::string::npos) << scripts[0];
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
