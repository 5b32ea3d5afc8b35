// The one EXIF/IFD reader and the one ISO base-media box reader, fed edge cases as tables.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "imagesource/exif.h"
#include "imagesource/isobmff.h"

namespace qm::imgsrc {
namespace {

using namespace std::string_literals;

// Appends the low n bytes of v to s, high byte first when big is set and low byte first otherwise.
// The value 0x10006 in four bytes becomes 00 01 00 06 big-endian and 06 00 01 00 little-endian.
void put(std::string& s, uint64_t v, int n, bool big) {
  for (int i = 0; i < n; ++i) s += char((v >> (8 * (big ? n - 1 - i : i))) & 0xFF);
}

// A TIFF block whose IFD0 (at `ifd`, normally 8) holds one entry with an inline value.
std::string tiff_with(bool big, uint16_t tag, uint16_t type, uint32_t value, uint32_t ifd = 8) {
  // The s suffix keeps the zero byte: a plain literal would end at it, and the magic number would
  // lose bytes.
  std::string b = big ? "MM\0*"s : "II*\0"s;
  // Only the stated offset follows `ifd`. The directory itself is laid down at byte 8 whatever is
  // passed, so another value gives a header that points away from it.
  put(b, ifd, 4, big);
  put(b, 1, 2, big);
  put(b, tag, 2, big);
  put(b, type, 2, big);
  put(b, 1, 4, big);
  // A big-endian SHORT 6 has to be stored as 00 06 00 00. Written as four bytes it would be 00 00
  // 00 06, and a reader taking the first two would see 0.
  if (type == 3) {  // SHORT: the first two bytes of the value field
    put(b, value, 2, big);
    put(b, 0, 2, big);
  } else {
    put(b, value, 4, big);
  }
  put(b, 0, 4, big);  // no next directory
  return b;
}

// Orientations 1 to 8 are accepted and other values give no result. The LONG 0x10006 is there
// because its low 16 bits are 6: a reader that narrowed the value before checking the range would
// report 6.
TEST(ExifReader, OrientationTable) {
  constexpr uint16_t kShort = 3, kLong = 4, kAscii = 2;
  const struct {
    const char* name;
    std::string block;
    std::optional<uint16_t> orientation;
  } cases[] = {
      {"SHORT little-endian", tiff_with(false, 274, kShort, 6), 6},
      {"SHORT big-endian", tiff_with(true, 274, kShort, 6), 6},
      {"LONG little-endian", tiff_with(false, 274, kLong, 8), 8},
      {"LONG big-endian", tiff_with(true, 274, kLong, 3), 3},
      {"0 ignored", tiff_with(false, 274, kShort, 0), std::nullopt},
      {"9 ignored", tiff_with(true, 274, kShort, 9), std::nullopt},
      {"LONG above 16 bits ignored", tiff_with(true, 274, kLong, 0x10006), std::nullopt},
      {"another type ignored", tiff_with(false, 274, kAscii, 6), std::nullopt},
      {"no orientation entry", tiff_with(false, 256, kShort, 6), std::nullopt},
      {"table cut inside the entry", tiff_with(false, 274, kShort, 6).substr(0, 8 + 2 + 6), std::nullopt},
      {"table cut before the value", tiff_with(true, 274, kLong, 6).substr(0, 8 + 2 + 10), std::nullopt},
      {"directory offset past the end", tiff_with(false, 274, kShort, 6, 0xFFFFFFF0), std::nullopt},
      {"header only", "MM\0*"s, std::nullopt},
      {"not TIFF", "XX*\0\x08\0\0\0"s, std::nullopt},
      {"Exif prefix", "Exif\0\0"s + tiff_with(true, 274, kShort, 5), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exif_payload_orientation(c.block), c.orientation);
  }
}

TEST(ExifReader, HeaderAndOrientationRewrite) {
  // Offset 16 lies beyond these 8 bytes and is still returned, so the header reader does not check
  // that the directory exists.
  EXPECT_EQ(tiff_header("II*\0\x10\0\0\0"s)->first_ifd, 16u);
  EXPECT_TRUE(tiff_header("MM\0*\0\0\0\x08"s)->big);
  EXPECT_FALSE(tiff_header("MM\0*\0\0\0"s));  // no room for IFD0's offset
  EXPECT_FALSE(tiff_header("MM\0+\0\x08\0\0"s));  // BigTIFF
  for (const bool big : {false, true})
    for (const uint16_t type : {3, 4}) {
      // The block starts at 6, so reading back 1 shows that the write reached the right bytes for
      // this byte order and field width.
      std::string block = tiff_with(big, 274, type, 6);
      ASSERT_TRUE(set_exif_orientation(block, 1));
      EXPECT_EQ(exif_orientation(block), 1);
    }
  // Without an orientation entry the rewrite reports false; it does not add one.
  std::string none = tiff_with(false, 256, 3, 6);
  EXPECT_FALSE(set_exif_orientation(none, 1));
}

// `size` is written as given and not checked against the payload, which lets the table state false
// sizes. A truthful size includes the 8 header bytes: 12 for a 4-byte payload.
std::string box(uint32_t size, std::string_view type, std::string_view payload) {
  std::string b;
  put(b, size, 4, true);
  return b + std::string(type) + std::string(payload);
}

TEST(IsobmffReader, BoxSizeTable) {
  // A size field of 1 means that a 64-bit size follows the type. The header is then 4 + 4 + 8 = 16
  // bytes, and 8 bytes of payload make 24.
  std::string large = box(1, "mdat", "");
  put(large, 24, 8, true);
  large += "12345678";
  // 15 is one less than the 16-byte header that this form needs, so no box may come out of it.
  std::string small_large = box(1, "mdat", "");
  put(small_large, 15, 8, true);
  const struct {
    const char* name;
    std::string bytes;
    std::vector<BoxSpan> boxes;
  } cases[] = {
      {"two boxes", box(12, "ftyp", "heic") + box(8, "meta", ""),
       {{0, 8, 8, "ftyp", 12}, {12, 8, 20, "meta", 20}}},
      {"size 0 runs to the end", box(8, "ftyp", "") + box(0, "mdat", "abc"),
       {{0, 8, 8, "ftyp", 8}, {8, 8, 16, "mdat", 19, true}}},
      {"size 1 with a 64-bit size", large, {{0, 16, 16, "mdat", 24}}},
      {"64-bit size under 16", small_large, {}},
      {"size 1 cut before the 64-bit size", box(1, "mdat", "\0\0\0"s), {}},
      {"size under 8", box(8, "free", "") + box(7, "free", "abc"), {{0, 8, 8, "free", 8}}},
      {"past the end", box(8, "free", "") + box(100, "mdat", "abc"), {{0, 8, 8, "free", 8}}},
      {"header cut", "\0\0\0"s, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A malformed box ends the walk but keeps the boxes before it. Positions count from the start
    // of the bytes, so the second box of the first case has its payload at 12 + 8 = 20.
    const auto got = read_boxes(c.bytes, 0, c.bytes.size());
    ASSERT_EQ(got.size(), c.boxes.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].start, c.boxes[i].start);
      EXPECT_EQ(got[i].header, c.boxes[i].header);
      EXPECT_EQ(got[i].payload, c.boxes[i].payload);
      EXPECT_EQ(got[i].type, c.boxes[i].type);
      EXPECT_EQ(got[i].end, c.boxes[i].end);
      EXPECT_EQ(got[i].to_end, c.boxes[i].to_end);
    }
  }
}

// An "iloc" of version 1: 4-byte offsets and lengths, 8-byte base offsets, no indexes.
std::string iloc_box(uint16_t count, bool cut) {
  std::string p = "\x01\0\0\0"s;
  p += char(0x44);  // offset_size 4, length_size 4
  p += char(0x80);  // base_offset_size 8, index_size 0
  // The count is free to disagree with the content: one item's bytes follow, whatever it says.
  put(p, count, 2, true);
  put(p, 7, 2, true);     // item id
  put(p, 1, 2, true);     // construction method 1 (idat)
  put(p, 0, 2, true);     // data reference
  put(p, 100, 8, true);   // base offset
  put(p, 1, 2, true);     // one extent
  put(p, 20, 4, true);    // offset
  put(p, 30, 4, true);    // length
  // The cut comes before the box size is worked out, so the box shrinks from 40 to 38 bytes and
  // stays well formed. Only the item table inside it is short.
  if (cut) p.resize(p.size() - 2);
  return box(static_cast<uint32_t>(8 + p.size()), "iloc", p);
}

TEST(IsobmffReader, IlocFieldSizes) {
  const struct {
    const char* name;
    std::string bytes;
    size_t items;
    bool complete;
  } cases[] = {
      {"one item", iloc_box(1, false), 1, true},
      {"a second item announced but missing", iloc_box(2, false), 1, false},
      {"the extent cut at the box end", iloc_box(1, true), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto boxes = read_boxes(c.bytes, 0, c.bytes.size());
    ASSERT_EQ(boxes.size(), 1u);
    const auto table = read_iloc(c.bytes, boxes[0]);
    // A table that ends early is still returned, with the items read whole and `complete` false.
    ASSERT_TRUE(table);
    EXPECT_EQ(table->version, 1);
    EXPECT_EQ(table->offset_size, 4u);
    EXPECT_EQ(table->length_size, 4u);
    EXPECT_EQ(table->base_size, 8u);
    EXPECT_EQ(table->index_size, 0u);
    EXPECT_EQ(table->complete, c.complete);
    ASSERT_EQ(table->items.size(), c.items);
    if (c.items == 0) continue;
    const IlocItem& item = table->items[0];
    EXPECT_EQ(item.id, 7u);
    EXPECT_EQ(item.method, 1);
    EXPECT_EQ(item.base, 100u);
    ASSERT_EQ(item.extents.size(), 1u);
    EXPECT_EQ(item.extents[0].offset, 20u);
    EXPECT_EQ(item.extents[0].length, 30u);
  }
  std::string odd = iloc_box(1, false);
  // Byte 12 follows the 8-byte box header and the 4 bytes of version and flags. Its high half is
  // the offset size, so 0x34 means 3-byte offsets and 4-byte lengths, and the whole table is
  // refused.
  odd[8 + 4] = char(0x34);  // a 3-byte offset field
  EXPECT_FALSE(read_iloc(odd, read_boxes(odd, 0, odd.size())[0]));
}

}  // namespace
}  // namespace qm::imgsrc
