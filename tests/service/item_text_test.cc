/*
 * Compares two ways of writing an Item as JSON: append_item_text, which appends straight to a
 * string, and item_to_json followed by dump_json, which serves as the reference. Each sample item
 * goes through both, and the bytes must match exactly, member order and number format included.
 */
#include "service/item_text.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_text.h"

namespace qm {
namespace {

Item plain_item() {
  Item it;
  it.id = "i7";
  it.path = "/photos/day 1/IMG_1.png";
  it.name = "IMG_1.png";
  it.dir = "/photos/day 1";
  it.ext = "png";
  it.kind = FileKind::image;
  it.format = FileFormat::png;
  it.size = 245;
  it.modified_at = 1'700'000'000'123;
  it.info.width = 48;
  it.info.height = 40;
  return it;
}

// The text written straight must be the bytes the JSON object dumps to, for every member shape.
TEST(ItemText, WritesTheBytesTheJsonRecordDumpsTo) {
  std::vector<Item> items;
  items.push_back(plain_item());
  {
    Item it = plain_item();  // every optional member, odd numbers
    it.root_id = "r3";
    it.rel_path = "day 1/IMG_1.png";
    it.marker = Marker{"smart", 0.125, "0.6.0", "2025-01-31T09:05:00Z"};
    it.info = MediaInfo{};
    it.info.animated = true;
    it.info.audio_codec = "aac";
    it.info.bit_depth = 10;
    it.info.bitrate = std::numeric_limits<std::uint64_t>::max();
    it.info.codec = "h264";
    // Zero and false are set values, not missing ones, so a writer that alone dropped them would
    // cause a mismatch here.
    it.info.duration_ms = 0;
    it.info.embedded_video = false;
    it.info.encrypted = false;
    it.info.fps = 29.97002997002997;
    it.info.has_alpha = false;
    it.info.has_audio = true;
    it.info.hdr = HdrKind::pq;
    it.info.height = 0;
    it.info.pages = 3;
    it.info.is_signed = true;
    it.info.width = std::numeric_limits<std::uint32_t>::max();
    it.modified_at = std::numeric_limits<std::int64_t>::min();
    // 18446744073709551615 does not fit a double exactly, so a detour through floating point would
    // change the digits.
    it.size = std::numeric_limits<std::uint64_t>::max();
    items.push_back(it);
    it.info.fps = std::numeric_limits<double>::infinity();  // left out
    it.info.hdr = HdrKind::dolbyVision;
    // Each push copies the item, and later changes build on earlier ones: the third copy still has
    // dolbyVision but a finite fps again.
    items.push_back(it);
    it.info.fps = 25.0;
    it.modified_at = -1;
    items.push_back(it);
  }
  {
    Item it = plain_item();  // refused, with text that needs escapes
    it.path = "/a\"b\\c/\x01\x1f\x7f\t\n\r\b\f/\xc3\xa9t\xc3\xa9 \xf0\x9f\x93\xb7.jpg";
    it.name = "\xe2\x80\xa8/slash";
    it.dir = "";
    it.ext = "";
    it.kind = FileKind::other;
    it.format = FileFormat::unknown;
    it.info = MediaInfo{};
    it.refuse(UnsupportedReason::accessDenied);
    items.push_back(it);
    // Bytes that are no UTF-8 are replaced as the dump replaces them.
    it.rel_path = std::string("x\xff\xc3(\xed\xa0\x80\xf4\x90\x80\x80\xe0\x80\xaf") + "y";
    // The valid "y" at the end shows that writing resumes correctly after the replaced bytes.
    items.push_back(it);
  }
  for (const Item& it : items) {
    // The leading bracket stands for text already in the buffer; the function must append after
    // it, and substr(1) drops it before comparing.
    std::string text = "[";
    append_item_text(text, it);
    const std::string want = dump_json(item_to_json(it));
    EXPECT_EQ(text.substr(1), want);
  }
}

}  // namespace
}  // namespace qm
