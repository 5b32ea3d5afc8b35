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

}  // namespace
}  // namespace qm
