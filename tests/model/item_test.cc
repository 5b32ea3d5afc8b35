/*
 * Pins down the format tables, the extension rule and the JSON form of an item. The JSON tests
 * fill an Item by hand, pass it through item_to_json and compare with parsed text or single
 * members, so a renamed, added or dropped member in a fully compared object fails here. Each test
 * builds its own items and shares no state.
 */
#include "model/item.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(ItemTest, FormatNamesAndKindsFollowTheFixedTable) {
  // One slot per kind, indexed by the enum's value, so a kind valued above 4 would write past the
  // array.
  int counts[5] = {};
  for (int i = 0; i < kFileFormatCount; ++i) {
    const auto f = static_cast<FileFormat>(i);
    EXPECT_EQ(format_from_name(format_name(f)), f);
    ++counts[static_cast<int>(format_kind(f))];
  }
  // The five counts add up to 45, the number of formats the loop must visit; a new format changes
  // one of them.
  EXPECT_EQ(counts[0], 13);
  EXPECT_EQ(counts[1], 12);
  EXPECT_EQ(counts[2], 11);
  EXPECT_EQ(counts[3], 8);
  EXPECT_EQ(counts[4], 1);
  EXPECT_EQ(format_name(FileFormat::threeGp), "3gp");
  EXPECT_EQ(format_kind(FileFormat::otherImage), FileKind::image);
  EXPECT_EQ(format_kind(FileFormat::mp4), FileKind::video);
  EXPECT_EQ(format_kind(FileFormat::otherAudio), FileKind::audio);
  EXPECT_EQ(format_kind(FileFormat::pdf), FileKind::document);
  EXPECT_FALSE(format_from_name("jpg").has_value());
}

TEST(ItemTest, ExtensionRule) {
  // The text after the last dot counts, so "a.tar.GZ" gives "gz". A leading dot starts a hidden
  // name, not an extension, and only ASCII letters are lowered: "ÄB" becomes "Äb".
  const std::pair<const char*, const char*> cases[] = {
      {"Photo.HEIC", "heic"}, {"IMG.JPEG", "jpeg"}, {".bashrc", ""}, {"notes.", ""},
      {"noext", ""},          {"a.tar.GZ", "gz"},   {"x.ÄB", "Äb"},  {"", ""},
  };
  for (const auto& [name, ext] : cases) EXPECT_EQ(extension_of(name), ext) << name;
}

TEST(ItemTest, RefusedItemJson) {
  Item it;
  it.id = "i1";
  it.path = "/x/a.jpg";
  it.name = "a.jpg";
  it.dir = "/x";
  it.ext = "jpg";
  // Kind, format, size and time are left unset, yet they still appear in the JSON with their
  // defaults.
  it.refuse(UnsupportedReason::accessDenied);
  EXPECT_EQ(item_to_json(it), nlohmann::json::parse(R"({"id":"i1","path":"/x/a.jpg",
      "name":"a.jpg","dir":"/x","ext":"jpg","kind":"other","format":"unknown","size":0,
      "modifiedAt":0,"info":{},"supported":false,"unsupportedReason":"accessDenied"})"));
}

TEST(ItemTest, FullItemJsonLeavesAbsentAndNonFiniteOut) {
  Item it;
  it.id = "i2";
  // The kind is written as stored, not derived from the format: format_kind would give video for
  // mp4.
  it.kind = FileKind::audio;
  it.format = FileFormat::mp4;
  it.size = 5;
  it.modified_at = -1000;
  it.info.fps = std::numeric_limits<double>::quiet_NaN();
  it.info.hdr = HdrKind::dolbyVision;
  // False is a known value and must be written, unlike the NaN frame rate above.
  it.info.is_signed = false;
  it.info.duration_ms = 12346;
  it.marker = Marker{"smart", std::nullopt, "0.6.0", "2025-01-31T09:05:00Z"};
  it.root_id = "r1";
  it.rel_path = "sub/a.mp4";
  const auto j = item_to_json(it);
  EXPECT_EQ(j["kind"], "audio");
  EXPECT_EQ(j["format"], "mp4");
  EXPECT_EQ(j["modifiedAt"], -1000);
  EXPECT_EQ(j["info"], nlohmann::json::parse(
                           R"({"hdr":"dolbyVision","signed":false,"durationMs":12346})"));
  EXPECT_EQ(j["marker"], nlohmann::json::parse(
                             R"({"mode":"smart","appVersion":"0.6.0","at":"2025-01-31T09:05:00Z"})"));
  EXPECT_FALSE(j.contains("unsupportedReason"));
  EXPECT_EQ(j["rootId"], "r1");
  EXPECT_EQ(j["relPath"], "sub/a.mp4");
  EXPECT_EQ(serialize_item({it, it}).size(), 2u);

  it.marker->score = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(item_to_json(it)["marker"].contains("score"));
}

// A page that reads numbers as doubles must read back exactly what was written.
TEST(ItemTest, TimesAndSizesStayWithinSafeIntegers) {
  struct Case {
    std::int64_t modified_at;
    std::int64_t want;
  };
  // This is 2^53 - 1; above 2^53 a double can no longer hold every integer.
  constexpr std::int64_t kSafe = 9007199254740991;
  for (const Case& c : {Case{9'100'000'000'000'000, kSafe}, Case{-9'100'000'000'000'000, -kSafe},
                        Case{kSafe, kSafe}, Case{1'700'000'000'000, 1'700'000'000'000},
                        Case{std::numeric_limits<std::int64_t>::min(), -kSafe}}) {
    Item it;
    it.modified_at = c.modified_at;
    it.size = std::numeric_limits<std::uint64_t>::max();
    const auto j = item_to_json(it);
    EXPECT_EQ(j["modifiedAt"].get<std::int64_t>(), c.want) << c.modified_at;
    EXPECT_EQ(j["size"].get<std::uint64_t>(), static_cast<std::uint64_t>(kSafe));
  }
}

}  // namespace
}  // namespace qm
