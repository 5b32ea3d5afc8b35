// The harness's order of answers while an itemsAdd is held inside its probe: a fake ffprobe
// waits on a named pipe the test opens only after looking at the answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/harness_process.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// A folder with a fake ffprobe that writes its process id to `probing` when it starts and then
// reads the named pipe `release`, so it stays until the test writes to it or it is killed.
struct HeldProbe {
  test::TempDir dir;
  fs::path tools = dir / "tools";
  fs::path probing = dir / "probing";
  fs::path release = dir / "release";
  fs::path clip = dir / "in/clip.mp4";
  fs::path out = dir / "out.txt";  // the harness's output

  HeldProbe() {
    fs::create_directories(tools);
    EXPECT_EQ(::mkfifo(release.c_str(), 0600), 0);
    test::write_file(tools / "ffprobe", "#!/bin/sh\necho $$ > '" + probing.string() +
                                            "'\nread line < '" + release.string() +
                                            "'\nexit 1\n");
    fs::permissions(tools / "ffprobe", fs::perms::owner_all);
  }

  // Waits (bounded) for the fake to start.
  bool wait_probing() const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      if (!test::read_file(probing).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  pid_t fake_pid() const { return static_cast<pid_t>(std::stol(test::read_file(probing))); }

  // Sends an itemsAdd of a clip whose probe the fake holds; answers whether the probe started.
  bool add_held_clip(test::Harness& h) const {
    test::write_file(clip, "not a video at all");
    h.send({{"op", "itemsAdd"}, {"args", {{"paths", {clip.string()}}}}});
    return wait_probing();
  }

  // Lets a waiting fake go on; nothing to do once it was killed (no reader on the pipe).
  void let_go() const {
    const int fd = ::open(release.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    (void)!::write(fd, "\n", 1);
    ::close(fd);
  }
};

std::vector<json> output_lines(const fs::path& out) {
  std::vector<json> lines;
  std::istringstream text(test::read_file(out));
  for (std::string line; std::getline(text, line);) lines.push_back(json::parse(line));
  return lines;
}

// Positions of the replies to `op`, in output order.
std::vector<size_t> replies_to(const std::vector<json>& lines, const std::string& op) {
  std::vector<size_t> at;
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].value("op", json()) == op) at.push_back(i);
  return at;
}

TEST(HarnessOrder, RequestsBesideAHeldItemsAddAreAnsweredAndTheListWaitsForIt) {
  HeldProbe held;
  const fs::path& clip = held.clip;
  const fs::path& out = held.out;
  test::Harness h(held.dir / "data", out, {{"QUILLMARK_ENGINES_DIR", held.tools.string()}});
  ASSERT_TRUE(held.add_held_clip(h));
  h.send({{"op", "recipeGet"}});
  h.send({{"op", "lightLimitSet"}, {"args", {{"limit", 2}}}});
  h.send({{"op", "backupsInfo"}});
  h.send({{"op", "itemsList"}});
  h.send({{"op", "queueState"}});
  for (const char* op : {"recipeGet", "lightLimitSet", "backupsInfo", "queueState"})
    EXPECT_TRUE(test::wait_for_reply(out, op)) << op;
  // The probe is still held: neither the itemsAdd nor the list that follows it has answered.
  const auto held_lines = output_lines(out);
  EXPECT_TRUE(replies_to(held_lines, "itemsAdd").empty());
  EXPECT_TRUE(replies_to(held_lines, "itemsList").empty());
  held.let_go();
  EXPECT_EQ(h.finish(), 0);

  const auto lines = output_lines(out);
  const auto added = replies_to(lines, "itemsAdd");
  const auto listed = replies_to(lines, "itemsList");
  ASSERT_EQ(added.size(), 1u);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_LT(added[0], listed[0]);
  ASSERT_EQ(lines[added[0]]["ok"].size(), 1u) << lines[added[0]].dump();
  const json& items = lines[listed[0]]["ok"]["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["path"], clip.string());
  EXPECT_EQ(lines[replies_to(lines, "lightLimitSet")[0]]["ok"], json({{"limit", 2}}));
}

// A long reply (an itemsAdd of many files) goes into the harness's output pipe while its reader
// looks away: through a pipe of 64 KiB the writer waits for the reader at every 64 KiB, and every
// answer behind the reply (a queueState's) waits with it.
TEST(HarnessOrder, ALongReplyDoesNotWaitForTheReader) {
  test::TempDir dir;
  constexpr int kFiles = 1500;  // ~300 bytes of reply each
  for (int i = 0; i < kFiles; ++i)
    test::write_file(dir / "in" / ("note" + std::to_string(i) + ".txt"), "x");
  const fs::path out = dir / "out.fifo";
  ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);
  const int reader = ::open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  test::Harness h(dir / "data", out);
  h.send({{"op", "itemsAdd"}, {"args", {{"paths", {(dir / "in").string()}}}}});
  h.send({{"op", "queueState"}});
  // Nothing is read until the pipe holds more than four times 64 KiB (bounded wait).
  int held = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (held <= (256 << 10) && std::chrono::steady_clock::now() < end) {
    ASSERT_EQ(::ioctl(reader, FIONREAD, &held), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GT(held, 256 << 10);
  std::string text;
  std::thread drain([&] {
    char buf[1 << 16];
    ::fcntl(reader, F_SETFL, 0);
    for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  });
  EXPECT_EQ(h.finish(), 0);
  drain.join();
  ::close(reader);
  std::vector<json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  const auto added = replies_to(lines, "itemsAdd");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(lines[added[0]]["ok"].size(), size_t{kFiles});
  EXPECT_EQ(replies_to(lines, "queueState").size(), 1u);
}

// stop and itemsClear kill the ffprobe an itemsAdd is waiting on: the add ends at once with
// nothing added and says it was stopped; the fake never had its pipe written.
TEST(HarnessOrder, StopAndClearKillTheProbeOfAnItemsAdd) {
  for (const char* op : {"stop", "itemsClear"}) {
    SCOPED_TRACE(op);
    HeldProbe held;
    const fs::path& out = held.out;
    test::Harness h(held.dir / "data", out, {{"QUILLMARK_ENGINES_DIR", held.tools.string()}});
    ASSERT_TRUE(held.add_held_clip(h));
    const pid_t fake = held.fake_pid();
    h.send({{"op", op}, {"args", json::object()}});
    const bool added = test::wait_for_reply(out, "itemsAdd");
    held.let_go();  // a fake still waiting would hold the harness
    h.send({{"op", "itemsList"}});
    EXPECT_EQ(h.finish(), 0);
    ASSERT_TRUE(added);
    EXPECT_NE(::kill(fake, 0), 0);  // killed and reaped by the stop, not let go

    const auto lines = output_lines(out);
    EXPECT_EQ(lines[replies_to(lines, "itemsAdd").at(0)]["ok"], json::array());
    EXPECT_EQ(lines[replies_to(lines, "itemsList").at(0)]["ok"]["items"], json::array());
    std::string note;
    for (const json& line : lines)
      if (line.value("event", "") == "scan-progress") note = line["payload"].value("note", "");
    EXPECT_EQ(note, "scanStopped");
  }
}

// A stop read while the start before it still waits for an itemsAdd reaches that start's jobs.
TEST(HarnessOrder, StopAfterAWaitingStartCancelsItsJobs) {
  HeldProbe held;
  const fs::path clip = held.dir / "in/clip.mp4";
  const fs::path photo = held.dir / "in/photo.jpg";
  test::write_file(clip, "not a video at all");
  test::write_file(photo, test::tiny_jpeg(4000));
  const fs::path out = held.dir / "out.txt";
  // The fake engines take ten minutes unless stopped.
  test::Harness h(held.dir / "data", out,
                  {{"QUILLMARK_ENGINES_DIR", held.tools.string()},
                   {"QUILLMARK_FAKE_DELAY_MS", "600000"}});
  // The photo first: its probe is under way or done once the clip's holds.
  h.send({{"op", "itemsAdd"}, {"args", {{"paths", {photo.string(), clip.string()}}}}});
  ASSERT_TRUE(held.wait_probing());
  h.send({{"op", "start"}, {"args", json::object()}});
  h.send({{"op", "stop"}, {"args", json::object()}});
  EXPECT_TRUE(test::wait_for_reply(out, "stop"));
  held.let_go();
  h.send({{"op", "@waitIdle"}});
  h.send({{"op", "itemsList"}});
  EXPECT_EQ(h.finish(), 0);

  const auto lines = output_lines(out);
  const auto listed = replies_to(lines, "itemsList");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(lines[replies_to(lines, "@waitIdle")[0]]["ok"], true);
  const json& list = lines[listed[0]]["ok"];
  std::string photo_id;
  for (const json& item : list["items"])
    if (item["path"] == photo.string()) photo_id = item["id"];
  ASSERT_FALSE(photo_id.empty()) << list.dump();
  bool photo_seen = false;
  for (const json& r : list["results"]) {
    if (r["id"] != photo_id) continue;
    EXPECT_EQ(r["state"], "cancelled") << r.dump();
    photo_seen = true;
  }
  EXPECT_TRUE(photo_seen) << list.dump();
  EXPECT_EQ(test::read_file(photo), test::tiny_jpeg(4000));
}

}  // namespace
}  // namespace qm
