/*
 * Adds files and folders to a real core over a temporary directory and checks what the request
 * answers, lists and reports while it scans. Requests go through dispatch; some tests then reach
 * into the core's state, under its lock, to check the id index or plant job results. Events arrive
 * through two sinks: one records them, the other also holds the adding thread at its first
 * progress event so that other requests can run meanwhile. The folder walk and the progress
 * throttle are also called on their own.
 */
#include "service/items_add.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quillmark/core.h"
#include "service/core.h"
#include "fs/walk.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using json = nlohmann::json;
using test::TempDir;
using test::write_file;

// Keeps every event in the order emitted. The mutex covers writer and readers, so the core may
// emit from another thread than the test's.
class ScanCountSink : public EventSink {
 public:
  void emit(CoreEvent event) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  std::vector<std::uint32_t> scan_counts() {
    std::lock_guard lock(mu_);
    std::vector<std::uint32_t> out;
    for (const CoreEvent& e : events_)
      if (const auto* s = std::get_if<ScanProgressEvent>(&e)) out.push_back(s->found);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<CoreEvent> events_;
};

// core_ is declared last, so the fixture lets go of it before the temporary directory with its
// data and cache is destroyed.
class ItemsAdd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto core = core_new(CoreSetup{(dir_ / "data").string(), (dir_ / "cache").string(), {}, sink_, {}});
    ASSERT_TRUE(core.ok()) << core.error().message;
    core_ = std::move(core).value();
  }

  std::string path(const std::string& rel) const { return (dir_ / rel).string(); }

  // Turns names under the temporary directory into absolute paths, since the request refuses
  // relative ones. A failed request is recorded and gives a null json, because the ASSERT_ macros
  // cannot be used in a function that returns a value.
  json add(const std::vector<std::string>& rels) {
    json paths = json::array();
    for (const std::string& r : rels) paths.push_back(path(r));
    auto reply = dispatch(core_, "itemsAdd", json{{"paths", paths}});
    EXPECT_TRUE(reply.ok()) << reply.error().message;
    return reply.ok() ? *reply : json();
  }

  json list() { return *dispatch(core_, "itemsList", json::object()); }

  // "id relPath rootId" per item, or "id name" when the item has no relPath.
  static std::vector<std::string> summary(const json& items) {
    std::vector<std::string> out;
    for (const json& i : items) {
      std::string line = i["id"].get<std::string>() + " ";
      if (i.contains("relPath"))
        line += i["relPath"].get<std::string>() + " " + i["rootId"].get<std::string>();
      else
        line += i["name"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }

  TempDir dir_;
  std::shared_ptr<ScanCountSink> sink_ = std::make_shared<ScanCountSink>();
  SharedCore core_;
};

using Lines = std::vector<std::string>;

TEST_F(ItemsAdd, FolderOrderSkipsRootIdsAndRelPaths) {
  // F mixes files to list with entries the walk must pass over: a hidden file, an Icon\r file, a
  // __MACOSX folder and the inside of a package folder. zz.txt is listed, so an extension that is
  // no image's does not exclude a file.
  for (const char* f : {"F/a.jpg", "F/B.jpg", "F/zz.txt", "F/.hidden.jpg", "F/Icon\r",
                        "F/__MACOSX/x.jpg", "F/Lib.photoslibrary/y.jpg", "F/sub/b.jpg",
                        "F/sub/z/c.jpg", "F/t/d.jpg", "G/solo.png", "K/k.jpg"})
    write_file(dir_ / f, "data");
  std::filesystem::create_directories(dir_ / "H");
  ASSERT_EQ(symlink("a.jpg", path("F/link.jpg").c_str()), 0);

  const json first = add({"F"});
  // Capitals sort before small letters, and a folder's own files come before its subfolders:
  // F/zz.txt precedes F/sub/b.jpg, and F/sub is finished, down to F/sub/z/c.jpg, before F/t
  // starts.
  EXPECT_EQ(summary(first), (Lines{"i0 F/B.jpg r0", "i1 F/a.jpg r0", "i2 F/zz.txt r0",
                                   "i3 F/sub/b.jpg r0", "i4 F/sub/z/c.jpg r0",
                                   "i5 F/t/d.jpg r0"}));
  EXPECT_EQ(first[0]["path"], path("F/B.jpg"));

  // A listed file is left out; an empty folder takes no root id; a file given itself has none.
  const json second = add({"F/a.jpg", "G/solo.png", "H", "K"});
  EXPECT_EQ(summary(second), (Lines{"i6 solo.png", "i7 K/k.jpg r1"}));

  const json all = list();
  EXPECT_EQ(all["items"].size(), 8u);
  EXPECT_EQ(all["plans"].size(), 8u);
  EXPECT_EQ(all["plans"][7]["id"], "i7");
  EXPECT_EQ(all["results"], json::array());
  EXPECT_EQ(all["overrides"], json::array());
}

TEST_F(ItemsAdd, DuplicatesAndLetterCase) {
  write_file(dir_ / "p/b.jpg", "data");
  write_file(dir_ / "p/B.JPG", "data");
  // The same file twice in one call, and again through its folder.
  EXPECT_EQ(summary(add({"p/b.jpg", "p/b.jpg"})), (Lines{"i0 b.jpg"}));
  // Linux names are case-sensitive: B.JPG is another file.
  EXPECT_EQ(summary(add({"p"})), (Lines{"i1 p/B.JPG r0"}));
  EXPECT_EQ(add({"p/b.jpg", "p/./b.jpg"}), json::array());
}

TEST_F(ItemsAdd, RelativePathAddsNothing) {
  write_file(dir_ / "ok.jpg", "data");
  // The valid path comes first, so the empty list checked below shows that one bad path refuses
  // the whole call, good paths included.
  auto reply = dispatch(core_, "itemsAdd", json{{"paths", {path("ok.jpg"), "photos/a.jpg"}}});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), core_error(ErrorCode::invalid_args, "not an absolute path: photos/a.jpg"));
  auto empty = dispatch(core_, "itemsAdd", json{{"paths", {""}}});
  EXPECT_EQ(empty.error(), core_error(ErrorCode::invalid_args, "not an absolute path: "));
  EXPECT_EQ(list()["items"], json::array());
  EXPECT_EQ(add({}), json::array());
}

TEST_F(ItemsAdd, PackageFolderAddedItselfIsOneItem) {
  // Given by itself, the package is one unsupported item without a relPath, as a single file would
  // be, and its y.jpg is not listed. Met during a walk, such a folder is left out altogether.
  write_file(dir_ / "x/Lib.photoslibrary/y.jpg", "data");
  const json reply = add({"x/Lib.photoslibrary"});
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0]["name"], "Lib.photoslibrary");
  EXPECT_EQ(reply[0]["supported"], false);
  EXPECT_EQ(reply[0]["unsupportedReason"], "unknownFormat");
  EXPECT_FALSE(reply[0].contains("relPath"));
}

TEST_F(ItemsAdd, MissingPathIsAddedAsAFile) {
  const json reply = add({"nowhere/gone.jpg"});
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0]["supported"], false);
  EXPECT_EQ(reply[0]["unsupportedReason"], "readFailed");
  // No folder was walked, so not even a final progress event is sent.
  EXPECT_EQ(sink_->scan_counts(), std::vector<std::uint32_t>{});
}

TEST_F(ItemsAdd, NewItemsGoAboveFinishedOnes) {
  for (const char* f : {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg"}) write_file(dir_ / f, "data");
  add({"a.jpg", "b.jpg", "c.jpg"});
  {
    // Results are written straight into the state, so no job has to run. The block ends the lock
    // before the next request.
    std::lock_guard lock(core_->state->lock);
    auto& results = core_->state->state.results;
    results["i0"] = job_result_new("i0", JobState::failed, 4, "io");
    results["i1"] = job_result_new("i1", JobState::skipped, 4, "unsupported");
    results["i2"] = job_result_new("i2", JobState::done, 4, std::nullopt);
  }
  add({"d.jpg", "e.jpg"});
  const json items = list()["items"];
  std::vector<std::string> ids;
  for (const json& i : items) ids.push_back(i["id"]);
  // New items go in above the first skipped or done item, while the failed i0 keeps its place on
  // top. i1 thus moves from position 1 to 3, and the index must follow.
  EXPECT_EQ(ids, (Lines{"i0", "i3", "i4", "i1", "i2"}));
  const json results = list()["results"];
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[1]["id"], "i1");  // list order
  std::lock_guard lock(core_->state->lock);
  EXPECT_EQ(core_->state->state.item_index.at("i1"), 3u);
}

TEST_F(ItemsAdd, IdsNeverReusedAfterClearOrRemove) {
  write_file(dir_ / "d/a.jpg", "data");
  write_file(dir_ / "d/b.jpg", "data");
  add({"d"});
  EXPECT_EQ(*dispatch(core_, "itemsClear", json::object()), json(nullptr));
  EXPECT_EQ(list()["items"], json::array());
  // Clearing the list resets neither counter: the first add used i0, i1 and r0, so the same files
  // come back as i2 and i3 under r1.
  EXPECT_EQ(summary(add({"d"})), (Lines{"i2 d/a.jpg r1", "i3 d/b.jpg r1"}));

  EXPECT_EQ(*dispatch(core_, "itemsRemove", json{{"ids", {"i2", "i2", "i99"}}}), json(nullptr));
  EXPECT_EQ(*dispatch(core_, "itemsRemove", json{{"ids", json::array()}}), json(nullptr));
  const json rest = list();
  ASSERT_EQ(rest["items"].size(), 1u);
  EXPECT_EQ(rest["items"][0]["id"], "i3");
  EXPECT_EQ(rest["plans"].size(), 1u);
  EXPECT_EQ(summary(add({"d/a.jpg"})), (Lines{"i4 a.jpg"}));
}

TEST_F(ItemsAdd, ScanProgressFirstAtOnceAndFinal) {
  for (int n = 0; n < 40; ++n) write_file(dir_ / ("many/f" + std::to_string(n)), "data");
  sink_->clear();
  add({"many"});
  const auto counts = sink_->scan_counts();
  // How many events fall between the first and the last depends on how long the walk takes, so
  // only the two ends are fixed.
  ASSERT_GE(counts.size(), 2u);
  EXPECT_EQ(counts.front(), 1u);
  EXPECT_EQ(counts.back(), 40u);
}

// A walk ends at either cap: every file, or the files of no format's extension (a whole disk
// added by mistake is mostly those).
TEST_F(ItemsAdd, WalkEndsAtTheCapOrTheStopWithWhatItFound) {
  // Eight files, five of them with no format's extension: c.xyz, the three .py files and sub/g.
  // a.JPG counts as known despite its capitals.
  for (const char* name : {"a.JPG", "b.mp4", "c.xyz", "d.pdf"}) write_file(dir_ / "five" / name, "data");
  for (int n = 0; n < 3; ++n) write_file(dir_ / ("five/f" + std::to_string(n) + ".py"), "data");
  write_file(dir_ / "five/sub/g", "data");
  ASSERT_TRUE(add_allowed_root(*core_->roots, path("five")).ok());
  struct Case {
    const char* name;
    std::size_t max_files;
    std::size_t max_foreign;
    bool cancelled;
    std::size_t found;
    ScanEnd end;
    const char* note;  // of the last event; "" for none
  };
  // A cap may be met exactly and the walk is still complete: 8 files, 5 of them foreign, pass caps
  // of 8 and 5. With a foreign cap of 2, a.JPG, b.mp4, c.xyz, d.pdf and f0.py are kept, and f1.py,
  // the third foreign file, ends the walk at 5.
  const std::vector<Case> cases = {
      {"under the caps", 10, 10, false, 8, ScanEnd::complete, ""},
      {"at the caps", 8, 5, false, 8, ScanEnd::complete, ""},
      {"past the cap", 3, 10, false, 3, ScanEnd::limit, "scanLimit"},
      {"past the foreign cap", 10, 2, false, 5, ScanEnd::limit, "scanLimit"},
      {"stopped", 10, 10, true, 0, ScanEnd::stopped, "scanStopped"},
  };
  for (const Case& c : cases) {
    std::vector<ScanProgressEvent> events;
    ScanProgress progress([&](ScanProgressEvent e) { events.push_back(std::move(e)); });
    CancelToken token;
    if (c.cancelled) token.cancel();
    ScanEnd end = ScanEnd::complete;
    const auto files = collect_files(*core_->roots, {dir_ / "five"}, progress,
                                     ScanLimits{&token, c.max_files, c.max_foreign}, &end);
    EXPECT_EQ(files.size(), c.found) << c.name;
    EXPECT_EQ(end, c.end) << c.name;
    ASSERT_FALSE(events.empty()) << c.name;
    EXPECT_EQ(events.back().found, c.found) << c.name;
    EXPECT_EQ(events.back().note.value_or(""), c.note) << c.name;
    EXPECT_EQ(events.back().message.has_value(), *c.note != '\0') << c.name;
  }
}

TEST(KernelFileSystems, AreNotWalked) {
  EXPECT_TRUE(on_kernel_file_system("/proc"));
  EXPECT_TRUE(on_kernel_file_system("/proc/self"));
  // /proc is taken for granted on Linux, but /sys/kernel may be absent in a restricted
  // environment, so it is checked only where it exists.
  if (access("/sys/kernel", F_OK) == 0) {
    EXPECT_TRUE(on_kernel_file_system("/sys/kernel"));
  }
  TempDir dir;
  EXPECT_FALSE(on_kernel_file_system(dir.path().string()));
  EXPECT_FALSE(on_kernel_file_system((dir / "missing").string()));
}

// Holds the first "scan-progress" of an itemsAdd until the test lets it go, so the call is
// known to be inside its walk.
class HoldingSink : public EventSink {
 public:
  // Waiting on the condition variable gives up the mutex, so the test can call wait_held, release
  // and scans while the emitting thread is stuck here. Later events pass straight through, as only
  // the first finds scans_ at size 1.
  void emit(CoreEvent event) override {
    std::unique_lock lock(mu_);
    if (const auto* s = std::get_if<ScanProgressEvent>(&event)) {
      scans_.push_back(*s);
      if (scans_.size() == 1) {
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
      }
    }
  }
  void wait_held() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<ScanProgressEvent> scans() {
    std::lock_guard lock(mu_);
    return scans_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
  std::vector<ScanProgressEvent> scans_;
};

TEST(ItemsAddWhileScanning, OtherRequestsAreAnsweredAndStopEndsTheScan) {
  TempDir dir;
  for (int n = 0; n < 30; ++n) write_file(dir / ("tree/d" + std::to_string(n % 3) + "/f" + std::to_string(n)), "data");
  auto sink = std::make_shared<HoldingSink>();
  auto made = core_new(CoreSetup{(dir / "data").string(), (dir / "cache").string(), {}, sink, {}});
  ASSERT_TRUE(made.ok()) << made.error().message;
  SharedCore core = std::move(made).value();

  Expected<json> added = json();
  std::thread adding([&] { added = dispatch(core, "itemsAdd", json{{"paths", {(dir / "tree").string()}}}); });
  sink->wait_held();  // the walk has found its first file and waits in the event
  // These requests must be answered while the walk is held; if itemsAdd kept a lock they need, the
  // test would hang here.
  auto queue = dispatch(core, "queueState", json::object());
  ASSERT_TRUE(queue.ok());
  EXPECT_EQ((*queue)["running"], 0);
  auto listed = dispatch(core, "itemsList", json::object());
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE((*listed)["items"].empty());
  // The stop is sent before the sink lets go, so the walk cannot run to its end first.
  ASSERT_TRUE(dispatch(core, "stop", json::object()).ok());
  sink->release();
  adding.join();

  // Stopped while walking: nothing was probed, so nothing is added.
  ASSERT_TRUE(added.ok()) << added.error().message;
  EXPECT_TRUE(added->empty());
  const auto scans = sink->scans();
  ASSERT_GE(scans.size(), 2u);
  // Only the file found before the hold counts; the last event repeats that 1 with the note.
  EXPECT_EQ(scans.back().found, 1u);
  EXPECT_EQ(scans.back().note.value_or(""), "scanStopped");
  EXPECT_TRUE((*dispatch(core, "itemsList", json::object()))["items"].empty());
  // A later call walks the tree whole again.
  auto again = dispatch(core, "itemsAdd", json{{"paths", {(dir / "tree").string()}}});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), 30u);
}

TEST(ScanProgress, ThrottledToOnePer100ms) {
  using namespace std::chrono;
  // A clock the test moves by hand, captured by reference, so no real time has to pass. At 0 ms 1
  // is sent, at 99 ms nothing, at 100 ms 3, at 250 ms 4, while 5 at that same instant is held back
  // until finish.
  steady_clock::time_point t{seconds(100)};
  std::vector<std::uint32_t> sent;
  ScanProgress progress([&](ScanProgressEvent e) { sent.push_back(e.found); }, [&] { return t; });
  progress.entry_added(1);  // at once
  t += milliseconds(99);
  progress.entry_added(2);
  t += milliseconds(1);
  progress.entry_added(3);  // 100 ms after the first
  t += milliseconds(150);
  progress.entry_added(4);
  progress.entry_added(5);
  progress.finish(5);  // the final count, even though 5 was throttled
  EXPECT_EQ(sent, (std::vector<std::uint32_t>{1, 3, 4, 5}));

  std::vector<std::uint32_t> none;
  ScanProgress idle([&](ScanProgressEvent e) { none.push_back(e.found); }, [&] { return t; });
  // With no entries, finish(0) sends nothing, unlike a walk that was stopped before it found a
  // file.
  idle.finish(0);
  EXPECT_TRUE(none.empty());
}

TEST(ProbeThreads, Count) {
  EXPECT_EQ(probe_thread_count(0), 1u);
  EXPECT_EQ(probe_thread_count(1), 1u);
  EXPECT_LE(probe_thread_count(1000), 8u);
  EXPECT_GE(probe_thread_count(1000), 1u);
}

// Calls adding the same folder at once: every file is listed once, with its plan, and the
// index maps each id to its position.
TEST_F(ItemsAdd, OverlappingCallsListEachFileOnce) {
  for (int i = 0; i < 120; ++i) write_file(dir_ / "many" / ("f" + std::to_string(i) + ".txt"), "x");
  std::vector<std::thread> calls;
  // Four threads add to it. A total of 120 over four replies means the calls shared the files out
  // between them, in whatever split, without answering one twice.
  std::atomic<std::size_t> replied{0};
  for (int t = 0; t < 4; ++t)
    calls.emplace_back([&] {
      auto reply = dispatch(core_, "itemsAdd", json{{"paths", {path("many")}}});
      if (reply.ok()) replied += reply->size();
    });
  for (std::thread& t : calls) t.join();
  EXPECT_EQ(replied.load(), 120u);
  const json listed = list();
  ASSERT_EQ(listed["items"].size(), 120u);
  EXPECT_EQ(listed["plans"].size(), 120u);
  std::set<std::string> paths;
  for (const json& item : listed["items"]) paths.insert(item["path"].get<std::string>());
  EXPECT_EQ(paths.size(), 120u);
  std::lock_guard lock(core_->state->lock);
  const CoreState& state = core_->state->state;
  for (std::size_t i = 0; i < state.items.size(); ++i)
    EXPECT_EQ(state.item_index.at(state.items[i].id), i);
}

}  // namespace
}  // namespace qm
