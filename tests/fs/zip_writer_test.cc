/*
 * Builds archives with ZipWriter and checks them by reading them back, in several tests also with
 * the external unzip tool. Entries enter either through copy_raw, which takes them unchanged from
 * an open ZipReader, or through add, which takes data already in its stored or compressed form
 * along with the CRC and size of the original. finish then returns the complete bytes. The
 * remaining tests push offsets and entry counts past the classic format's limits, where ZIP64
 * records have to take over.
 */
#include "fs/zip/zip_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/deflate.h"
#include "fs/zip/zip_format.h"
#include "support/zip_fixture.h"
#include "support/temp_dir.h"

namespace qm::zip {
namespace {

using test::CraftedEntry;

// Repeating rows compress well, and the resize makes the length exactly n.
std::string rows_text(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "row " + std::to_string(i % 89) + ", some words\n";
  s.resize(n);
  return s;
}

// Gives a second opinion from a separate program, so that a mistake shared by the writer and
// ZipReader does not pass unnoticed.
bool unzip_ok(const test::TempDir& dir, const std::string& bytes, const std::string& name) {
  test::write_file(dir / name, bytes);
  return test::unzip_test(dir / name);
}

// Raw copies keep local header, data, descriptor and central record byte for byte, all but the
// central record's offset; the output passes `unzip -t` and reads back.
TEST(ZipWriter, RawCopiesAreByteIdentical) {
  test::TempDir dir;
  test::write_file(dir / "a.txt", rows_text(6000));
  test::write_file(dir / "caf\x82.txt", "cp437 name");
  test::write_file(dir / "d/e.bin", std::string(300, '\x07'));
  std::vector<std::string> sources;
  for (const std::string flags : {"-9", "-0 -fz"}) {
    const auto path = dir / ("src" + std::to_string(flags.size()) + ".zip");
    ASSERT_TRUE(test::info_zip(dir.path(), path, flags, {"a.txt", "caf\x82.txt", "d/", "d/e.bin"}));
    sources.push_back(test::read_file(path));
  }
  // This source adds a data descriptor and an entry with method 14, which the reader does not
  // decode, so copy_raw has to work without unpacking anything.
  sources.push_back(test::craft_zip(
      {CraftedEntry{.name = "desc.xml", .data = rows_text(2000), .method = 8, .descriptor = true},
       CraftedEntry{.name = "lzma.bin", .data = "????", .method = 14}},
      "kept comment"));

  for (size_t s = 0; s < sources.size(); ++s) {
    SCOPED_TRACE(s);
    auto r = ZipReader::open(sources[s]);
    ASSERT_TRUE(r.ok()) << r.error().message;
    ZipWriter w;
    w.set_comment(std::string(r->comment()));
    // A new entry first, so every copy moves.
    const std::string data = "moved everything";
    ASSERT_TRUE(w.add(NewEntry{.name = "first"}, data, crc32_of(data), data.size()).ok());
    for (size_t i = 0; i < r->size(); ++i) ASSERT_TRUE(w.copy_raw(*r, i).ok());
    auto out = w.finish();
    ASSERT_TRUE(out.ok());
    // The crafted source is left out: the bytes of its lzma.bin are no real stream for that
    // method.
    if (s < 2) {
      EXPECT_TRUE(unzip_ok(dir, *out, "out.zip"));
    }

    auto o = ZipReader::open(*out);
    ASSERT_TRUE(o.ok()) << o.error().message;
    ASSERT_EQ(o->size(), r->size() + 1);
    EXPECT_EQ(o->comment(), r->comment());
    for (size_t i = 0; i < r->size(); ++i) {
      const ZipEntry& a = r->entry(i);
      // The added entry "first" takes index 0, so each copy sits one place later than its source.
      const ZipEntry& b = o->entry(i + 1);
      // Covers everything from the local header through name, extra fields and data to the end of
      // any descriptor.
      const auto span = [](const ZipReader& z, const ZipEntry& e) {
        return z.bytes().substr(e.local_offset,
                                e.data_offset + e.compressed_size + e.descriptor_size -
                                    e.local_offset);
      };
      EXPECT_EQ(span(*r, a), span(*o, b));
      std::string ca(r->bytes().substr(a.central_offset, a.central_size));
      std::string cb(o->bytes().substr(b.central_offset, b.central_size));
      // The offsets must differ, since every copy moved. Setting both to 0 then lets the rest of
      // the two records be compared byte for byte.
      EXPECT_NE(get32(ca, kCentralOffsetField), get32(cb, kCentralOffsetField));
      set32(ca, kCentralOffsetField, 0);
      set32(cb, kCentralOffsetField, 0);
      EXPECT_EQ(ca, cb);
      if (a.method == 0 || a.method == 8) {
        auto d = o->read(i + 1);
        ASSERT_TRUE(d.ok()) << d.error().message;
        EXPECT_EQ(*d, *r->read(i));
      }
    }
  }
}

// New entries: Stored, Deflated, forced ZIP64, extra fields kept without any ZIP64 field.
TEST(ZipWriter, NewEntriesReadBack) {
  test::TempDir dir;
  const std::string data = rows_text(10000);
  // ZIP holds bare Deflate data, so the stream is made without a zlib or gzip wrapper.
  const std::string stream = deflate_best(data, DeflateWrapper::raw);
  ASSERT_LT(stream.size(), data.size());
  ZipWriter w;
  const ExtraField ut{0x5455, std::string("\x01\x00\x00\x00\x00", 5)};
  // A ZIP64 field handed in by the caller must be dropped, because the writer decides on its own
  // whether one is needed. Entry 1 reads back below with ut alone.
  const ExtraField stale64{kZip64ExtraId, std::string(16, '\0')};
  ASSERT_TRUE(w.add(NewEntry{.name = "mimetype"}, "application/epub+zip",
                    crc32_of("application/epub+zip"), 20).ok());
  // The Unix mode sits in the upper 16 bits of the external attributes, which is why permissions()
  // later gives 0644. The CRC and size describe the unpacked data, not the stream.
  ASSERT_TRUE(w.add(NewEntry{.name = "deflated.txt", .method = kMethodDeflated,
                             .dos_time = 0x7d1c, .dos_date = 0x5a8f, .external_attrs = 0644u << 16,
                             .local_extra = {ut, stale64}, .central_extra = {ut}},
                    stream, crc32_of(data), data.size()).ok());
  ASSERT_TRUE(w.add(NewEntry{.name = "wide.txt", .zip64 = true}, data, crc32_of(data), data.size())
                  .ok());
  // An extra field's length is a 16-bit number, at most 65535, so 70000 bytes cannot be recorded.
  // The refused add must leave no trace: the archive still ends up with three entries.
  const ExtraField huge{0x9999, std::string(70000, 'x')};
  EXPECT_FALSE(w.add(NewEntry{.name = "bad", .local_extra = {huge}}, "", 0, 0).ok());
  w.set_comment("archive note");
  auto out = w.finish();
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(unzip_ok(dir, *out, "new.zip"));
  auto r = ZipReader::open(*out);
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ(r->comment(), "archive note");
  EXPECT_EQ(r->entry(1).method, kMethodDeflated);
  EXPECT_EQ(r->entry(1).dos_date, 0x5a8f);
  EXPECT_EQ(r->entry(1).permissions(), 0644u);
  EXPECT_EQ(r->entry(1).local_extra, std::vector<ExtraField>{ut});
  EXPECT_EQ(r->entry(1).extra, std::vector<ExtraField>{ut});
  EXPECT_EQ(*r->read(1), data);
  // Version 45 is what ZIP64 calls for. The 10000 bytes would fit the ordinary fields, so only the
  // zip64 option explains it and the local field checked next.
  EXPECT_EQ(r->entry(2).version_needed, 45);
  EXPECT_EQ(r->entry(2).local_extra.at(0).id, kZip64ExtraId);
  EXPECT_EQ(*r->read(2), data);
}

// Past 4 GiB (through the offset seam) a copy's offset moves into a ZIP64 field.
TEST(ZipWriter, OffsetPastFourGibGoesIntoZip64Field) {
  const std::string src = test::craft_zip({CraftedEntry{.name = "a", .data = "hello"}});
  auto r = ZipReader::open(src);
  ASSERT_TRUE(r.ok());
  ZipWriter w;
  const uint64_t base = 5ull << 30;
  // Shifts recorded offsets by 5 GiB without writing that much. It is set before the first entry
  // so that both offsets include it.
  w.set_offset_base_for_test(base);
  ASSERT_TRUE(w.copy_raw(*r, 0).ok());
  ASSERT_TRUE(w.add(NewEntry{.name = "b"}, "new", crc32_of("new"), 3).ok());
  auto out = w.finish();
  ASSERT_TRUE(out.ok());
  // Two central records, then the ZIP64 end record (the directory lies past 4 GiB).
  const size_t dir = out->find("PK\x01\x02");
  ASSERT_NE(dir, std::string::npos);
  for (size_t i = 0, at = dir; i < 2; ++i) {
    ASSERT_EQ(get32(*out, at), kCentralSig);
    // The 32-bit field holds its maximum as a marker that the real offset is in the ZIP64 field.
    EXPECT_EQ(get32(*out, at + kCentralOffsetField), kMax32);
    // A central record has 46 fixed bytes, with the name length at 28 and the extra length at 30;
    // the name and extra data follow, and their lengths lead to the next record.
    const size_t name_len = get16(*out, at + 28), extra_len = get16(*out, at + 30);
    const auto extra = parse_extra(std::string_view(*out).substr(at + 46 + name_len, extra_len));
    ASSERT_EQ(extra.size(), 1u);
    ASSERT_EQ(extra[0].data.size(), 8u);
    // The field holds just the 8-byte offset, as the sizes still fit. The copy starts at base, and
    // "b" follows its header, name and the 5 bytes of "hello".
    EXPECT_EQ(get64(extra[0].data, 0), i == 0 ? base : base + (r->entry(0).data_offset + 5));
    at += 46 + name_len + extra_len;
  }
  // These are the signatures of the ZIP64 end record and of the locator that points to it.
  EXPECT_NE(out->find("PK\x06\x06"), std::string::npos);
  EXPECT_NE(out->find("PK\x06\x07"), std::string::npos);
}

TEST(ZipWriter, ManyEntriesUseZip64EndRecord) {
  test::TempDir dir;
  ZipWriter w;
  // The classic end record counts entries in 16 bits, at most 65535. A count of 65537 cut to that
  // width would read as 1.
  for (int i = 0; i < 65537; ++i)
    ASSERT_TRUE(w.add(NewEntry{.name = std::to_string(i)}, "", 0, 0).ok());
  auto out = w.finish();
  ASSERT_TRUE(out.ok());
  auto r = ZipReader::open(*out);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->size(), 65537u);
  EXPECT_TRUE(unzip_ok(dir, *out, "many.zip"));
}

TEST(ZipWriter, DosTimeValidity) {
  // The date keeps the day in the low 5 bits and the month above them, so 0x21 is month 1, day 1.
  // Hours start at bit 11 of the time, and seconds count in twos, which makes 30 mean 60.
  EXPECT_TRUE(valid_dos_time(0, 0x21));
  EXPECT_FALSE(valid_dos_time(0, 0));           // month 0
  EXPECT_FALSE(valid_dos_time(24u << 11, 0x21));  // hour 24
  EXPECT_FALSE(valid_dos_time(30, 0x21));       // 60 seconds
}

}  // namespace
}  // namespace qm::zip
