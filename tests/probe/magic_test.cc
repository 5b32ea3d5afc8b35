/*
 * Checks how a file's format is told from its leading bytes and its extension, in stages.
 * sniff_format sees only the head and the extension, and answers nullopt where a ZIP head leaves
 * the kind of document open. The ZIP and OLE sniffers then take the path and the allowed roots as
 * well, since what they need may lie far behind the head. head_is_text is checked apart, on UTF-8,
 * UTF-16 and UTF-32 input. ftyp, wide and code32 build byte-exact heads for the tables, while
 * ContainerTest supplies real files in a temporary folder that has been added to the roots.
 */
#include "probe/magic.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/zip_fixture.h"

namespace qm {
namespace {

using namespace std::string_literals;
using F = FileFormat;

// Builds an ISO base media `ftyp` box: big-endian length, type, major brand, zero minor version,
// compatible brands. `major` must be four characters and `compat` a multiple of four, or the
// brands shift. A nonzero `size` replaces only the length field, so a box can claim less than it
// holds.
std::string ftyp(const std::string& major, const std::string& compat, std::uint32_t size = 0) {
  std::string box;
  // The four fixed fields take 16 bytes, so "mif1" with "miafavif" gives 24. Zero stands for "work
  // it out", so a box that claims length 0 can't be built here.
  const std::uint32_t len = size ? size : static_cast<std::uint32_t>(16 + compat.size());
  box += static_cast<char>(len >> 24);
  box += static_cast<char>(len >> 16);
  box += static_cast<char>(len >> 8);
  box += static_cast<char>(len);
  return box + "ftyp" + major + "\0\0\0\0"s + compat;
}

// `text` in UTF-16 (unit 2) or UTF-32 (unit 4), in the given order, after its byte-order mark.
std::string wide(std::u32string_view text, int unit, bool big_endian, bool mark = true) {
  std::string out;
  // Writes one code unit byte by byte, independent of the host's own order. For 0xFEFF in two
  // bytes, little endian shifts by 0 then 8 and gives FF FE; big endian gives FE FF.
  auto put = [&](std::uint32_t v) {
    for (int k = 0; k < unit; ++k) {
      const int shift = 8 * (big_endian ? unit - 1 - k : k);
      out += static_cast<char>(v >> shift & 0xFF);
    }
  };
  // Without the mark the result can be appended to an earlier wide() string, behind hand-written
  // bad units, and not bring a second mark into the middle.
  if (mark) put(0xFEFF);
  for (const char32_t c : text) {
    // UTF-16 needs a surrogate pair above U+FFFF. U+1F600 less 0x10000 is 0xF600: its upper ten
    // bits, 0x3D, give D83D and its lower ten, 0x200, give DE00.
    if (unit == 2 && c > 0xFFFF) {
      put(0xD800 + ((c - 0x10000) >> 10));
      put(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      put(c);
    }
  }
  return out;
}

TEST(SniffFormatTest, Table) {
  // The five bytes of "%PDF-" end exactly at byte 1024 when they start at 1019, and one byte
  // beyond when they start at 1020. The two rows thus fix the edge of the search from both sides.
  const std::string pdf_at_1019 = std::string(1019, ' ') + "%PDF-1.7";
  const std::string pdf_at_1020 = std::string(1020, ' ') + "%PDF-1.7";
  // 189 bytes is the shortest head that holds two sync bytes one 188-byte packet apart.
  std::string ts(189, '\0');
  ts[0] = ts[188] = 0x47;
  // Puts the svg tag at offset 4107 (4 + 4100 + 3), too deep to be found, and even the svg
  // extension doesn't rescue it.
  const std::string svg_late = "<!--" + std::string(4100, 'x') + "--><svg/>";
  const std::string svg_bom = "\xEF\xBB\xBF\n  <?xml version='1.0'?><svg/>";
  // In `want`, nullopt means the head alone can't decide, which differs from the answer
  // F::unknown. Rows that repeat a head with another extension show where the name tips the
  // balance and where the bytes win. Heads with NUL bytes need the `s` suffix, as a plain literal
  // would end at the first NUL.
  struct Case {
    std::string head, ext;
    std::optional<F> want;
  } cases[] = {
      {"", "", F::unknown},
      {"\xFF", "", F::unknown},
      {"\xFF\x0A", "", F::jxl},
      {"\0\0\0\x0CJXL \r\n\x87\n"s, "", F::jxl},
      {"\xFF\xD8\xFF\xE0", "png", F::jpeg},
      {"\x89PNG\r\n\x1A\n", "", F::png},
      {"GIF89a", "", F::gif},
      {"RIFF\0\0\0\0WEBPVP8 "s, "", F::webp},
      {"RIFF\0\0\0\0WAVE"s, "", F::wav},
      {"RF64\0\0\0\0WAVE"s, "", F::wav},
      {"RIFF\0\0\0\0AVI "s, "", F::avi},
      {"II*\0"s, "cr2", F::raw},
      {"II*\0"s, "tif", F::tiff},
      {"MM\0*"s, "", F::tiff},
      {"IIU\0"s, "", F::raw},
      {"FUJIFILMCCD-RAW 0201", "", F::raw},
      {"BM\1\0\0\0\0\0\0\0"s, "", F::bmp},
      {"BM\1\0\0\0\1\0\0\0"s, "", F::unknown},
      {"BM\1\0\0\0\1\0\0\0"s, "bmp", F::bmp},
      {"8BPS", "", F::psd},
      {pdf_at_1019, "", F::pdf},
      {pdf_at_1020, "", F::unknown},
      {"PK\x03\x04", "docx", std::nullopt},
      {"\x1A\x45\xDF\xA3 webm", "mkv", F::webm},
      {"\x1A\x45\xDF\xA3 matroska", "webm", F::mkv},
      {"OggS\0 OpusHead"s, "ogg", F::opus},
      {"OggS\0 \x80theora"s, "", F::ogv},
      {"OggS\0 vorbis"s, "", F::ogg},
      {"FORM\0\0\0\0AIFC"s, "", F::aiff},
      {"caff", "", F::caf},
      {"\x30\x26\xB2\x75\x8E\x66\xCF\x11", "wma", F::wma},
      {"\x30\x26\xB2\x75\x8E\x66\xCF\x11", "asf", F::wmv},
      {"FLV\x01", "", F::flv},
      {"\0\0\x01\xBA"s, "", F::mpeg},
      {ts, "", F::ts},
      {"ID3\x04", "", F::mp3},
      {"ID3\x04", "flac", F::flac},
      {"ID3\x04", "aac", F::aac},
      {"ID3\x04", "ape", F::unknown},   // open extension: ffprobe decides
      {"\xFF\xFB\x90", "", F::mp3},
      {"\xFF\xF1\x50", "", F::aac},
      {"\xFF\xFB\x90", "ac3", F::unknown},
      {"\xFF\xF3\x64\xC4"s + std::string(300, '\x55'), "ts", F::mp3},
      {"\xFF\xF2\x14\x00"s + std::string(300, '\x01'), "mp3", F::mp3},
      // An MPEG-1 Layer I frame with its CRC begins FF FE, as UTF-16LE's mark does.
      {"\xFF\xFE\x90\x00\x12\x34"s + std::string(400, '\0'), "mp3", F::mp3},
      {"ID3\x04", "ts", F::mp3},
      // Text with a UTF-16 or UTF-32 mark, in either order, is no media under any name.
      {wide(U"export const a = 1;\n", 2, false), "ts", F::unknown},
      {wide(U"export const a = 1;\n", 2, true), "ts", F::unknown},
      {wide(U"notes\r\n", 4, false), "mp3", F::unknown},
      {wide(U"notes\r\n", 4, true), "aac", F::unknown},
      {wide(U"caf\u00e9", 2, false), "", F::unknown},
      {"  <svg xmlns='x'/>", "", F::svg},
      {svg_bom, "", F::svg},
      {svg_late, "svg", F::unknown},
      {"<?xml version='1.0'?><html/>", "", F::unknown},
      // ISO base media
      {ftyp("avif", ""), "", F::avif},
      {ftyp("mif1", "miafavif"), "", F::avif},
      {ftyp("mif1", "heic"), "heic", F::heic},
      {ftyp("qt  ", ""), "mp4", F::mov},
      {ftyp("M4A ", ""), "", F::m4a},
      {ftyp("isom", "mp41"), "m4b", F::m4a},
      {ftyp("isom", "mp41"), "mp4", F::mp4},
      {ftyp("isom", "mp41"), "mov", F::mov},
      {ftyp("3gp5", ""), "", F::threeGp},
      {ftyp("crx ", ""), "", F::raw},
      {ftyp("jxl ", ""), "", F::jxl},
      {"\0\0\0\x0C" "ftypisom"s, "mp4", F::unknown},  // 12 bytes: no brands, no other match
      // A box claiming 8 bytes still counts up to 16; compatible "avif" past the box is unseen.
      {ftyp("isom", "avif", 8), "", F::mp4},
      {ftyp("isom", "xxxxavif", 20), "", F::mp4},
  };
  // Heads can run past 4000 bytes and hold unprintable ones, so a failure shows just the first 24,
  // escaped.
  for (const auto& c : cases)
    EXPECT_EQ(sniff_format(c.head, c.ext), c.want) << "head " << testing::PrintToString(c.head.substr(0, 24))
                                                  << " ext " << c.ext;
}

TEST(SniffFormatTest, MediaExtensionTable) {
  EXPECT_EQ(media_extension_row("m4v")->format, F::mp4);
  EXPECT_EQ(media_extension_row("vob")->format, F::mpeg);
  // A row may exist without a format: "ac3" is a known media extension that names no format by
  // itself, whereas "jpg" has no row at all.
  EXPECT_FALSE(media_extension_row("ac3")->format.has_value());
  EXPECT_FALSE(media_extension_row("jpg").has_value());
  EXPECT_TRUE(is_other_media_extension("thd"));
  EXPECT_FALSE(is_other_media_extension("mp3"));
  EXPECT_FALSE(is_other_media_extension(""));
}

// `n` characters of ASCII source text.
std::u32string code32(std::size_t n) {
  std::u32string out;
  while (out.size() < n) out += U"const x = 1;\n";
  // The loop adds 13 characters at a time and overshoots, so 2100 is cut from 2106. The length
  // must be exact, because the window cases below count bytes.
  return out.substr(0, n);
}

TEST(SniffFormatTest, HeadIsText) {
  std::string code;
  // The repeated line is 61 bytes long with two two-byte characters. The cuts below at 300, 4095
  // and 4096 fall on ASCII; after an edit to this text, check that they don't split a character
  // and change what a case tests.
  while (code.size() < 5000)
    code += "export const caf\u00e9 = (x: number): string => `${x}`;\r\n\t// \u00bd\f\n";
  const std::string mp3 = "\xFF\xFB\x90\x64" + std::string(400, 'a');
  // The explicit length keeps the NUL in the third byte, which a plain literal would stop at.
  const std::string ts = std::string("\x47\x40\x00\x10", 4) + std::string(400, 'a');
  // Window cases put the fault at byte 4096 or across it: mark plus 2046 units is 4094 bytes, so
  // the surrogate pair that follows is split there and is forgiven. The same split at the real end
  // of the data is not. A UTF-32LE mark, FF FE 00 00, also reads as a UTF-16LE mark and a NUL,
  // which is refused, so those rows pass only if the longer mark is recognised.
  struct Case {
    const char* name;
    std::string head;
    bool text;
  } cases[] = {
      {"source code", code, true},
      {"short text", code.substr(0, kTextHeadMinimum - 1), false},
      {"text from byte 4096 on is not looked at", code.substr(0, 4096) + std::string(10, '\0'), true},
      {"a character cut by the window", code.substr(0, 4095) + "\xC3\xA9" + code, true},
      {"a character cut by the end", code.substr(0, 300) + "\xC3", false},
      {"NUL", code.substr(0, 300) + '\0' + code, false},
      {"control byte", code.substr(0, 300) + "\x0B" + code, false},
      {"stray continuation byte", code.substr(0, 300) + "\x80" + code, false},
      {"mp3 frame", mp3, false},
      {"transport stream", ts, false},
      // After a UTF-16 or UTF-32 mark, in either order, however short.
      {"utf-16le", wide(U"let x = 1;\t// caf\u00e9 \U0001F600\r\n", 2, false), true},
      {"utf-16be", wide(U"let x = 1;\t// caf\u00e9 \U0001F600\r\n", 2, true), true},
      {"utf-32le", wide(U"let x = 1;\f\u4e2d\U0001F600\n", 4, false), true},
      {"utf-32be", wide(U"let x = 1;\f\u4e2d\U0001F600\n", 4, true), true},
      {"utf-16 from byte 4096 on is not looked at", wide(code32(2100), 2, false) + std::string(10, '\0'), true},
      {"a utf-16 pair cut by the window", wide(code32(2046) + U"\U0001F600" + code32(10), 2, false), true},
      {"a utf-16 unit cut by the end", wide(U"abc", 2, false) + "d", false},
      {"a utf-16 pair cut by the end", wide(U"abc", 2, false) + "\x3D\xD8"s, false},
      {"a utf-16 low surrogate alone", wide(U"ab", 2, false) + "\x00\xDC"s + wide(U"cd", 2, false, false), false},
      {"a utf-16 high surrogate unpaired", wide(U"ab", 2, true) + "\xD8\x3D\x00\x41"s, false},
      {"a utf-16 NUL", wide(U"ab", 2, false) + "\0\0"s + wide(U"cd", 2, false, false), false},
      {"a utf-16 control", wide(U"ab\x01", 2, true), false},
      {"a utf-32 surrogate", wide(U"ab", 4, false) + "\x00\xD8\x00\x00"s, false},
      {"a utf-32 unit past U+10FFFF", wide(U"ab", 4, true) + "\x00\x11\x00\x00"s, false},
      {"a utf-16 mark alone", "\xFF\xFE", false},
      {"a utf-32 mark alone", "\x00\x00\xFE\xFF"s, false},
      {"a silent mpeg layer I frame", "\xFF\xFE\x90\x00\x12\x34"s + std::string(400, '\0'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(head_is_text(c.head), c.text) << c.name;
}

class ContainerTest : public testing::Test {
 protected:
  // Each test gets a new fixture with empty roots, so the folder must be added before any read. A
  // failed ASSERT here keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(add_allowed_root(roots_, dir_.str()).ok()); }
  std::string put(const std::string& name, const std::string& bytes) {
    test::write_file(dir_ / name, bytes);
    return (dir_ / name).string();
  }
  test::TempDir dir_;
  AllowedRoots roots_;
};

// Entry names decide, and they are case-sensitive. An epub without a mimetype entry needs both
// META-INF/container.xml and an .opf file; a package with both ppt/ and xl/ parts is expected to
// be pptx.
TEST_F(ContainerTest, ZipDocuments) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
    F want;
  } cases[] = {
      {"a.epub", {{"mimetype", "application/epub+zip\n"}, {"OEBPS/x.opf", ""}}, F::epub},
      {"a.odt", {{"mimetype", "application/vnd.oasis.opendocument.text"}}, F::odt},
      {"a.docx", {{"[Content_Types].xml", "x"}, {"word/document.xml", "x"}}, F::docx},
      {"a.pptx", {{"ppt/presentation.xml", "x"}, {"xl/workbook.xml", "x"}}, F::pptx},
      {"a.xlsx", {{"xl/workbook.xml", "x"}}, F::xlsx},
      {"b.epub", {{"META-INF/container.xml", "x"}, {"content.opf", "x"}}, F::epub},
      {"c.epub", {{"META-INF/container.xml", "x"}}, F::unknown},
      {"d.docx", {{"Word/Document.xml", "x"}}, F::unknown},
      {"e.zip", {{"mimetype", "text/plain"}}, F::unknown},
  };
  for (const auto& c : cases) {
    const std::string bytes = test::make_zip(c.entries);
    const std::string path = put(c.name, bytes);
    // First confirms that the head alone stays undecided, which is the state in which the ZIP
    // sniffer is needed.
    EXPECT_EQ(sniff_format(bytes, "docx"), std::nullopt);
    EXPECT_EQ(sniff_zip_document(roots_, path, bytes), c.want) << c.name;
  }
}

TEST_F(ContainerTest, ZipCentralDirectoryLimitsAndDamage) {
  const auto entries = std::vector<std::pair<std::string, std::string>>{
      {"word/document.xml", "x"}, {"word/media/v.mp4", "y"}};
  const std::string good = test::make_zip(entries);
  EXPECT_EQ(list_zip_entries(roots_, put("good.docx", good)),
            (std::vector<std::string>{"word/document.xml", "word/media/v.mp4"}));

  // A directory that claims more than 16 MiB.
  const std::string big = test::make_zip(entries, 16777217);
  EXPECT_EQ(list_zip_entries(roots_, put("big.docx", big)), std::nullopt);
  EXPECT_EQ(sniff_zip_document(roots_, dir_.str() + "/big.docx", big.substr(0, 64)), F::unknown);

  // A name running past the directory makes the whole listing none.
  std::string cut = good;
  const auto dir_at = cut.find("PK\x01\x02");
  // Offset 28 of a central directory header is the low byte of the name length. It goes from 17 to
  // 255, so the first name would end 46 + 255 = 301 bytes in, while both entries together need
  // only about 125.
  cut[dir_at + 28] = static_cast<char>(0xFF);
  EXPECT_EQ(list_zip_entries(roots_, put("cut.docx", cut)), std::nullopt);

  // Too short for an end record, no record, no file and a path outside the roots all give the same
  // nullopt, so a caller can't tell them apart.
  EXPECT_EQ(list_zip_entries(roots_, put("short.zip", "PK\x05\x06")), std::nullopt);
  EXPECT_EQ(list_zip_entries(roots_, put("none.zip", std::string(100, 'a'))), std::nullopt);
  EXPECT_EQ(list_zip_entries(roots_, dir_.str() + "/missing.zip"), std::nullopt);
  EXPECT_EQ(list_zip_entries(roots_, "/etc/passwd"), std::nullopt);
}

TEST_F(ContainerTest, EncryptedOlePackage) {
  const std::string ole = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"s + std::string(600, '\0');
  // "EncryptedPackage" in UTF-16LE, the way an OLE directory stores the name of the stream that
  // holds an encrypted Office document.
  const std::string needle = "E\0n\0c\0r\0y\0p\0t\0e\0d\0P\0a\0c\0k\0a\0g\0e\0"s;
  const std::string in_head = ole + needle;
  // The needle starts at 608 + 70000 = 70608, behind the 65536-byte head passed in below, so it
  // can be found only by reading the end of the file.
  const std::string in_tail = ole + std::string(70000, '\0') + needle;
  const std::string plain = ole + std::string(70000, '\0');
  const auto p1 = put("a.docx", in_head);
  const auto p2 = put("b.pptx", in_tail);
  const auto p3 = put("c.xlsx", plain);
  EXPECT_EQ(sniff_ole_document(roots_, p1, in_head.substr(0, 65536), "docx", in_head.size()),
            F::docx);
  EXPECT_EQ(sniff_ole_document(roots_, p2, in_tail.substr(0, 65536), "pptx", in_tail.size()),
            F::pptx);
  EXPECT_EQ(sniff_ole_document(roots_, p3, plain.substr(0, 65536), "xlsx", plain.size()),
            std::nullopt);
  // The same bytes as p1, which is a.docx on disk: the extension argument picks the answer, not
  // the path. "doc" gives none even with the needle present, and "xlsm" counts as xlsx.
  EXPECT_EQ(sniff_ole_document(roots_, p1, in_head, "doc", in_head.size()), std::nullopt);
  EXPECT_EQ(sniff_ole_document(roots_, p1, in_head, "xlsm", in_head.size()), F::xlsx);
  // A size larger than the file: the tail read fails, no decision.
  EXPECT_EQ(sniff_ole_document(roots_, p2, in_tail.substr(0, 65536), "pptx", in_tail.size() + 9),
            std::nullopt);
}

TEST_F(ContainerTest, ReadHeadIsBounded) {
  const auto p = put("h.bin", std::string(3 << 20, 'z'));
  EXPECT_EQ(read_head(roots_, p, 10)->size(), 10u);
  // A limit above the file's size is no error; the result is simply the 3 MiB there are.
  EXPECT_EQ(read_head(roots_, p, 5u << 20)->size(), 3u << 20);
  // A path outside the roots and a missing file inside them must keep separate error codes.
  EXPECT_EQ(read_head(roots_, "/etc/passwd", 10).error().code, ErrorCode::access_denied);
  EXPECT_EQ(read_head(roots_, dir_.str() + "/none", 10).error().code, ErrorCode::io);
}

}  // namespace
}  // namespace qm
