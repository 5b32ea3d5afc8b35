/*
 * Drives runs through dispatch as a client would, with scripted engines in place of real ones and
 * a sink that records events. EngineCore owns the folders, the sink and the core; call() turns
 * each reply or error into JSON. Most tests start a run, wait until the queue is idle and then
 * compare stored results, events and files. The wait matters, because engines run on workers and
 * their results arrive after start has returned.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

#include "support/runs_fixture.h"
#include "quillmark/core.h"
#include "service/core.h"
#include "service/runs.h"
#include "base/time_format.h"
#include "service/worker_count.h"

namespace qm {
namespace {

using json = nlohmann::json;
using test::RecordingSink;
using test::ScriptedEngine;
using test::eventually;

// The smallest file the probe takes for a 48×32 JPEG: SOI, JFIF, SOF0, padding, EOI.
std::string tiny_jpeg(std::size_t padding = 20'000) {
  std::string b = "\xff\xd8\xff\xe0";
  b += std::string("\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 16);
  b += std::string("\xff\xc0\x00\x0b\x08\x00\x20\x00\x30\x01\x01\x11\x00", 13);
  // The header and end bytes add 35, so the default file has 20,035 bytes, the originalSize
  // expected in the stop test.
  b += std::string(padding, '\0');
  b += "\xff\xd9";
  return b;
}

struct EngineCore {
  // Declared first so that it is destroyed last, after the core that works in these folders.
  test::TempDir dir;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  SharedCore core;

  explicit EngineCore(SharedEngine image) { launch(std::move(image)); }

  // A later launch over the same folders.
  void relaunch(SharedEngine image) {
    // Running work has to end before the core is dropped, because the next core opens the same
    // data and cache folders.
    EXPECT_TRUE(core_exit_work(*core));
    core.reset();
    launch(std::move(image));
  }

  void launch(SharedEngine image) {
    CoreEngines engines;
    // A null engine is allowed and stands for a build without one;
    // MissingEngineSkipsWithUnsupported relies on it.
    engines.image = std::move(image);
    auto made = core_new(CoreSetup{(dir / "data").string(), (dir / "cache").string(),
                                   EngineLocator{}, sink, engines});
    EXPECT_TRUE(made.ok());
    core = std::move(made).value();
  }
  ~EngineCore() {
    if (core) {
      EXPECT_TRUE(core_exit_work(*core));
    }
  }

  json call(const std::string& op, json args = json::object()) {
    auto r = dispatch(core, op, std::move(args));
    // Errors take the shape {"error":{"code","message"}}, so a test can compare a refusal like any
    // other reply.
    if (!r.ok()) return json{{"error", {{"code", r.error().code}, {"message", r.error().message}}}};
    return std::move(r).value();
  }

  // Adds n JPEG files f0.jpg.. (items i0..), returns nothing.
  void add_jpegs(int n) {
    json paths = json::array();
    for (int i = 0; i < n; ++i) {
      const fs::path p = dir / ("f" + std::to_string(i) + ".jpg");
      test::write_file(p, tiny_jpeg());
      paths.push_back(p.string());
    }
    json added = call("itemsAdd", {{"paths", paths}});
    ASSERT_TRUE(added.is_array()) << added.dump();
    ASSERT_EQ(added.size(), static_cast<std::size_t>(n));
  }

  json result_of(const std::string& id) {
    json list = call("itemsList");
    for (const json& r : list["results"]) {
      if (r["id"] == id) return r;
    }
    // Becomes a JSON null, which a test can compare with nullptr to say that an item has no
    // result.
    return nullptr;
  }
};

TEST(BatchId, DateTimeAndSuffix) {
  // These milliseconds are 2025-01-31 09:05:00.999 UTC; the id drops the fraction and does not
  // round up to the next second.
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'738'314'300'999));
  EXPECT_EQ(make_batch_id(t, "0a9f"), "20250131-090500-0a9f");
}

TEST(Runs, StopCancelsQueuedJobsInOrderThenTheRunningOneEndsThroughItsWorker) {
  // Both flags are declared before the core, so they outlive the workers that still read them
  // during its shutdown.
  std::atomic<bool> entered{false};
  std::atomic<bool> stop_returned{false};
  auto engine = std::make_shared<ScriptedEngine>("image", [&](const JobContext& ctx) {
    // The job notices the cancel but also waits for stop_returned, so its own job-done cannot slip
    // in among the events that stop sends.
    entered = true;
    while (!ctx.cancel.is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    while (!stop_returned) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return EngineCancelled{};
  });
  EngineCore f(engine);
  f.add_jpegs(4);
  // With one light job at a time, i0 holds the only slot and i1 to i3 are sure to be still queued
  // at the stop.
  EXPECT_EQ(f.call("lightLimitSet", json::parse(R"({"limit":1})")), json({{"limit", 1}}));
  json started = f.call("start", {{"ids", nullptr}});
  EXPECT_EQ(started["total"], 4);
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  // Counted once the engine is inside i0, so the events of the start are left out of the order
  // checked below.
  const std::size_t before = f.sink->names().size();

  json stopped = f.call("stop");
  stop_returned = true;
  EXPECT_EQ(stopped["cancelled"], 3);
  EXPECT_EQ(stopped["queued"], 0);
  ASSERT_TRUE(wait_until_idle(*f.core->queue, std::chrono::seconds(300)));

  auto names = f.sink->names();
  auto payloads = f.sink->payloads();
  std::vector<std::string> after;
  for (std::size_t i = before; i < names.size(); ++i) {
    after.push_back(names[i] == "job-done" ? "done:" + payloads[i]["id"].get<std::string>()
                                           : names[i]);
  }
  // Stop itself reports the queued jobs in list order and then the queue; i0 follows from its
  // worker with a queue-state of its own.
  EXPECT_EQ(after, (std::vector<std::string>{"done:i1", "done:i2", "done:i3", "queue-state",
                                             "done:i0", "queue-state"}));
  for (const char* id : {"i0", "i1", "i2", "i3"}) {
    json r = f.result_of(id);
    EXPECT_EQ(r["state"], "cancelled") << id;
    EXPECT_EQ(r["reason"], "cancelled") << id;
  }
  // i1 never ran, so its duration is 0 and the original is kept.
  EXPECT_EQ(payloads[before], json::parse(R"({"id":"i1","state":"cancelled","kept":"original",
      "originalSize":20035,"reason":"cancelled","durationMs":0})"));
  // Three cancelled in the queue plus the running one.
  EXPECT_EQ(f.call("queueState")["cancelled"], 4);
}

TEST(Runs, StartTakesEachItemOnceAndOnlyWhenItNeedsWork) {
  std::atomic<int> calls{0};
  auto engine = std::make_shared<ScriptedEngine>("image", [&](const JobContext&) {
    ++calls;
    return EngineSkipped{"alreadyMinimal", std::nullopt};
  });
  EngineCore f(engine);
  f.add_jpegs(2);
  test::write_file(f.dir / "clip.mp4", "not a real clip");
  f.call("itemsAdd", {{"paths", {(f.dir / "clip.mp4").string()}}});  // i2, planned as a skip

  // One unknown id refuses the whole start. i0 is not run either, as the count of one engine call
  // further down confirms.
  EXPECT_EQ(f.call("start", {{"ids", {"i0", "i99"}}})["error"],
            json::parse(R"({"code":"not_found","message":"no item i99"})"));
  // The repeated i0 counts once, and i2 joins the total without reaching the engine, so the total
  // is 2 for one call.
  json s = f.call("start", {{"ids", {"i0", "i0", "i2"}}});
  EXPECT_EQ(s["total"], 2);
  ASSERT_TRUE(wait_until_idle(*f.core->queue, std::chrono::seconds(300)));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(f.result_of("i0")["reason"], "alreadyMinimal");
  json skip = f.result_of("i2");
  EXPECT_EQ(skip["state"], "skipped");
  EXPECT_EQ(skip["reason"], "unsupported");

  // Done and skipped items are passed over by start: only i1 runs.
  const std::size_t before = f.sink->names().size();
  s = f.call("start");
  ASSERT_TRUE(wait_until_idle(*f.core->queue, std::chrono::seconds(300)));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(s["total"], 1);  // a new run
  // Nothing left to start: one queue-state and unchanged counters.
  const std::size_t mid = f.sink->names().size();
  EXPECT_GT(mid, before);
  json again = f.call("start");
  EXPECT_EQ(f.sink->names().size(), mid + 1);
  EXPECT_EQ(f.sink->names().back(), "queue-state");
  EXPECT_EQ(again["total"], 1);
  EXPECT_EQ(again["done"], 1);

  // redo runs a done item again.
  EXPECT_EQ(f.call("redo", {{"ids", {"i0", "i77"}}})["error"]["code"], "not_found");
  f.call("redo", {{"ids", {"i0"}}});
  ASSERT_TRUE(wait_until_idle(*f.core->queue, std::chrono::seconds(300)));
  EXPECT_EQ(calls, 3);
}

TEST(Runs, MissingEngineSkipsWithUnsupported) {
  EngineCore f(nullptr);
  f.add_jpegs(1);
  json s = f.call("start");
  // No wait is needed: the skip is already counted in the reply to start.
  EXPECT_EQ(s["skipped"], 1);
  json r = f.result_of("i0");
  EXPECT_EQ(r["reason"], "unsupported");
  EXPECT_EQ(r["message"], "no `image` engine in this build");
  auto done = f.sink->of("job-done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0], r);
}

TEST(Runs, ReplaceModeThroughDispatch) {
  auto engine = std::make_shared<ScriptedEngine>(
      "image", [](const JobContext& ctx) { return test::write_half(ctx); });
  EngineCore f(engine);
  f.add_jpegs(1);
  // Read before the start, because the run overwrites this very path.
  const std::string original = test::read_file(f.dir / "f0.jpg");
  f.call("start");
  ASSERT_TRUE(wait_until_idle(*f.core->queue, std::chrono::seconds(300)));
  json r = f.result_of("i0");
  ASSERT_EQ(r["state"], "done") << r.dump();
  EXPECT_EQ(r["kept"], "output");
  EXPECT_EQ(r["outputPath"], (f.dir / "f0.jpg").string());
  const std::string backup_id = r["backupId"];
  const std::string batch = backup_id.substr(0, backup_id.find('/'));
  // Eight date digits, six time digits, a four-character suffix and two dashes make 20.
  EXPECT_EQ(batch.size(), 20u);
  EXPECT_EQ(backup_id, batch + "/1");
  EXPECT_EQ(test::read_file(f.dir / "data" / "backups" / batch / "1" / "f0.jpg"), original);
  EXPECT_EQ(test::read_file(f.dir / "f0.jpg"), original.substr(0, original.size() / 2));
}

TEST(Runs, ALaterLaunchReconnectsPlacedOutputsToTheirBackups) {
  auto engine = std::make_shared<ScriptedEngine>("image", [](const JobContext& ctx) {
    auto done = std::get<EngineDone>(test::write_half(ctx));
    // The score is there to be found again after the relaunch; write_half supplies the rest of the
    // result.
    done.score = Score{ScoreMetric::ssimulacra2, 90.0};
    return EngineOutcome(done);
  });
  EngineCore f(engine);
  f.add_jpegs(2);
  const std::uint64_t original_size = fs::file_size(f.dir / "f0.jpg");
  f.call("start");
  ASSERT_TRUE(wait_until_idle(*f.core->queue, std::chrono::seconds(300)));
  const std::string backup_id = f.result_of("i0")["backupId"];
  // Adding text makes the file differ from the output the backup entry recorded, so f1.jpg must
  // come back without a result.
  test::write_file(f.dir / "f1.jpg", test::read_file(f.dir / "f1.jpg") + "changed");

  // The new core starts over the same data folder, so what it knows of the earlier run comes from
  // the backups there.
  f.relaunch(engine);
  json added = f.call("itemsAdd", {{"paths", {(f.dir / "f0.jpg").string(),
                                               (f.dir / "f1.jpg").string()}}});
  ASSERT_TRUE(added.is_array()) << added.dump();
  json r = f.result_of("i0");
  EXPECT_EQ(r["state"], "done");
  EXPECT_EQ(r["kept"], "output");
  EXPECT_EQ(r["outputPath"], (f.dir / "f0.jpg").string());
  EXPECT_EQ(r["backupId"], backup_id);
  // The file on disk is now half as long, so this size can only come from the backup record.
  EXPECT_EQ(r["originalSize"], original_size);
  EXPECT_EQ(r["outputSize"], original_size / 2);
  EXPECT_EQ(r["score"], json::parse(R"({"metric":"ssimulacra2","value":90.0})"));
  EXPECT_EQ(f.result_of("i1"), nullptr);  // changed since: no reconnection
}

TEST(Runs, LightLimitBounds) {
  EngineCore f(nullptr);
  EXPECT_EQ(f.call("lightLimitSet", json::parse(R"({"limit":0})"))["error"],
            json({{"code", "invalid_args"}, {"message", "light limit 0 is outside 1\u201364"}}));
  EXPECT_EQ(f.call("lightLimitSet", json::parse(R"({"limit":65})"))["error"]["message"],
            "light limit 65 is outside 1\u201364");
  EXPECT_EQ(f.call("lightLimitSet", json::parse(R"({"limit":64})")), json({{"limit", 64}}));
  // Leaving out the limit returns to the default, which is the worker count.
  EXPECT_EQ(f.call("lightLimitSet", json::object()), json({{"limit", worker_count()}}));
}

TEST(Runs, OverridesMergeValidateAndReplan) {
  EngineCore f(nullptr);
  f.add_jpegs(2);
  json plans = f.call("overrideSet", {{"ids", {"i0"}}, {"patch", {{"output", {{"mode", "beside"}}}}}});
  ASSERT_TRUE(plans.is_array()) << plans.dump();
  // Just the plans of the ids in the call come back, although the list holds two items.
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0]["outputPath"], (f.dir / "f0-quill.jpg").string());

  EXPECT_EQ(f.call("overrideSet", {{"ids", {"i0"}}, {"patch", 5}})["error"],
            json::parse(R"({"code":"invalid_args",
                            "message":"an override patch must be an object or null"})"));
  // With no ids there is nothing to change, and the bad patch that was refused above passes
  // without an error.
  EXPECT_EQ(f.call("overrideSet", {{"ids", json::array()}, {"patch", 5}}), json::array());
  // Folder mode without a folder is refused when it is set, since the merged recipe would not
  // validate.
  json bad = f.call("overrideSet", {{"ids", {"i1"}}, {"patch", {{"output", {{"mode", "folder"}}}}}});
  EXPECT_EQ(bad["error"]["code"], "invalid_recipe");
  EXPECT_EQ(f.call("overrideSet", {{"ids", {"i9"}}, {"patch", nullptr}})["error"]["message"],
            "no item i9");

  // Deleting the last key removes the override: the item plans with the list recipe again.
  plans = f.call("overrideSet", {{"ids", {"i0"}}, {"patch", {{"output", nullptr}}}});
  EXPECT_EQ(plans[0]["outputPath"], (f.dir / "f0.jpg").string());
  EXPECT_EQ(f.call("itemsList")["overrides"], json::array());
  // The reply follows the order of the ids asked for, not the order of the list.
  EXPECT_EQ(f.call("plans", {{"ids", {"i1", "i0"}}})[0]["id"], "i1");
  EXPECT_EQ(f.call("plans", {{"ids", {"i5"}}})["error"]["code"], "not_found");
}

}  // namespace
}  // namespace qm
