// A whole replace-mode run and its restore through the harness, with the fake engines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace qm {
namespace {

using json = nlohmann::json;

// Looks in QM_BUILD_DIR; when that is unset, the path is relative to the working directory.
std::string harness_bin() {
  const char* build = std::getenv("QM_BUILD_DIR");
  return std::string(build ? build : ".") + "/quillmark-harness";
}

// A JPEG header with padding: big enough that the fake engine's half-size output is kept.
std::string jpeg_bytes(std::size_t padding) {
  std::string b = "\xff\xd8\xff\xe0";
  // The explicit lengths here and below keep the embedded zero bytes, at which a plain literal
  // would be cut short.
  b += std::string("\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 16);
  b += std::string("\xff\xc0\x00\x0b\x08\x00\x20\x00\x30\x01\x01\x11\x00", 13);
  // The remainder stays within 0 to 250, so the padding never holds 0xff, the byte that starts a
  // JPEG marker.
  for (std::size_t i = 0; i < padding; ++i) b += static_cast<char>(i % 251);
  b += "\xff\xd9";
  return b;
}

// Replies only, in request order (event lines dropped).
std::vector<json> run_script(const test::TempDir& dir, const std::vector<json>& requests) {
  std::string script;
  for (const json& r : requests) script += r.dump() + "\n";
  test::write_file(dir / "script.txt", script);
  const std::string cmd = "QUILLMARK_FAKE_DELAY_MS=0 '" + harness_bin() + "' --fake-engines --data '" +
                          (dir / "data").string() + "' < '" + (dir / "script.txt").string() +
                          "' > '" + (dir / "out.txt").string() + "'";
  // The call returns once the shell has ended, so out.txt is complete before it is read. EXPECT is
  // used because ASSERT cannot return from a non-void function.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::vector<json> replies;
  std::istringstream out(test::read_file(dir / "out.txt"));
  for (std::string line; std::getline(out, line);) {
    json j = json::parse(line);
    // With events dropped, replies[i] answers requests[i], which the caller's indexing relies on.
    if (!j.contains("event")) replies.push_back(std::move(j));
  }
  return replies;
}

TEST(RestoreHarness, ReplaceRunThenRestoreBringsTheOriginalBack) {
  test::TempDir dir;
  const auto photo = dir / "in/photo.jpg";
  const std::string original = jpeg_bytes(20000);
  test::write_file(photo, original);

  auto replies = run_script(dir, {
      {{"op", "itemsAdd"}, {"args", {{"paths", {photo.string()}}}}},
      {{"op", "start"}, {"args", json::object()}},
      {{"op", "@waitIdle"}},
      {{"op", "itemsList"}},
      {{"op", "backupsInfo"}},
      {{"op", "restore"}, {"args", {{"ids", {"i0"}}}}},
      {{"op", "restore"}, {"args", {{"ids", {"i0"}}}}},
  });
  ASSERT_EQ(replies.size(), 7u);
  EXPECT_EQ(replies[2]["ok"], true);
  const json& result = replies[3]["ok"]["results"][0];
  // Unless the output replaced the original, the byte comparison at the end would prove nothing.
  ASSERT_EQ(result["kept"], "output") << replies[3].dump();
  EXPECT_TRUE(result.contains("backupId"));
  EXPECT_EQ(replies[4]["ok"]["batches"], 1);

  const json& restored = replies[5]["ok"][0];
  // A successful restore leaves the item "skipped"; the reason tells it from other skips.
  EXPECT_EQ(restored["state"], "skipped") << replies[5].dump();
  EXPECT_EQ(restored["reason"], "restored");
  // The first restore used up the backup, so repeating the same id finds none.
  EXPECT_EQ(replies[6]["ok"][0]["reason"], "no_backup");
  // Read after both restores, so this also shows that the refused second one left the file intact.
  EXPECT_EQ(test::read_file(photo), original);
}

}  // namespace
}  // namespace qm
