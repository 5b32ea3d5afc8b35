#include "open/open_queue.h"

#include <gtest/gtest.h>

namespace qm::app {
namespace {

using nlohmann::json;

class FakeTarget final : public OpenTarget {
 public:
  bool main_window_exists() override { return window; }
  void emit_open_paths(const json& paths) override { log.push_back("emit " + paths.dump()); }
  void raise_main_window() override { log.push_back("raise"); }

  bool window = true;
  std::vector<std::string> log;
};

using Paths = std::vector<std::string>;

TEST(OpenQueue, QueuedBeforeTheFirstTakeThenEventsAfter) {
  OpenQueue q;
  FakeTarget target;
  handle_open_request(q, target, {"/a/one.png", "/b/two.jpg"});
  handle_open_request(q, target, {"/a/one.png"});  // duplicates kept
  handle_open_request(q, target, {});              // nothing happens
  EXPECT_TRUE(target.log.empty());
  EXPECT_EQ(take_pending_open(q), (Paths{"/a/one.png", "/b/two.jpg", "/a/one.png"}));
  EXPECT_TRUE(q.ready());

  handle_open_request(q, target, {"/c/three.pdf"});
  EXPECT_EQ(target.log, (Paths{R"(emit ["/c/three.pdf"])", "raise"}));
  // A second take answers only what arrived since the first: here nothing.
  EXPECT_EQ(take_pending_open(q), Paths{});

  // Without window "main" the paths wait for the next take.
  target.window = false;
  target.log.clear();
  handle_open_request(q, target, {"/d/four.mov"});
  EXPECT_TRUE(target.log.empty());
  EXPECT_EQ(take_pending_open(q), (Paths{"/d/four.mov"}));
}

}  // namespace
}  // namespace qm::app
