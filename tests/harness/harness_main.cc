// quillmark-harness [--data DIR] [--cache DIR]
//
// Builds a Core over the data folder (--data, else QUILLMARK_DATA_DIR) and its cache folder
// (--cache, else DATA/cache), then reads one request per stdin line:
//   {"op": "<operation>", "args": ...}   -> {"op": ..., "ok": <reply>}
//                                          or {"op": ..., "error": {"code": ..., "message": ...}}
//   {"op": "@waitIdle"}                  -> {"op": "@waitIdle", "ok": true|false} (at most 60 s)
//   {"op": "@waitReplies"}               -> no line; the next request is read only once every
//                                          request before it has been answered
// Requests are answered in the order they come, with two exceptions that keep the reading of
// requests free while a long itemsAdd walks and probes: "queueState" and "stop" are answered the
// moment they are read (a stop acts again at its place in the order; an "itemsClear" stops the
// running itemsAdd scans when read and clears at its place), and an itemsAdd runs on a
// thread of its own, so that the requests after it that do not look at the file list
// (recipeGet, lightLimitSet, housekeeping, backupsInfo, backupsClear) are answered while it
// works. Every other request, and the next itemsAdd, waits for its reply, so a script's later
// requests still see the items it added. An output pipe is widened (up to 4 MiB), so that a long
// reply does not hold the answers behind it to its reader's pace.
// Every core event is written as {"event": "<name>", "payload": ...} when it is emitted. At end
// of input it runs the exit sequence and exits 0.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "jobs/job_queue.h"
#include "quillmark/core.h"
#include "quillmark/engines.h"
#include "quillmark/events.h"
#include "quillmark/memory.h"
#include "service/core.h"
#include "base/json_depth.h"
#include "base/json_text.h"
#include "tools/engine_locator.h"

namespace qm::harness {
namespace {

using json = nlohmann::json;

// One output line at a time, from any thread, flushed at once.
class LineWriter {
 public:
  void write(const json& line) { write_text(dump_json(line)); }

  void write_text(std::string text) {
    text += '\n';
    std::lock_guard lock(mu_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mu_;
};

// The output pipe widened to the largest size the system allows, up to 4 MiB. A reply of a few
// megabytes (the records of an itemsAdd of a whole disk) goes through a pipe of 64 KiB one wake-up
// of the reader at a time, and every answer behind it waits as long (queueState's too).
void widen_output_pipe() {
  struct stat st;
  if (::fstat(STDOUT_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  for (int size = 4 << 20; size > (64 << 10); size /= 2)
    if (::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, size) >= 0) return;
}

// Shares the writer, so that a job thread still running at exit never writes to a dead one.
class LineSink : public EventSink {
 public:
  explicit LineSink(std::shared_ptr<LineWriter> out) : out_(std::move(out)) {}
  void emit(CoreEvent event) override {
    out_->write(json{{"event", event_name(event)}, {"payload", event_payload(event)}});
  }

 private:
  std::shared_ptr<LineWriter> out_;
};

json error_line(const json& op, const CoreError& e) {
  return json{{"op", op}, {"error", {{"code", e.code}, {"message", e.message}}}};
}

// The request of one line, or the error line that answers a line that is not one.
struct ReadLine {
  std::optional<json> request;
  json error;
};

ReadLine read_request(const std::string& line) {
  // The request object adds one level around the arguments.
  if (!json_text_depth_within(line, kMaxJsonDepth + 1))
    return ReadLine{std::nullopt, error_line(nullptr, nested_too_deep_error())};
  json request = json::parse(line, nullptr, false);
  if (request.is_discarded() || !request.is_object() || !request.contains("op") ||
      !request["op"].is_string()) {
    return ReadLine{std::nullopt,
                    error_line(nullptr, core_error(ErrorCode::invalid_args,
                                                   "a request is an object with a string \"op\""))};
  }
  return ReadLine{std::move(request), json()};
}

void handle(Core& core, const SharedCore& shared, LineWriter& out, json request) {
  const json op = request["op"];
  const std::string& name = op.get_ref<const std::string&>();
  if (name == "@waitIdle") {
    bool idle = wait_until_idle(*core.queue, std::chrono::seconds(600));
    out.write(json{{"op", op}, {"ok", idle}});
    return;
  }
  json args = request.contains("args") ? request["args"] : json();
  auto reply = dispatch_text(shared, name, std::move(args));
  if (reply.ok()) {
    // {"ok":…,"op":…}, as the line's object dumps, around the reply's text.
    std::string line = "{\"ok\":";
    line += *reply;
    line += ",\"op\":";
    line += dump_json(op);
    line += '}';
    out.write_text(std::move(line));
  } else {
    out.write(error_line(op, reply.error()));
  }
}

// Requests that neither read nor change the file list: they need not wait for an itemsAdd.
bool beside_items_add(std::string_view name) {
  return name == "recipeGet" || name == "lightLimitSet" || name == "housekeeping" ||
         name == "backupsInfo" || name == "backupsClear";
}

// The ordered requests, answered one at a time on a thread of its own, so that reading the next
// line never waits. Each itemsAdd runs on a thread of its own once the one before it replied;
// the requests after it wait for its reply unless they are `beside_items_add`.
class OrderedLane {
 public:
  OrderedLane(SharedCore core, LineWriter& out)
      : core_(std::move(core)), out_(out), thread_([this] { serve(); }) {}
  OrderedLane(const OrderedLane&) = delete;
  OrderedLane& operator=(const OrderedLane&) = delete;
  ~OrderedLane() { finish(); }

  // Answers the request at its place in the order.
  void push(json request) { add(Pending{Pending::answer, std::move(request)}); }
  // Runs the request at its place in the order without writing its reply.
  void push_quiet(json request) { add(Pending{Pending::act, std::move(request)}); }
  // Writes the line at its place in the order.
  void push_line(json line) { add(Pending{Pending::write, std::move(line)}); }

  // Whether a request read earlier is still to be answered.
  bool busy() {
    std::lock_guard lock(mu_);
    return busy_locked();
  }

  // Returns once every request pushed so far has been answered.
  void wait_answered() {
    std::unique_lock lock(mu_);
    answered_.wait(lock, [&] { return !busy_locked(); });
  }

  // Answers everything pushed, then returns.
  void finish() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    for (std::thread& t : adds_) t.join();
    adds_.clear();
  }

 private:
  struct Pending {
    enum What : uint8_t { answer, act, write } what = answer;
    json request;  // the line itself for `write`
  };

  bool busy_locked() const {
    return !pending_.empty() || serving_ ||
           (last_add_.valid() &&
            last_add_.wait_for(std::chrono::seconds(0)) != std::future_status::ready);
  }

  void add(Pending p) {
    {
      std::lock_guard lock(mu_);
      pending_.push_back(std::move(p));
    }
    wake_.notify_one();
  }

  void serve() {
    while (true) {
      Pending next;
      std::shared_future<void> last_add;
      {
        std::unique_lock lock(mu_);
        serving_ = false;
        answered_.notify_all();
        wake_.wait(lock, [&] { return closing_ || !pending_.empty(); });
        if (pending_.empty()) return;
        next = std::move(pending_.front());
        pending_.pop_front();
        serving_ = true;
        last_add = last_add_;
      }
      if (next.what == Pending::write) {
        out_.write(next.request);
        continue;
      }
      const std::string name = next.request["op"].get<std::string>();
      if (name == "itemsAdd") {
        std::promise<void> replied;
        {
          std::lock_guard lock(mu_);
          last_add_ = replied.get_future().share();
        }
        adds_.emplace_back([this, last_add, r = std::move(next.request),
                            replied = std::move(replied)]() mutable {
          if (last_add.valid()) last_add.wait();
          handle(*core_, core_, out_, std::move(r));
          {
            std::lock_guard lock(mu_);
            replied.set_value();
          }
          answered_.notify_all();
        });
        continue;
      }
      if (!beside_items_add(name) && last_add.valid()) last_add.wait();
      if (next.what == Pending::answer) {
        handle(*core_, core_, out_, std::move(next.request));
      } else {
        const json args = next.request.contains("args") ? next.request["args"] : json();
        (void)dispatch(core_, name, args);
      }
    }
  }

  SharedCore core_;
  LineWriter& out_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable answered_;  // a request was answered
  std::deque<Pending> pending_;
  bool serving_ = false;
  bool closing_ = false;
  std::shared_future<void> last_add_;  // the reply of the latest itemsAdd
  std::vector<std::thread> adds_;      // the lane thread's, until finish
  std::thread thread_;                 // last: starts once the members above exist
};

int run(int argc, char** argv) {
  set_allocator_policy();  // the application's, so that measured peaks and times are its own
  std::string data;
  std::string cache;
  // --fake-engines: the stand-ins under the real names instead of the engines of this build.
  bool fake_engines = false;
  if (const char* env = std::getenv("QUILLMARK_DATA_DIR")) data = env;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if ((arg == "--data" || arg == "--cache") && i + 1 < argc) {
      (arg == "--data" ? data : cache) = argv[++i];
    } else if (arg == "--fake-engines") {
      fake_engines = true;
    } else {
      std::fprintf(stderr, "quillmark-harness: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (data.empty()) {
    std::fprintf(stderr, "quillmark-harness: give --data DIR or set QUILLMARK_DATA_DIR\n");
    return 2;
  }
  if (cache.empty()) cache = data + "/cache";

  widen_output_pipe();
  auto writer = std::make_shared<LineWriter>();
  LineWriter& out = *writer;
  auto sink = std::make_shared<LineSink>(writer);
  auto made = core_new(CoreSetup{data, cache, engine_locator_new(), sink,
                                 fake_engines
                                     ? make_fake_engines()
                                     : make_engines(std::filesystem::path(cache) / "scratch")});
  if (!made.ok()) {
    std::fprintf(stderr, "quillmark-harness: %s: %s\n", std::string(error_code_name(made.error().code)).c_str(),
                 made.error().message.c_str());
    return 1;
  }
  SharedCore core = std::move(made).value();

  OrderedLane lane(core, out);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto [request, error] = read_request(line);
    if (!request) {
      lane.push_line(std::move(error));
      continue;
    }
    const std::string& name = (*request)["op"].get_ref<const std::string&>();
    if (name == "@waitReplies") {
      lane.wait_answered();
    } else if (name == "queueState") {
      handle(*core, core, out, std::move(*request));
    } else if (name == "stop") {
      // At once, and again at its place in the order, so that it also reaches the jobs of a
      // start read before it and still waiting for an itemsAdd.
      const bool behind = lane.busy();
      json again = *request;
      handle(*core, core, out, std::move(*request));
      if (behind) lane.push_quiet(std::move(again));
    } else {
      // As in the app, where commands run side by side: a clear ends the scans under way.
      if (name == "itemsClear") core->scans.cancel_all();
      lane.push(std::move(*request));
    }
  }
  lane.finish();
  core_exit_work(*core);
  return 0;
}

}  // namespace
}  // namespace qm::harness

int main(int argc, char** argv) { return qm::harness::run(argc, argv); }
