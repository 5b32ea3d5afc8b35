/*
 * Checks how a path becomes an Item: its names, dates, kind, format, facts, and the reason when it
 * is unsupported. The fixture supplies an allowed folder for the files and a separate one for
 * tools, where a shell script can play ffprobe, so most results depend on bytes written by the
 * test itself. Pictures and documents are built from the few header bytes that decide the outcome.
 * The last tests run scan_probe_worker, where threads draw tasks through a shared atomic index and
 * write each result to the slot of the same number, and compare that route with probe_file or stop
 * it midway.
 */
#include "probe/probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "model/marker.h"
#include "support/image_fixtures.h"
#include "support/probe_fixtures.h"
#include "support/zip_fixture.h"

namespace qm {
namespace {

using namespace std::string_literals;
using nlohmann::json;

// Only dir_ is made an allowed root. The tools live outside it, so scripts and reports are not
// among the files that may be probed.
class ProbeFileTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(add_allowed_root(*roots_, dir_.str()).ok()); }
  // Writes a file into the allowed folder and returns its path, ready to be passed to probe().
  std::string put(const std::string& name, const std::string& bytes) {
    test::write_file(dir_ / name, bytes);
    return (dir_ / name).string();
  }
  // A context whose ffprobe prints `report` (or runs `body` when it starts with "!").
  ToolContext fake_ffprobe(const std::string& report) {
    // The report is printed from a file rather than echoed, so its quotes need no escaping in the
    // script.
    const auto json_file = tools_ / "report.json";
    test::write_file(json_file, report);
    // rfind with position 0 matches only at the start of the text. The mark itself is cut off, so
    // "!sleep 30" runs sleep 30.
    test::write_script(tools_ / "ffprobe", report.rfind('!', 0) == 0
                                               ? report.substr(1)
                                               : "cat '" + json_file.string() + "'");
    return test::dir_tools(roots_, tools_.path());
  }
  // The product's bound by default; the stalled-tool cases pass a short one.
  Item probe(const ToolContext& ctx, const std::string& path,
             std::chrono::milliseconds timeout = kMediaProbeTimeout) {
    return probe_file(*roots_, ctx, "i1", path, CancelToken{}, timeout);
  }
  test::TempDir dir_, tools_;
  SharedRoots roots_ = std::make_shared<AllowedRoots>();
};

// No ffprobe is installed here, so each of these verdicts must be reached without one.
TEST_F(ProbeFileTest, RefusedBeforeTheContent) {
  const auto ctx = test::dir_tools(roots_, tools_.path());
  // The path lies outside the root, so size and date stay 0: nothing about the file is given away
  // beyond what the path itself says. The extension is lowered from JPG to jpg, while the name
  // keeps its case.
  EXPECT_EQ(item_to_json(probe(ctx, "/etc/hostname.JPG")),
            json::parse(R"({"id":"i1","path":"/etc/hostname.JPG","name":"hostname.JPG",
                "dir":"/etc","ext":"jpg","kind":"other","format":"unknown","size":0,
                "modifiedAt":0,"info":{},"supported":false,"unsupportedReason":"accessDenied"})"));

  // A folder and a text file are unknown formats, not read failures. The tga row holds 17 bytes,
  // one short of the least that passes for that type. The last row has a true PNG signature but a
  // name that is not valid UTF-8, and the name alone is enough to refuse it.
  struct Case {
    std::string path;
    UnsupportedReason reason;
  } cases[] = {
      {dir_.str(), UnsupportedReason::unknownFormat},
      {put("empty.jpg", ""), UnsupportedReason::emptyFile},
      {put("x.tga", std::string(17, '\1')), UnsupportedReason::unknownFormat},
      {put("notes.txt", "hello"), UnsupportedReason::unknownFormat},
      {dir_.str() + "/missing.png", UnsupportedReason::readFailed},
      {put("bad\xff.png", "\x89PNG\r\n\x1A\n"), UnsupportedReason::readFailed},
  };
  for (const auto& c : cases) {
    const Item it = probe(ctx, c.path);
    EXPECT_FALSE(it.supported) << c.path;
    EXPECT_EQ(it.unsupported_reason, c.reason) << c.path;
  }
  // The invalid byte is shown as U+FFFD, since JSON text must be valid Unicode. The shown path
  // therefore no longer names the file on disk.
  EXPECT_EQ(probe(ctx, dir_.str() + "/bad\xff.png").path, dir_.str() + "/bad\uFFFD.png");
}

TEST_F(ProbeFileTest, NamesDatesAndMarker) {
  const auto ctx = test::dir_tools(roots_, tools_.path());
  const auto path = put("Doc.PDF", "%PDF-1.4 damaged");
  // UTIME_OMIT leaves the access time as it is. One second before the epoch checks that negative
  // times survive: -1 s becomes -1000 ms. The time has to be set after the content, since writing
  // would move it.
  const timespec times[2] = {{0, UTIME_OMIT}, {-1, 0}};  // 1969-12-31T23:59:59Z
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  const std::string good = R"({"mode":"smart","appVersion":"0.6.0","at":"2025-01-31T09:05:00Z"})";
  // Setting an attribute leaves the modification time alone, so the date set above still holds.
  ASSERT_EQ(::setxattr(path.c_str(), kDoneMarkerAttr, good.data(), good.size(), 0), 0);

  Item it = probe(ctx, path);
  EXPECT_EQ(it.name, "Doc.PDF");
  EXPECT_EQ(it.dir, dir_.str());
  EXPECT_EQ(it.ext, "pdf");
  EXPECT_EQ(it.modified_at, -1000);
  EXPECT_EQ(it.size, 16u);
  EXPECT_EQ(it.format, FileFormat::pdf);
  EXPECT_EQ(it.kind, FileKind::document);
  // A damaged PDF is supported at this stage: its signature decides, and the body is not judged.
  EXPECT_TRUE(it.supported);
  ASSERT_TRUE(it.marker.has_value());
  EXPECT_EQ(it.marker->mode, "smart");

  // The same marker without its date. An incomplete marker is dropped as a whole instead of being
  // returned with a gap.
  const std::string bad = R"({"mode":"smart","appVersion":"0.6.0"})";
  ASSERT_EQ(::setxattr(path.c_str(), kDoneMarkerAttr, bad.data(), bad.size(), 0), 0);
  EXPECT_FALSE(probe(ctx, path).marker.has_value());
}

// The path's own entry and the file it leads to, for a plain file and for a link to it.
TEST_F(ProbeFileTest, RecordsTheEntryAndTheFileItLeadsTo) {
  const auto ctx = test::dir_tools(roots_, tools_.path());
  const auto path = put("notes.txt", "hello");
  const auto link = (dir_ / "link.txt").string();
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  struct stat file {}, entry {};
  // stat follows links and lstat does not, which yields the two expected sides: the file itself
  // and the link's own entry.
  ASSERT_EQ(::stat(path.c_str(), &file), 0);
  ASSERT_EQ(::lstat(link.c_str(), &entry), 0);

  const Item plain = probe(ctx, path);
  ASSERT_TRUE(plain.identity);
  EXPECT_FALSE(plain.identity->is_link);
  EXPECT_EQ(plain.identity->inode, file.st_ino);
  EXPECT_EQ(plain.identity->device, file.st_dev);
  // For a plain file, the entry and the file it leads to are the same inode.
  EXPECT_EQ(plain.identity->entry_inode, file.st_ino);
  EXPECT_EQ(plain.identity->size, 5u);
  EXPECT_EQ(plain.identity->modified,
            (FileTime{file.st_mtim.tv_sec, static_cast<std::uint32_t>(file.st_mtim.tv_nsec)}));

  const Item linked = probe(ctx, link);
  ASSERT_TRUE(linked.identity);
  EXPECT_TRUE(linked.identity->is_link);
  // For a link the two differ: entry_inode is the link's own, inode that of its target. The size
  // is the target's 5 bytes, not the length of the path stored in the link.
  EXPECT_EQ(linked.identity->entry_inode, entry.st_ino);
  EXPECT_EQ(linked.identity->inode, file.st_ino);
  EXPECT_EQ(linked.identity->size, 5u);
  // Nothing the probe could not open.
  EXPECT_FALSE(probe(ctx, dir_.str() + "/missing.txt").identity);
}

TEST_F(ProbeFileTest, Documents) {
  const auto ctx = test::dir_tools(roots_, tools_.path());
  // The text EncryptedPackage with a zero after each letter, as UTF-16LE stores it. The s suffix
  // matters: without it the string would end at the first zero.
  const std::string needle = "E\0n\0c\0r\0y\0p\0t\0e\0d\0P\0a\0c\0k\0a\0g\0e\0"s;
  // An encrypted Office document is not a ZIP but an OLE container, so the format can come only
  // from the extension, and the text above marks it as encrypted. It is still supported.
  const Item ole =
      probe(ctx, put("locked.docx", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"s + std::string(100, '\0') +
                                        needle));
  EXPECT_TRUE(ole.supported);
  EXPECT_EQ(ole.format, FileFormat::docx);
  EXPECT_EQ(media_info_to_json(ole.info), json::parse(R"({"encrypted":true})"));

  // Entry names alone decide here, since each part holds just an "x": word/document.xml makes it a
  // docx, and a .mov under word/media sets embeddedVideo.
  const Item docx = probe(ctx, put("a.docx", test::make_zip({{"word/document.xml", "x"},
                                                              {"word/media/v.mov", "x"}})));
  EXPECT_EQ(docx.format, FileFormat::docx);
  EXPECT_EQ(media_info_to_json(docx.info), json::parse(R"({"signed":false,"embeddedVideo":true})"));

  // Being a ZIP is not enough, the package needs an Office part inside.
  const Item zip = probe(ctx, put("a.zip", test::make_zip({{"readme.txt", "x"}})));
  EXPECT_EQ(zip.unsupported_reason, UnsupportedReason::unknownFormat);
}

TEST_F(ProbeFileTest, Zip64PackagesAreDocuments) {
  // Info-ZIP's -fz writes ZIP64 records everywhere: the end record's offset reads 0xFFFFFFFF.
  const auto ctx = test::dir_tools(roots_, tools_.path());
  test::TempDir src;
  test::write_file(src / "[Content_Types].xml", "<Types/>");
  test::write_file(src / "word/document.xml", "<w:document/>");
  test::write_file(src / "word/media/v.mp4", "x");
  test::write_file(src / "_xmlsignatures/sig1.xml", "<s/>");
  const auto doc = dir_ / "forced64.docx";
  // The entries cover each fact that is read: the document part, a video and a signature. All of
  // them have to be found through the ZIP64 records.
  ASSERT_TRUE(test::info_zip(src.path(), doc, "-fz",
                             {"[Content_Types].xml", "word/document.xml", "word/media/v.mp4",
                              "_xmlsignatures/sig1.xml"}));
  const std::string bytes = test::read_file(doc);
  // Checks the fixture itself. Were these records missing, the test would pass on an ordinary ZIP
  // and prove nothing.
  ASSERT_NE(bytes.find("PK\x06\x06"), std::string::npos);
  // The end record closes with a 4-byte offset and a 2-byte comment length, and there is no
  // comment. The offset therefore starts 6 bytes before the end of the file.
  ASSERT_EQ(bytes.substr(bytes.size() - 6, 4), "\xFF\xFF\xFF\xFF"s);

  const Item item = probe(ctx, doc.string());
  EXPECT_TRUE(item.supported);
  EXPECT_EQ(item.format, FileFormat::docx);
  EXPECT_EQ(media_info_to_json(item.info), json::parse(R"({"signed":true,"embeddedVideo":true})"));
}

// Shows how the extension, the first bytes and ffprobe's answer are weighed against one another.
// The fake always offers an answer, so a row that stays unknown was refused by a rule and not for
// want of a report.
TEST_F(ProbeFileTest, MediaThroughFakeFfprobe) {
  const std::string audio_stream =
      R"({"codec_type":"audio","codec_name":"ac3","sample_rate":"48000","channels":2})";
  const std::string video_stream =
      R"({"codec_type":"video","codec_name":"h264","width":64,"height":48})";
  const std::string cover_stream =
      R"({"codec_type":"video","codec_name":"mjpeg","width":8,"height":8,"disposition":{"attached_pic":1}})";
  auto report = [](const std::string& streams, int score) {
    return R"({"format":{"probe_score":)" + std::to_string(score) + R"(},"streams":[)" + streams +
           "]}";
  };
  // A box of 20 bytes, 0x14: size, type, brand, version and one compatible brand, four bytes each.
  // The literal is split after \x14 because the f of ftyp is a hex digit and would be read as part
  // of the escape.
  const std::string mp4_head = "\0\0\0\x14" "ftypisom\0\0\0\0isom"s;
  // Without a known signature the report has to earn the type: a score of 50 is enough and 24 is
  // not, and an mp3 holding only video is refused. With an MP4 signature, a failed probe still
  // keeps the format and the video kind. A good report of sound alone turns an MP4 into audio,
  // signature or not.
  struct Case {
    const char* name;
    std::string file, bytes, report;
    FileFormat format;
    FileKind kind;
    std::optional<UnsupportedReason> reason;
  } cases[] = {
      {"open row with sound", "x.ac3", "\x0B\x77zz", report(audio_stream, 50),
       FileFormat::otherAudio, FileKind::audio, std::nullopt},
      {"open row, score 24", "y.ac3", "\x0B\x77zz", report(audio_stream, 24), FileFormat::unknown,
       FileKind::other, UnsupportedReason::unknownFormat},
      {"open row with video", "z.mxf", "zzzz", report(video_stream, 100), FileFormat::otherVideo,
       FileKind::video, std::nullopt},
      {"mp3 row with only video", "v.mp3", "zzzz", report(video_stream, 100), FileFormat::unknown,
       FileKind::other, UnsupportedReason::unknownFormat},
      {"mp4 row with sound only", "s.mp4", "zzzz", report(audio_stream, 100), FileFormat::mp4,
       FileKind::audio, std::nullopt},
      {"sniffed mp4, sound only", "a.mp4", mp4_head, report(audio_stream, 100), FileFormat::mp4,
       FileKind::audio, std::nullopt},
      {"sniffed mp4, cover only", "c.mp4", mp4_head, report(cover_stream, 100), FileFormat::mp4,
       FileKind::video, UnsupportedReason::probeFailed},
      {"sniffed mp4, not json", "j.mp4", mp4_head, "garbage", FileFormat::mp4, FileKind::video,
       UnsupportedReason::probeFailed},
      {"sniffed mp4, stalled", "t.mp4", mp4_head, "!sleep 30", FileFormat::mp4, FileKind::video,
       UnsupportedReason::probeFailed},
      {"open row, stalled", "t.ac3", "zzzz", "!sleep 30", FileFormat::unknown, FileKind::other,
       UnsupportedReason::probeFailed},
      // ffprobe would call it a video: it never runs on text.
      {"source code under a media name", "app.ts", std::string(300, 'x') + "\nexport {};\n",
       report(video_stream, 100), FileFormat::unknown, FileKind::other, UnsupportedReason::unknownFormat},
      // UTF-16LE's mark (FF FE) would read as an MP3 frame's sync.
      {"utf-16le source under a media name", "le.ts", "\xFF\xFE" "e\0x\0p\0o\0r\0t\0;\0\n\0"s,
       report(audio_stream, 100), FileFormat::unknown, FileKind::other, UnsupportedReason::unknownFormat},
      {"utf-16be source under a media name", "be.ts", "\xFE\xFF" "\0e\0x\0p\0o\0r\0t\0;\0\n"s,
       report(video_stream, 100), FileFormat::unknown, FileKind::other, UnsupportedReason::unknownFormat},
      {"utf-32le notes under a sound name", "n.mp3", "\xFF\xFE\0\0" "h\0\0\0i\0\0\0"s,
       report(audio_stream, 100), FileFormat::unknown, FileKind::other, UnsupportedReason::unknownFormat},
      {"utf-16le notes", "n.txt", "\xFF\xFE" "h\0i\0"s, report(audio_stream, 100),
       FileFormat::unknown, FileKind::other, UnsupportedReason::unknownFormat},
  };
  for (const auto& c : cases) {
    const auto ctx = fake_ffprobe(c.report);
    // Stalled rows get 2 s instead of the product's bound, so the test need not sit it out. That
    // is still well below the script's 30 s.
    const bool stalls = c.report.rfind("!sleep", 0) == 0;
    const Item it = probe(ctx, put(c.file, c.bytes),
                          stalls ? std::chrono::milliseconds(2000) : kMediaProbeTimeout);
    EXPECT_EQ(it.format, c.format) << c.name;
    EXPECT_EQ(it.kind, c.kind) << c.name;
    EXPECT_EQ(it.unsupported_reason, c.reason) << c.name;
    // A reason and support exclude each other: supported holds exactly when no reason is given.
    EXPECT_EQ(it.supported, !c.reason) << c.name;
  }

  // Without ffprobe a sniffed video keeps its kind; an extension-only file stays unknown.
  std::filesystem::remove(tools_ / "ffprobe");
  // The context is built again after the script is removed, so that it reflects a folder without
  // ffprobe.
  const auto none = test::dir_tools(roots_, tools_.path());
  const Item video = probe(none, put("n.mp4", mp4_head));
  EXPECT_EQ(video.kind, FileKind::video);
  EXPECT_EQ(video.unsupported_reason, UnsupportedReason::engineMissing);
  const Item ext_only = probe(none, put("n.ac3", "zzzz"));
  EXPECT_EQ(ext_only.kind, FileKind::other);
  EXPECT_EQ(ext_only.unsupported_reason, UnsupportedReason::engineMissing);
}

// A PNG header alone: IHDR of w × h, then IEND.
std::string png_header(uint32_t w, uint32_t h) {
  std::string ihdr;
  test::put_be32(ihdr, w);
  test::put_be32(ihdr, h);
  // There is no pixel data in the file, so a size can come only from the header, and a huge
  // picture costs a few bytes.
  ihdr += "\x08\x06\0\0\0"s;
  return "\x89PNG\r\n\x1A\n"s + test::png_chunk("IHDR", ihdr) + test::png_chunk("IEND", "");
}

// A baseline JPEG's frame header alone: w × h, three components.
std::string jpeg_header(uint32_t w, uint32_t h) {
  std::string sof = "\xFF\xD8\xFF\xC0\0\x11\x08"s;
  // The frame header puts the height before the width, each as two bytes with the high one first.
  // Sides over 65,535 would lose their upper bits here.
  sof += static_cast<char>(h >> 8);
  sof += static_cast<char>(h);
  sof += static_cast<char>(w >> 8);
  sof += static_cast<char>(w);
  return sof + "\x03\x01\x22\0\x02\x11\x01\x03\x11\x01\xFF\xD9"s;
}

// A WebP's VP8X header alone: a w × h canvas, animated or still.
std::string webp_canvas(uint32_t w, uint32_t h, bool animated) {
  // The RIFF size 0x16 is 22 bytes: 4 for WEBP, 8 for the chunk's header and 10 for its content.
  // The flags, the reserved bytes and the two sides written below must add up to those 10.
  std::string out = "RIFF\x16\0\0\0WEBPVP8X\x0A\0\0\0"s;
  out += animated ? '\x02' : '\0';
  out += "\0\0\0"s;
  // The canvas is stored as side minus one in 24 bits, so 16,384 is written as 16,383. A side of 0
  // would wrap and must not be passed.
  test::put_le24(out, w - 1);
  test::put_le24(out, h - 1);
  return out;
}

TEST_F(ProbeFileTest, PicturesBeyondTheirDecoderAreRefusedWithTheirSize) {
  const auto ctx = test::dir_tools(roots_, tools_.path());
  const std::string heic = test::make_heic_with_alpha(64, 64);
  // Each limit is tried on both sides of its edge where there is one. A refused picture still
  // reports its kind and true size, so the reason can be shown along with the numbers.
  struct Case {
    const char* name;
    std::string file, bytes;
    uint32_t width, height;
    bool refused;
  } cases[] = {
      // libpng takes sides up to its user limit, 1,000,000.
      {"png one pixel wide", "tall.png", png_header(1, 17'000'000), 1, 17'000'000, true},
      {"png one pixel high", "wide.png", png_header(17'000'000, 1), 17'000'000, 1, true},
      {"png at libpng's limit", "edge.png", png_header(1'000'000, 1), 1'000'000, 1, false},
      {"png past libpng's limit", "past.png", png_header(3, 1'000'001), 3, 1'000'001, true},
      // libjpeg takes 65,500 of the 65,535 a frame header states.
      {"jpeg at libjpeg's limit", "edge.jpg", jpeg_header(65'500, 8), 65'500, 8, false},
      {"jpeg past libjpeg's limit", "past.jpg", jpeg_header(8, 65'501), 8, 65'501, true},
      // A still WebP's bitstream holds 14-bit sides; an animation's canvas may be larger.
      {"webp still at the limit", "edge.webp", webp_canvas(16'384, 2, false), 16'384, 2, false},
      {"webp still past the limit", "past.webp", webp_canvas(16'385, 2, false), 16'385, 2, true},
      {"webp animation canvas", "anim.webp", webp_canvas(20'000, 2, true), 20'000, 2, false},
      // giflib takes every side a GIF states.
      {"gif at 65,535", "wide.gif", "GIF89a\xFF\xFF\x01\0\0\0\0\x3B"s, 65'535, 1, false},
  };
  for (const Case& c : cases) {
    const Item it = probe(ctx, put(c.file, c.bytes));
    EXPECT_EQ(it.kind, FileKind::image) << c.name;
    EXPECT_EQ(it.info.width, c.width) << c.name;
    EXPECT_EQ(it.info.height, c.height) << c.name;
    EXPECT_EQ(it.supported, !c.refused) << c.name;
    EXPECT_EQ(it.unsupported_reason,
              c.refused ? std::optional(UnsupportedReason::tooLarge) : std::nullopt)
        << c.name;
  }
  // The spelling used in the JSON is checked too, as the comparison above sees only the enum.
  EXPECT_EQ(item_to_json(probe(ctx, put("j.png", png_header(1, 17'000'000))))["unsupportedReason"],
            "tooLarge");

  // libheif refuses a side over 32,768.
  if (heic.empty()) GTEST_SKIP() << "libheif has no HEVC encoder here";
  // The real picture is 64x64 and only its stated size is changed. 32,769 is one past the limit
  // and is refused, 32,768 below is the last side accepted.
  const Item over = probe(ctx, put("past.heic", test::heif_stating(heic, 32'769, 64)));
  EXPECT_EQ(over.info.width, 32'769u);
  EXPECT_EQ(over.unsupported_reason, UnsupportedReason::tooLarge);
  const Item edge = probe(ctx, put("edge.heic", test::heif_stating(heic, 32'768, 64)));
  EXPECT_EQ(edge.info.width, 32'768u);
  EXPECT_TRUE(edge.supported);
}

// The real ffprobe confirms what the fake showed: an .mp4 holding just sound becomes audio but
// keeps its mp4 format.
TEST_F(ProbeFileTest, RealClipWithSoundOnly) {
  const auto path = dir_ / "song.mp4";
  ASSERT_TRUE(test::make_clip(path, "audio"));
  const Item it = probe(test::path_tools(roots_), path.string());
  EXPECT_EQ(it.format, FileFormat::mp4);
  EXPECT_EQ(it.kind, FileKind::audio);
  EXPECT_TRUE(it.supported);
  EXPECT_EQ(it.info.codec, "aac");
}

TEST_F(ProbeFileTest, IconFileIsAnImageOnlyPicture) {
  // Three PNG images of 16, 48 and 32 pixels in one ICO.
  std::string images[3];
  // The largest image stands in the middle, so taking either the first or the last entry would
  // give the wrong size.
  const int sizes[3] = {16, 48, 32};
  for (int i = 0; i < 3; ++i) {
    const auto png = dir_ / ("s" + std::to_string(i) + ".png");
    ASSERT_TRUE(test::sh("ffmpeg -nostdin -v error -y -f lavfi -i color=c=blue:s=" +
                         std::to_string(sizes[i]) + "x" + std::to_string(sizes[i]) +
                         " -frames:v 1 '" + png.string() + "'"));
    images[i] = test::read_file(png);
  }
  // The header ends with the number of images, 3, stored low byte first.
  std::string ico = "\0\0\1\0\3\0"s;
  // The first image follows the 6-byte header and three directory entries of 16 bytes, at 6 + 48 =
  // 54.
  std::uint32_t offset = 6 + 3 * 16;
  for (int i = 0; i < 3; ++i) {
    // Width and height take one byte each, which is enough for these sizes.
    ico += static_cast<char>(sizes[i]);
    ico += static_cast<char>(sizes[i]);
    ico += "\0\0"s;
    test::put16(ico, 1);
    test::put16(ico, 32);
    test::put32(ico, static_cast<std::uint32_t>(images[i].size()));
    test::put32(ico, offset);
    // Each image begins where the one before it ends, so the second lies at 54 plus the size of
    // the first.
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  // The images have to follow in the order of their directory entries, or the offsets written
  // above would point at the wrong data.
  for (const auto& img : images) ico += img;
  const auto ctx = test::dir_tools(roots_, tools_.path());
  const Item it = probe(ctx, put("app.ico", ico));
  EXPECT_EQ(it.format, FileFormat::otherImage);
  EXPECT_EQ(it.kind, FileKind::image);
  EXPECT_TRUE(it.supported);
  // The picture's size is that of its largest image, 48, not of the first one listed.
  EXPECT_EQ(it.info.width, 48u);
  EXPECT_EQ(it.info.height, 48u);
  // The same bytes under another extension are not an image-only picture.
  EXPECT_EQ(probe(ctx, put("app.bin", ico)).unsupported_reason, UnsupportedReason::unknownFormat);
}

TEST(ImageOnlyMagicTest, Table) {
  using namespace std::string_literals;
  // Data shorter than the signature must not match. TGA has no signature to look for, so any 18
  // bytes pass under that extension and 17 do not. In the last line the bytes that fit ico are
  // refused for cur, so the extension chooses the rule.
  EXPECT_TRUE(image_only_magic_matches("icns\0\0"s, "icns"));
  EXPECT_FALSE(image_only_magic_matches("icn", "icns"));
  EXPECT_TRUE(image_only_magic_matches("\0\0\1\0"s, "ico"));
  EXPECT_TRUE(image_only_magic_matches(std::string(18, 'x'), "tga"));
  EXPECT_FALSE(image_only_magic_matches(std::string(17, 'x'), "tga"));
  EXPECT_TRUE(image_only_magic_matches("\0\0\0\x0CjP  \r\n\x87\n"s, "jpx"));
  EXPECT_TRUE(image_only_magic_matches("\xFF\x4F\xFF\x51", "j2k"));
  EXPECT_FALSE(image_only_magic_matches("\0\0\1\0"s, "cur"));
}

TEST_F(ProbeFileTest, ScanWorkersCoverEveryTaskOnce) {
  std::vector<ProbeTask> tasks;
  for (int i = 0; i < 7; ++i)
    tasks.push_back({put("f" + std::to_string(i) + ".txt", "x"), "i" + std::to_string(i), "r1",
                     "f" + std::to_string(i) + ".txt"});
  // A missing file without root details. A failed probe has to fill its slot like any other, and
  // absent fields must stay absent.
  tasks.push_back({dir_.str() + "/gone.txt", "i7", std::nullopt, std::nullopt});
  const auto ctx = test::dir_tools(roots_, tools_.path());
  // Shared by both threads: each draws the next index from it, so no list of tasks has to be
  // divided beforehand.
  std::atomic<std::size_t> next{0};
  // Sized in advance, because the threads write to separate elements without a lock. Growing the
  // vector while they run would move those elements.
  std::vector<Item> items(tasks.size());
  const CancelToken whole;
  std::thread a([&] { scan_probe_worker(tasks, next, items, *roots_, ctx, whole); });
  std::thread b([&] { scan_probe_worker(tasks, next, items, *roots_, ctx, whole); });
  a.join();
  b.join();
  // Each result has to sit at the index of its task, whichever thread handled it, and carry over
  // the task's root and relative path.
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    EXPECT_EQ(items[i].id, tasks[i].id);
    EXPECT_EQ(items[i].root_id, tasks[i].root_id);
    EXPECT_EQ(items[i].rel_path, tasks[i].rel_path);
  }
}

// Files found by a folder walk are opened inside their folder: the items are those of their
// paths, whatever stands there by the time of the probe.
TEST_F(ProbeFileTest, ScanWorkersProbeWalkedFilesAsTheirPathsDo) {
  test::TempDir outside;
  test::write_file(outside / "secret.txt", "secret");
  put("notes.txt", "hello");
  const std::string marked = put("marked.txt", "made");
  const std::string mark = R"({"mode":"smart","appVersion":"0.6.0","at":"2025-01-31T09:05:00Z"})";
  ASSERT_EQ(::setxattr(marked.c_str(), kDoneMarkerAttr, mark.data(), mark.size(), 0), 0);
  put("empty.txt", "");
  // A link inside the folder that leads out of it. The file it points to exists and could be read,
  // so only the root rule can refuse it.
  ASSERT_EQ(::symlink((outside / "secret.txt").c_str(), (dir_ / "out.txt").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ / "notes.txt").c_str(), (dir_ / "in.txt").c_str()), 0);
  std::filesystem::create_directories(dir_ / "sub");
  put("sub/deep.txt", "deep");
  // Opening a pipe for reading normally waits for a writer, and there is none. A probe that did so
  // would hang this test.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.txt").c_str(), 0600), 0);
  // Positions matter: the checks at the end use 1 for the marked file and 3 for the link leading
  // outside. One name stands twice, so a repeated file must give the same item again.
  const char* names[] = {"notes.txt", "marked.txt", "empty.txt", "out.txt", "in.txt", "sub",
                         "sub/deep.txt", "pipe.txt", "gone.txt", "notes.txt"};
  std::vector<ProbeTask> tasks;
  for (const char* name : names)
    tasks.push_back({(dir_ / name).string(), "i" + std::to_string(tasks.size()), "r1", name});
  const auto ctx = test::dir_tools(roots_, tools_.path());
  std::atomic<std::size_t> next{0};
  std::vector<Item> items(tasks.size());
  scan_probe_worker(tasks, next, items, *roots_, ctx, CancelToken{});
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    Item want = probe_file(*roots_, ctx, tasks[i].id, tasks[i].path, CancelToken{});
    // probe_file is not told of a folder, so these two fields are copied in before the comparison.
    want.root_id = tasks[i].root_id;
    want.rel_path = tasks[i].rel_path;
    EXPECT_EQ(item_to_json(items[i]), item_to_json(want)) << tasks[i].path;
    // The identity is compared on its own, so the check does not depend on what the JSON carries.
    EXPECT_EQ(items[i].identity, want.identity) << tasks[i].path;
  }
  // Both routes could agree on a wrong answer, so the two results that matter most are also stated
  // outright.
  EXPECT_EQ(items[3].unsupported_reason, UnsupportedReason::accessDenied);
  EXPECT_TRUE(items[1].marker);
}

// A stop kills the ffprobe under way: its item and the tasks after it stay empty, the ones
// probed before keep theirs.
TEST_F(ProbeFileTest, ScanWorkerStopKillsTheRunningProbe) {
  const auto started = tools_ / "started";
  const auto release = tools_ / "release";
  // Nobody ever opens this pipe for writing, so the script stays blocked on its read until it is
  // killed.
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  // The script writes its own process number first. That tells the test that it is running and
  // gives it something to look for afterwards.
  const auto ctx = fake_ffprobe("!echo $$ > '" + started.string() + "'\nread line < '" +
                                release.string() + "'\nexit 1");
  // The text file needs no ffprobe, so it is finished before the worker blocks on the second task.
  // The third is there to show that nothing is started after the stop.
  const std::vector<ProbeTask> tasks = {{put("a.txt", "x"), "i0", std::nullopt, std::nullopt},
                                        {put("held.mp4", "x"), "i1", std::nullopt, std::nullopt},
                                        {put("next.mp4", "x"), "i2", std::nullopt, std::nullopt}};
  std::atomic<std::size_t> next{0};
  std::vector<Item> items(tasks.size());
  CancelToken stop;
  std::thread worker([&] { scan_probe_worker(tasks, next, items, *roots_, ctx, stop); });
  // Until the fake holds (bounded, so a fake that never starts fails rather than hangs).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The loop relies on the file reading as empty until the script has written its number.
  while (test::read_file(started).empty() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string pid_text = test::read_file(started);
  stop.cancel();
  worker.join();
  // Checked only after the join: a failed assertion returns from the test, and destroying a thread
  // that has not been joined ends the whole program.
  ASSERT_FALSE(pid_text.empty());
  const pid_t fake = std::stoi(pid_text);
  EXPECT_EQ(items[0].id, "i0");
  EXPECT_TRUE(items[1].id.empty());
  EXPECT_TRUE(items[2].id.empty());
  // Signal 0 sends nothing and only asks whether the process exists. A killed child that nobody
  // has waited for still exists, so failure here means it was also reaped.
  EXPECT_NE(::kill(fake, 0), 0);  // killed and reaped
}

}  // namespace
}  // namespace qm
