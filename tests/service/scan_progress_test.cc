// "scan-progress" while an itemsAdd probes what it found.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quillmark/events.h"
#include "quillmark/core.h"
#include "support/fake_tool.h"
#include "support/temp_dir.h"
#include "tools/engine_locator.h"

namespace qm {
namespace {

using json = nlohmann::json;
using namespace std::string_literals;

// Keeps the scan events; the first one that counts probed files lets the held probe go.
class ReleasingSink : public EventSink {
 public:
  explicit ReleasingSink(std::filesystem::path release) : release_(std::move(release)) {}
  void emit(CoreEvent event) override {
    const auto* scan = std::get_if<ScanProgressEvent>(&event);
    if (!scan) return;
    std::lock_guard lock(mu_);
    scans_.push_back(*scan);
    if (scan->probed && !released_) {
      released_ = true;
      std::ofstream(release_) << "go\n";  // the fake ffprobe reads it and ends
    }
  }
  std::vector<ScanProgressEvent> scans() {
    std::lock_guard lock(mu_);
    return scans_;
  }

 private:
  std::filesystem::path release_;
  std::mutex mu_;
  bool released_ = false;
  std::vector<ScanProgressEvent> scans_;
};

// The probe of a clip waits until a "scan-progress" has said how far the probe is, so an
// itemsAdd that ends at all has sent one.
TEST(ScanProgressWhileProbing, CountsTheProbedFiles) {
  test::TempDir dir;
  const auto release = dir / "release";
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  std::filesystem::create_directories(dir / "tools");
  test::write_tool(dir / "tools", "ffprobe", "read line < '" + release.string() + "'\nexit 1");
  for (int n = 0; n < 3; ++n) test::write_file(dir / ("folder/a" + std::to_string(n) + ".txt"), "x");
  test::write_file(dir / "folder/clip.mp4", "\0\0\0\x14" "ftypisom\0\0\0\0isom"s);

  auto sink = std::make_shared<ReleasingSink>(release);
  EngineLocator tools{host_target_triple(), dir / "tools", std::nullopt, {}};
  auto made = core_new(CoreSetup{(dir / "data").string(), (dir / "cache").string(), std::move(tools),
                                 sink, {}});
  ASSERT_TRUE(made.ok()) << made.error().message;
  auto added = dispatch(*made, "itemsAdd", json{{"paths", {(dir / "folder").string()}}});
  ASSERT_TRUE(added.ok()) << added.error().message;
  EXPECT_EQ(added->size(), 4u);

  std::vector<std::uint32_t> probed;
  for (const ScanProgressEvent& e : sink->scans()) {
    if (!e.probed) continue;
    EXPECT_EQ(e.found, 4u);
    EXPECT_FALSE(e.note.has_value());
    probed.push_back(*e.probed);
  }
  ASSERT_FALSE(probed.empty());
  EXPECT_LE(probed.back(), 4u);
  EXPECT_TRUE(std::is_sorted(probed.begin(), probed.end()));
  EXPECT_EQ(event_payload(ScanProgressEvent{4, {}, {}, 2}), json::parse(R"({"found":4,"probed":2})"));
}

// Keeps the scan events; once one brings rows, notes the list as the core holds it then and lets
// the held probe go.
class LandingSink : public EventSink {
 public:
  explicit LandingSink(std::filesystem::path release) : release_(std::move(release)) {}
  void emit(CoreEvent event) override {
    const auto* scan = std::get_if<ScanProgressEvent>(&event);
    if (!scan) return;
    std::lock_guard lock(mu_);
    scans_.push_back(*scan);
    if (!scan->items.empty() && !released_) {
      released_ = true;
      auto listed = dispatch(core_, "itemsList", json(nullptr));
      if (listed.ok()) listed_then_ = (*listed)["items"];
      std::ofstream(release_) << "go\n";
    }
  }
  std::vector<ScanProgressEvent> scans() {
    std::lock_guard lock(mu_);
    return scans_;
  }
  SharedCore core_;
  std::filesystem::path release_;
  std::mutex mu_;
  bool released_ = false;
  json listed_then_;
  std::vector<ScanProgressEvent> scans_;
};

std::vector<std::string> ids_of(const json& items) {
  std::vector<std::string> out;
  for (const json& item : items) out.push_back(item["id"]);
  return out;
}

// Rows go into the list while a later file is still probed: the files before the held clip are
// listed and sent with their plans before the call ends; the rest follows as one more batch, and
// the reply, the batches and the list agree on the walk order.
TEST(ScanProgressWhileProbing, ListsTheProbedRowsInBatches) {
  test::TempDir dir;
  const auto release = dir / "release";
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  std::filesystem::create_directories(dir / "tools");
  test::write_tool(dir / "tools", "ffprobe", "read line < '" + release.string() + "'\nexit 1");
  for (const char* name : {"a0.txt", "a1.txt", "a2.txt", "d0.txt", "d1.txt"})
    test::write_file(dir / "folder" / name, "x");
  test::write_file(dir / "folder/c.mp4", "\0\0\0\x14" "ftypisom\0\0\0\0isom"s);

  auto sink = std::make_shared<LandingSink>(release);
  EngineLocator tools{host_target_triple(), dir / "tools", std::nullopt, {}};
  auto made = core_new(CoreSetup{(dir / "data").string(), (dir / "cache").string(), std::move(tools),
                                 sink, {}});
  ASSERT_TRUE(made.ok()) << made.error().message;
  sink->core_ = *made;
  auto added = dispatch(*made, "itemsAdd", json{{"paths", {(dir / "folder").string()}}});
  sink->core_ = nullptr;
  ASSERT_TRUE(added.ok()) << added.error().message;
  const std::vector<std::string> walk = ids_of(*added);
  ASSERT_EQ(walk.size(), 6u);
  EXPECT_EQ((*added)[3]["name"], "c.mp4");

  // The first batch holds the files before the clip, and the list held them then.
  std::vector<std::string> sent;
  std::size_t batches = 0;
  for (const ScanProgressEvent& e : sink->scans()) {
    if (e.items.empty()) continue;
    ++batches;
    ASSERT_TRUE(e.probed.has_value());
    ASSERT_EQ(e.plans.size(), e.items.size());
    for (std::size_t i = 0; i < e.items.size(); ++i) {
      EXPECT_EQ(e.plans[i]["id"], e.items[i]["id"]);
      sent.push_back(e.items[i]["id"]);
    }
    const json payload = event_payload(e);
    EXPECT_EQ(payload["items"].size(), e.items.size());
    EXPECT_TRUE(payload["results"].is_array());
  }
  EXPECT_GE(batches, 2u);
  EXPECT_EQ(sent, walk);
  const std::vector<std::string> then = ids_of(sink->listed_then_);
  ASSERT_FALSE(then.empty());
  EXPECT_LE(then.size(), 3u);
  EXPECT_TRUE(std::equal(then.begin(), then.end(), walk.begin()));

  auto listed = dispatch(*made, "itemsList", json(nullptr));
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(ids_of((*listed)["items"]), walk);
  EXPECT_EQ((*listed)["plans"].size(), walk.size());
}

// Keeps every scan event.
class KeepingSink : public EventSink {
 public:
  void emit(CoreEvent event) override {
    std::lock_guard lock(mu_);
    if (const auto* scan = std::get_if<ScanProgressEvent>(&event)) scans_.push_back(*scan);
  }
  std::mutex mu_;
  std::vector<ScanProgressEvent> scans_;
};

// An add of more rows than one event takes sends them all, in walk order, in pieces of at most
// 100, however fast its probe was.
TEST(ScanProgressWhileProbing, SendsABigAddsRowsInPieces) {
  test::TempDir dir;
  for (int n = 0; n < 600; ++n) test::write_file(dir / "many" / ("f" + std::to_string(1000 + n) + ".txt"), "x");
  auto sink = std::make_shared<KeepingSink>();
  auto made = core_new(CoreSetup{(dir / "data").string(), (dir / "cache").string(), {}, sink, {}});
  ASSERT_TRUE(made.ok()) << made.error().message;
  auto added = dispatch(*made, "itemsAdd", json{{"paths", {(dir / "many").string()}}});
  ASSERT_TRUE(added.ok()) << added.error().message;
  ASSERT_EQ(added->size(), 600u);
  std::vector<std::string> sent;
  std::lock_guard lock(sink->mu_);
  for (const ScanProgressEvent& e : sink->scans_) {
    EXPECT_LE(e.items.size(), 100u);
    EXPECT_EQ(e.plans.size(), e.items.size());
    for (const json& item : e.items) sent.push_back(item["id"]);
  }
  EXPECT_EQ(sent, ids_of(*added));
}

}  // namespace
}  // namespace qm
