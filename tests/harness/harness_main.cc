// quillmark-harness [--data DIR] [--cache DIR]
//
// Builds a Core over the data folder (--data, else QUILLMARK_DATA_DIR) and its cache folder
// (--cache, else DATA/cache), then reads one request per stdin line:
//   {"op": "<operation>", "args": ...}   -> {"op": ..., "ok": <reply>}
//                                          or {"op": ..., "error": {"code": ..., "message": ...}}
//   {"op": "@waitIdle"}                  -> {"op": "@waitIdle", "ok": true|false} (at most 60 s)
// itemsAdd runs beside the reading of requests: "queueState" and "stop" are answered while it
// works, every other request after it.
// Every core event is written as {"event": "<name>", "payload": ...} when it is emitted. At end
// of input it runs the exit sequence and exits 0.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "jobs/job_queue.h"
#include "quillmark/core.h"
#include "quillmark/engines.h"
#include "quillmark/events.h"
#include "service/core.h"
#include "base/json_depth.h"
#include "base/json_text.h"
#include "tools/engine_locator.h"

// fontconfig (the SVG path's fonts) and x265 (each HEIC encoder) keep a few blocks where the
// leak checker cannot see them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libx265.so\n"; }

namespace qm::harness {
namespace {

using json = nlohmann::json;

// One output line at a time, from any thread, flushed at once.
class LineWriter {
 public:
  void write(const json& line) {
    std::string text = dump_json(line);
    text += '\n';
    std::lock_guard lock(mu_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mu_;
};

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

// The request of one line; none (its error line written) when the line is not one.
std::optional<json> read_request(LineWriter& out, const std::string& line) {
  // The request object adds one level around the arguments.
  if (!json_text_depth_within(line, kMaxJsonDepth + 1)) {
    out.write(error_line(nullptr, nested_too_deep_error()));
    return std::nullopt;
  }
  json request = json::parse(line, nullptr, false);
  if (request.is_discarded() || !request.is_object() || !request.contains("op") ||
      !request["op"].is_string()) {
    out.write(error_line(nullptr, core_error(ErrorCode::invalid_args,
                                             "a request is an object with a string \"op\"")));
    return std::nullopt;
  }
  return request;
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
  auto reply = dispatch(shared, name, std::move(args));
  if (reply.ok()) {
    out.write(json{{"op", op}, {"ok", std::move(reply).value()}});
  } else {
    out.write(error_line(op, reply.error()));
  }
}

int run(int argc, char** argv) {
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

  // itemsAdd runs on a thread of its own, as the shell runs every request on its blocking pool.
  // Meanwhile "queueState" and "stop" are answered at once (their replies may come before the
  // itemsAdd reply) and every other request waits for it, so a script's later requests still
  // see the items it added.
  std::thread adding;
  const auto wait_adding = [&] {
    if (adding.joinable()) adding.join();
  };
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto request = read_request(out, line);
    if (!request) continue;
    const std::string name = (*request)["op"].get<std::string>();
    if (name != "queueState" && name != "stop") wait_adding();
    if (name == "itemsAdd") {
      adding = std::thread([&core, &out, r = std::move(*request)]() mutable {
        handle(*core, core, out, std::move(r));
      });
    } else {
      handle(*core, core, out, std::move(*request));
    }
  }
  wait_adding();
  core_exit_work(*core);
  return 0;
}

}  // namespace
}  // namespace qm::harness

int main(int argc, char** argv) { return qm::harness::run(argc, argv); }
