// A whole replace-mode run and its restore through the harness, with the fake engines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/harness_run.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using json = nlohmann::json;

// A JPEG header with padding: big enough that the fake engine's half-size output is kept.
std::string jpeg_bytes(std::size_t padding) {
  std::string b = "\xff\xd8\xff\xe0";
  // The length is passed because the literal holds zero bytes; without it the string would end at
  // the first one.
  b += std::string("\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 16);
  b += std::string("\xff\xc0\x00\x0b\x08\x00\x20\x00\x30\x01\x01\x11\x00", 13);
  // Values run from 0 to 250, so the padding never holds an 0xff byte that could read as a marker.
  for (std::size_t i = 0; i < padding; ++i) b += static_cast<char>(i % 251);
  b += "\xff\xd9";
  return b;
}

TEST(RestoreHarness, ReplaceRunThenRestoreBringsTheOriginalBack) {
  test::TempDir dir;
  const auto photo = dir / "in/photo.jpg";
  const std::string original = jpeg_bytes(20000);
  test::write_file(photo, original);

  // Replies come back one per request, so replies[n] answers the nth entry. The wait has to stand
  // between start and restore, or the restore could run before the output is in place.
  auto replies = test::run_harness(dir.path(), {
      {{"op", "itemsAdd"}, {"args", {{"paths", {photo.string()}}}}},
      {{"op", "start"}, {"args", json::object()}},
      {{"op", "@waitIdle"}},
      {{"op", "itemsList"}},
      {{"op", "backupsInfo"}},
      {{"op", "restore"}, {"args", {{"ids", {"i0"}}}}},
      {{"op", "restore"}, {"args", {{"ids", {"i0"}}}}},
  }, {"--fake-engines"});
  ASSERT_EQ(replies.size(), 7u);
  EXPECT_EQ(replies[2]["ok"], true);
  const json& result = replies[3]["ok"]["results"][0];
  ASSERT_EQ(result["kept"], "output") << replies[3].dump();
  EXPECT_TRUE(result.contains("backupId"));
  EXPECT_EQ(replies[4]["ok"]["batches"], 1);

  const json& restored = replies[5]["ok"][0];
  EXPECT_EQ(restored["state"], "skipped") << replies[5].dump();
  EXPECT_EQ(restored["reason"], "restored");
  // The first restore replaced the stored result with one that has no backup id, so the second
  // finds nothing to bring back.
  EXPECT_EQ(replies[6]["ok"][0]["reason"], "no_backup");
  EXPECT_EQ(test::read_file(photo), original);
}

}  // namespace
}  // namespace qm
