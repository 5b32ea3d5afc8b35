/*
 * Opens ZIP archives with ZipReader and checks both what it reads and what it refuses. Archives
 * come from the Info-ZIP tool, or from craft_zip when a header has to contradict its data.
 * Refusals happen at two stages: open rejects a broken structure or overlapping entries, while
 * read rejects a single entry whose data, method or declared size is unusable. The tests therefore
 * require open to succeed before they look for read errors, and they match a part of the message
 * to pin down the reason.
 */
#include "fs/zip/zip_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/zip/zip_name.h"
#include "support/zip_fixture.h"
#include "support/temp_dir.h"

namespace qm::zip {
namespace {

using test::CraftedEntry;
using test::craft_zip;

// The lines repeat after 97, which makes the text compress well, and the final resize cuts it to
// exactly n bytes, often in the middle of a line.
std::string text_of(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i % 97) + " of the text\n";
  s.resize(n);
  return s;
}

// Info-ZIP archives (stored, level 9, forced ZIP64) read back entry for entry.
TEST(ZipReader, ReadsInfoZipArchives) {
  test::TempDir dir;
  const std::string a = text_of(5000), b = "short";
  test::write_file(dir / "a.txt", a);
  test::write_file(dir / "sub/b.txt", b);
  for (const std::string flags : {"-0", "-9", "-9 -fz"}) {
    SCOPED_TRACE(flags);
    const auto archive = dir / ("out" + std::to_string(flags.size()) + ".zip");
    ASSERT_TRUE(test::info_zip(dir.path(), archive, flags, {"a.txt", "sub/", "sub/b.txt"}));
    const std::string bytes = test::read_file(archive);
    auto r = ZipReader::open(bytes);
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ(r->entry(0).name, "a.txt");
    // Method 0 is stored and 8 is Deflate, so the expected value follows from the level flag.
    EXPECT_EQ(r->entry(0).method, flags == "-0" ? 0 : 8);
    EXPECT_TRUE(r->entry(1).is_directory());
    EXPECT_EQ(r->entry(0).permissions() & 0777, 0644u);
    // find gives an index, not an entry. The folder entry "sub/" takes index 1, which puts the
    // file at 2.
    EXPECT_EQ(r->find("sub/b.txt"), 2u);
    EXPECT_FALSE(r->find("nope").has_value());
    auto da = r->read(0);
    ASSERT_TRUE(da.ok()) << da.error().message;
    EXPECT_EQ(*da, a);
    EXPECT_EQ(*r->read(2), b);
    if (flags == "-9 -fz") {
      // Extra field id 1 is the ZIP64 field. Its presence shows that -fz took effect; otherwise
      // this round would only repeat the plain -9 one.
      const auto& x = r->entry(0).extra;
      EXPECT_TRUE(std::any_of(x.begin(), x.end(), [](const ExtraField& f) { return f.id == 1; }));
    }
  }
}

TEST(ZipReader, NameThatIsNotUtf8ReadsAsCodePage437) {
  test::TempDir dir;
  const std::string name = "caf\x82.txt";  // 0x82 is "é" in code page 437
  test::write_file(dir / name, "x");
  const auto archive = dir / "n.zip";
  ASSERT_TRUE(test::info_zip(dir.path(), archive, "-0", {name}));
  const std::string bytes = test::read_file(archive);
  auto r = ZipReader::open(bytes);
  ASSERT_TRUE(r.ok()) << r.error().message;
  // The entry keeps its raw name bytes and decoding is a separate step. A lone 0x82 is not valid
  // UTF-8, which brings in the code page, and find matches the decoded form.
  EXPECT_EQ(r->entry(0).name, name);
  EXPECT_EQ(decode_entry_name(r->entry(0).name), "caf\xC3\xA9.txt");
  EXPECT_EQ(r->find("caf\xC3\xA9.txt"), 0u);
}

TEST(ZipReader, DataDescriptorAndComments) {
  const std::string data = text_of(3000);
  const std::string bytes = craft_zip(
      {CraftedEntry{.name = "d.xml", .data = data, .method = 8, .descriptor = true},
       CraftedEntry{.name = "s", .data = "stored"}},
      "the comment");
  auto r = ZipReader::open(bytes);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->comment(), "the comment");
  // The descriptor is 16 bytes: a signature, the CRC and two sizes of 4 bytes each. The next local
  // header starts right after it, so its length must be counted when entry bounds are compared.
  EXPECT_EQ(r->entry(0).descriptor_size, 16u);
  EXPECT_EQ(r->entry(1).local_offset,
            r->entry(0).data_offset + r->entry(0).compressed_size + 16);
  EXPECT_EQ(*r->read(0), data);
  EXPECT_EQ(*r->read(1), "stored");
}

// A central directory that lists one stored local entry `times` times.
std::string listed_times(const std::string& data, int times) {
  // Only the first entry keeps a local offset of its own. The others give offset 0 and so point
  // back at that same record; with 40 of them, 2000 stored bytes would read as 80000.
  std::vector<CraftedEntry> entries{{.name = "word/media/image1.png", .data = data}};
  for (int i = 1; i < times; ++i)
    entries.push_back({.name = "word/media/image1.png", .data = data, .local_offset = 0});
  return craft_zip(entries);
}

// Entry "b"'s local header and data lie inside entry "a"'s stored data.
std::string nested_local() {
  const std::string inner = craft_zip({{.name = "b", .data = "inner data"}});
  // A local header has 30 fixed bytes, then the 1-byte name and the 10 bytes of "inner data", 41
  // in all.
  const std::string local_b = inner.substr(0, 30 + 1 + 10);
  // Entry a's own header and name take 31 bytes and "head" takes 4, so b's header begins at offset
  // 35, inside a's data.
  return craft_zip({{.name = "a", .data = "head" + local_b},
                    {.name = "b", .data = "inner data", .local_offset = 30 + 1 + 4}});
}

// Archives the reader refuses, with the reason it gives.
TEST(ZipReader, RefusesBrokenArchives) {
  const std::string good = craft_zip({CraftedEntry{.name = "a", .data = "hello"}});
  std::string bad_local_sig = good;
  bad_local_sig[0] = 'X';
  std::string dir_past_end = good;
  // Without a comment the end record is the last 22 bytes, and its directory offset starts 16
  // bytes in, so this is the offset's low byte. It becomes 127, past the end of this small
  // archive.
  dir_past_end[dir_past_end.size() - 6] = 0x7F;  // directory offset
  // The "truncated" case cuts 30 bytes, more than the 22-byte end record, so that record's
  // signature is gone too.
  struct Case {
    std::string what;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"not a zip", "hello world", "no end of central directory record"},
      {"local name differs",
       craft_zip({CraftedEntry{.name = "word/a.xml", .data = "x", .local_name = "word/b.xml"}}),
       "local header names another entry"},
      {"local signature", bad_local_sig, "local header is missing"},
      {"directory outside", dir_past_end, "central directory lies outside the archive"},
      {"truncated", good.substr(0, good.size() - 30), "no end of central directory record"},
      {"one local entry listed many times", listed_times(text_of(2000), 40), "overlaps entry"},
      {"a local entry inside another's data", nested_local(), "overlaps entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = ZipReader::open(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
  }
}

// Entries that open but do not read.
TEST(ZipReader, RefusesBadEntryData) {
  const std::string data = text_of(4000);
  // The text has 4000 bytes, so declared sizes of 3000 and 5000 miss it from either side. "big"
  // also exceeds what its Deflate data could hold, but the limit is the reason expected. In "junk"
  // the first byte selects block type 3, which Deflate reserves. "bomb" stays under the limit, yet
  // its few compressed bytes cannot expand to 100000.
  const std::string bytes = craft_zip({
      CraftedEntry{.name = "crc", .data = "hello", .crc = 1234},
      CraftedEntry{.name = "short", .data = data, .method = 8, .uncompressed_size = 3000},
      CraftedEntry{.name = "long", .data = data, .method = 8, .uncompressed_size = 5000},
      CraftedEntry{.name = "big", .data = data, .method = 8, .uncompressed_size = 3'000'000'000u},
      CraftedEntry{.name = "lzma", .data = "x", .method = 14},
      CraftedEntry{.name = "locked", .data = "x", .flags = 1},
      CraftedEntry{.name = "junk", .data = "x", .method = 8, .payload = std::string("\xff\xff")},
      CraftedEntry{.name = "bomb", .data = "x", .method = 8, .uncompressed_size = 100'000},
  });
  auto r = ZipReader::open(bytes);
  ASSERT_TRUE(r.ok()) << r.error().message;
  // Reasons stand in entry order; the loop pairs them by index.
  const std::vector<std::string> want = {
      "CRC-32 mismatch", "does not inflate to its declared size",
      "does not inflate to its declared size", "more than the limit",
      "compression method 14", "encrypted", "invalid Deflate data",
      "more than Deflate data of its size can hold"};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(r->entry(i).name);
    auto d = r->read(i);
    ASSERT_FALSE(d.ok());
    EXPECT_NE(d.error().message.find(want[i]), std::string::npos) << d.error().message;
  }
  // A lower cap refuses what the default allows.
  EXPECT_TRUE(r->read(1, 10).error().message.find("limit") != std::string::npos);
}

}  // namespace
}  // namespace qm::zip
