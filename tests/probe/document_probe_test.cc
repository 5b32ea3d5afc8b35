/*
 * Checks which facts the document probe reports: page count, encryption and signatures for PDFs;
 * signature parts, embedded video and the largest picture for Office archives. Most tests write
 * small files into a temporary folder that the fixture has allowed, probe them and compare the
 * MediaInfo, where an absent value means not learned and differs from false or zero. Some PDFs go
 * through the qpdf command, others are written as they stand because a rewrite would change what
 * is being tested. Further tests call the windowed input, the signature search and the trailer
 * reader directly.
 */
#include "probe/document_probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <qpdf/BufferInputSource.hh>

#include "base/size_caps.h"
#include "probe/pdf_input.h"
#include "probe/pdf_trailer.h"
#include "probe/probe.h"
#include "support/jpeg_bytes.h"
#include "support/png_bytes.h"
#include "support/probe_fixtures.h"
#include "support/zip_fixture.h"

namespace qm {
namespace {

// A small PDF source; qpdf rebuilds its cross-reference table.
std::string pdf_source(const std::string& pages_kids, int count, const std::string& extra = "") {
  std::string s = "%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 2 0 R";
  // A non-empty `extra` must define object 5, because the form added here refers to it.
  if (!extra.empty()) s += " /AcroForm << /Fields [5 0 R] /SigFlags 3 >>";
  s += " >> endobj\n";
  s += "2 0 obj << /Type /Pages /Kids [" + pages_kids + "] /Count " + std::to_string(count) +
       " >> endobj\n";
  // Object 3 is the one page written, so `pages_kids` has to be empty or "3 0 R".
  if (!pages_kids.empty())
    s += "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >> endobj\n";
  s += extra;
  s += "trailer << /Root 1 0 R /Size 9 >>\n%%EOF\n";
  return s;
}

class DocumentProbeTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(add_allowed_root(roots_, dir_.str()).ok()); }
  // Writes `source` and lets qpdf rewrite it with `qpdf_args`; returns the output path.
  std::string make_pdf(const std::string& name, const std::string& source,
                       const std::string& qpdf_args = "") {
    const auto src = dir_ / (name + ".src");
    const auto out = dir_ / name;
    test::write_file(src, source);
    // Exit status 3 means "succeeded with warnings" (the hand-written xref is rebuilt).
    const int rc = std::system(("qpdf " + qpdf_args + " '" + src.string() + "' '" + out.string() +
                                "' 2>/dev/null")
                                   .c_str());
    EXPECT_TRUE(WIFEXITED(rc) && (WEXITSTATUS(rc) == 0 || WEXITSTATUS(rc) == 3)) << name;
    return out.string();
  }
  MediaInfo probe(const std::string& path) {
    return probe_pdf(roots_, path, std::filesystem::file_size(path));
  }
  test::TempDir dir_;
  AllowedRoots roots_;
};

TEST_F(DocumentProbeTest, PdfsMadeByQpdf) {
  const auto plain = probe(make_pdf("plain.pdf", pdf_source("3 0 R", 1)));
  EXPECT_EQ(plain.pages, 1u);
  EXPECT_EQ(plain.encrypted, false);
  EXPECT_EQ(plain.is_signed, false);

  const auto locked = probe(make_pdf("locked.pdf", pdf_source("3 0 R", 1),
                                     "--encrypt user owner 256 --"));
  EXPECT_EQ(locked.encrypted, true);
  EXPECT_FALSE(locked.pages.has_value());  // the user password stops the load

  // An empty user password opens the document without asking, so the page count is learned
  // although the file is encrypted.
  const auto owner_only = probe(make_pdf("owner.pdf", pdf_source("3 0 R", 1),
                                         "--encrypt '' owner 256 --"));
  EXPECT_EQ(owner_only.encrypted, true);
  EXPECT_EQ(owner_only.pages, 1u);

  const std::string sig =
      "4 0 obj << /Type /Sig /Filter /Adobe.PPKLite /ByteRange [0 10 20 30] "
      "/Contents <0011223344> >> endobj\n"
      "5 0 obj << /FT /Sig /T (Signature1) /V 4 0 R >> endobj\n";
  const auto signed_pdf = probe(make_pdf("signed.pdf", pdf_source("3 0 R", 1, sig)));
  EXPECT_EQ(signed_pdf.is_signed, true);
  EXPECT_EQ(signed_pdf.pages, 1u);

  // Zero pages counts as not learned, and the JSON leaves the key out instead of writing 0.
  const auto empty = probe(make_pdf("empty.pdf", pdf_source("", 0)));
  EXPECT_FALSE(empty.pages.has_value());
  EXPECT_EQ(media_info_to_json(empty).count("pages"), 0u);

  // A count that does not fit 32 bits is not a page count.
  const auto huge = probe(make_pdf("huge.pdf", pdf_source("3 0 R", 0).replace(
                                                   pdf_source("3 0 R", 0).find("/Count 0"), 8,
                                                   "/Count 99999999999")));
  EXPECT_FALSE(huge.pages.has_value());
}

// qpdf reads the file through the stop: a stopped probe learns no page count, and the item of a
// stopped scan is left out.
TEST_F(DocumentProbeTest, AStopEndsTheParse) {
  const auto path = make_pdf("pages.pdf", pdf_source("3 0 R", 1));
  const auto file = CheckedFile::open(roots_, path);
  ASSERT_TRUE(file);
  const auto size = std::filesystem::file_size(path);
  CancelToken stop;
  // The same open file first gives a page count, so the absent one after cancel() is due to the
  // stop.
  EXPECT_EQ(probe_pdf(*file, size, &stop).pages, 1u);
  stop.cancel();
  EXPECT_FALSE(probe_pdf(*file, size, &stop).pages.has_value());
  const auto shared = std::make_shared<AllowedRoots>();
  ASSERT_TRUE(add_allowed_root(*shared, dir_.str()).ok());
  const ToolContext ctx = test::dir_tools(shared, dir_.path());
  EXPECT_EQ(probe_file(*shared, ctx, "i1", path, CancelToken{}).id, "i1");
  EXPECT_TRUE(probe_file(*shared, ctx, "i1", path, stop).id.empty());
}

// The windowed file source answers every read, seek and line search as qpdf's own source over
// the same bytes does, across window boundaries and at the end of the file.
TEST_F(DocumentProbeTest, FileWindowReadsLikeQpdfsBuffer) {
  std::string bytes;
  // Lines of 1 to 97 letters end in LF or CR LF LF, so runs and line ends fall at varying places
  // around the window edges. The text is over three windows long.
  for (size_t i = 0; bytes.size() < 3 * kPdfFileWindow + 500; ++i)
    bytes += std::string(i % 97 + 1, static_cast<char>('a' + i % 26)) + (i % 3 ? "\n" : "\r\n\n");
  bytes += "tail without an end of line";
  const auto path = dir_ / "window.bin";
  test::write_file(path, bytes);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto window = file_window_input(fd, bytes.size(), "window");
  BufferInputSource plain("plain", bytes);
  const qpdf_offset_t end = static_cast<qpdf_offset_t>(bytes.size());
  const auto window_size = static_cast<qpdf_offset_t>(kPdfFileWindow);
  const qpdf_offset_t starts[] = {0, 5, window_size - 3, window_size, 2 * window_size + 17,
                                  end - 40, end - 1, end};
  for (const qpdf_offset_t at : starts) {
    window->seek(at, SEEK_SET);
    plain.seek(at, SEEK_SET);
    // Each step goes on from where the last one stopped, so a wrong position would show in the
    // following steps too, and a start just before a window edge is carried across it.
    for (int step = 0; step < 40; ++step) {
      EXPECT_EQ(window->findAndSkipNextEOL(), plain.findAndSkipNextEOL()) << at << " " << step;
      EXPECT_EQ(window->tell(), plain.tell()) << at << " " << step;
      char a[300] = {}, b[300] = {};
      // Grows by 7 from 0 to 39 × 7 = 273, which stays below the 300 bytes of the buffers.
      const size_t n = static_cast<size_t>(step * 7 % 300);
      EXPECT_EQ(window->read(a, n), plain.read(b, n)) << at << " " << step;
      EXPECT_EQ(std::string(a, n), std::string(b, n)) << at << " " << step;
      EXPECT_EQ(window->getLastOffset(), plain.getLastOffset()) << at << " " << step;
    }
  }
  window->seek(-10, SEEK_END);
  plain.seek(-10, SEEK_END);
  EXPECT_EQ(window->tell(), plain.tell());
  // From 10 before the end, 4 forward gives end - 6; unreadCh steps back one, to end - 7.
  window->seek(4, SEEK_CUR);
  EXPECT_EQ(window->tell(), end - 6);
  window->unreadCh('x');
  EXPECT_EQ(window->tell(), end - 7);
  EXPECT_THROW(window->seek(-1, SEEK_SET), std::runtime_error);
  // The window reads through fd, so it goes before the descriptor is closed.
  window.reset();
  ::close(fd);
}

TEST_F(DocumentProbeTest, DamagedAndUnreadable) {
  const auto damaged = dir_ / "damaged.pdf";
  // There are no objects here to parse, but the name /Encrypt in the raw bytes is enough to report
  // encryption, while the page count stays absent.
  test::write_file(damaged, "%PDF-1.4 garbage /Encrypt garbage");
  const auto d = probe(damaged.string());
  EXPECT_EQ(d.encrypted, true);
  EXPECT_FALSE(d.pages.has_value());
  // A path outside the allowed folder and a missing file both leave the result empty; even the
  // flags are absent, not false.
  EXPECT_EQ(probe_pdf(roots_, "/etc/passwd", 100), MediaInfo{});
  EXPECT_EQ(probe_pdf(roots_, (dir_ / "missing.pdf").string(), 100), MediaInfo{});
}

TEST_F(DocumentProbeTest, PiecewiseReadingSplitsNoMatch) {
  // Read a piece at a time: a signature or "/Encrypt" across a 1 MiB boundary is still found.
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Case {
    std::size_t at;  // where the marker text starts
    const char* text;
    bool is_signed, encrypted;
  };
  // The first marker starts 5 bytes before a boundary and is split into /Byte and Range, the
  // second 4 bytes before one, into /Enc and rypt. The third shows that /ByteRange alone is no
  // signature.
  const Case cases[] = {
      {kMiB - 5, "/ByteRange [0 1 2 3] /Contents <00>", true, false},
      {2 * kMiB - 4, "/Encrypt 2 0 R", false, true},
      {3 * kMiB - 100, "/ByteRange [0 1 2 3]", false, false},  // no /Contents near it
  };
  for (const Case& c : cases) {
    // The header line is 9 bytes long, so c.at - 9 spaces put the marker at exactly c.at.
    std::string bytes = "%PDF-1.4\n" + std::string(c.at - 9, ' ') + c.text;
    bytes += std::string(5000, ' ') + "\n%%EOF\n";
    const auto path = dir_ / "pieces.pdf";
    test::write_file(path, bytes);
    const auto info = probe(path.string());
    EXPECT_EQ(info.is_signed, c.is_signed) << c.at;
    EXPECT_EQ(info.encrypted, c.encrypted) << c.at;
  }
}

TEST_F(DocumentProbeTest, LargePdfIsJudgedByItsEdges) {
  // A sparse 300 MB file: "/Encrypt" near the start, a signature near the end.
  const auto path = dir_ / "large.pdf";
  const std::uint64_t size = 300'000'000;
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string head = "%PDF-1.7\n1 0 obj << /Encrypt 2 0 R >> endobj\n";
  const std::string tail = "/ByteRange [0 1 2 3] /Contents <00> %%EOF\n";
  // Only the two ends are written; the hole between them reads as zeros. The tail stops exactly at
  // `size`, so the size passed to the probe is the true one.
  ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), size - tail.size()),
            static_cast<ssize_t>(tail.size()));
  ::close(fd);
  const auto info = probe_pdf(roots_, path.string(), size);
  EXPECT_EQ(info.encrypted, true);
  EXPECT_EQ(info.is_signed, true);
  EXPECT_FALSE(info.pages.has_value());
  // A size claim past the real end: the edge read fails, nothing is set.
  EXPECT_EQ(probe_pdf(roots_, path.string(), size + 10), MediaInfo{});
}

// The window rule stated directly: some "/ByteRange" has a "/Contents" wholly within
// kPdfSignatureWindow bytes on either side of its start.
bool signature_by_rule(std::string_view b) {
  for (std::size_t p = b.find("/ByteRange"); p != std::string_view::npos;
       p = b.find("/ByteRange", p + 1)) {
    for (std::size_t c = b.find("/Contents"); c != std::string_view::npos;
         c = b.find("/Contents", c + 1)) {
      // Stops at 0 because the unsigned subtraction would wrap for a name near the start. The 9
      // below is the length of /Contents, which must also end inside the window, not just begin
      // there.
      const std::size_t lo = p > kPdfSignatureWindow ? p - kPdfSignatureWindow : 0;
      if (c >= lo && c + 9 <= std::min(b.size(), p + kPdfSignatureWindow)) return true;
    }
  }
  return false;
}

// A PDF of `tokens` "/ByteRange" names and a "/Contents" `gap` bytes after the last one (none
// when negative), or `gap` bytes before the first.
std::string many_ranges(std::size_t tokens, long gap, bool contents_first = false) {
  std::string body = "%PDF-1.7\n1 0 obj\n<<";
  // `gap` counts the spaces only: with contents first, the 14 bytes of "/Contents <00>" add to the
  // distance between the two names.
  if (contents_first && gap >= 0) body += "/Contents <00>" + std::string(gap, ' ');
  for (std::size_t i = 0; i < tokens; ++i) body += "/ByteRange[] ";
  if (!contents_first && gap >= 0) body += std::string(gap, ' ') + "/Contents <00>";
  return body + ">>\nendobj\n%%EOF\n";
}

TEST(PdfSignatureTest, ManyByteRangesInOnePass) {
  const std::size_t w = kPdfSignatureWindow;
  // Puts the end of /Contents exactly on the window's edge: it starts 13 + gap = w - 9 bytes after
  // the start of the last name and is 9 long. One more space and it sticks out.
  const long after_last = static_cast<long>(w) - 13 - 9;  // "/ByteRange[] " is 13 bytes
  // At these distances only the name nearest to /Contents can match. With contents first, a gap of
  // w - 14 makes the distance exactly w, which still counts, and w - 13 makes it w + 1. The large
  // number of names would make a search that rescans the window for each of them very slow.
  const struct Case {
    const char* what;
    std::string bytes;
    bool is_signed;
  } cases[] = {
      {"200,000 names, no contents", many_ranges(200'000, -1), false},
      {"contents just inside the last window", many_ranges(200'000, after_last), true},
      {"contents one byte past it", many_ranges(200'000, after_last + 1), false},
      {"contents a window before the first", many_ranges(200'000, static_cast<long>(w) - 14, true),
       true},
      {"contents past the first window", many_ranges(200'000, static_cast<long>(w) - 13, true),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pdf_has_signature(c.bytes), c.is_signed);
    if (c.bytes.size() < 100'000) {
      EXPECT_EQ(signature_by_rule(c.bytes), c.is_signed);
    }
  }
  // Short texts of the two names and spaces agree with the rule.
  std::uint32_t seed = 7;
  // The fixed seed makes a failing round repeatable. Gaps run up to 2w + 63 spaces, so
  // neighbouring names land on both sides of the window limit.
  for (int round = 0; round < 400; ++round) {
    std::string text;
    for (int k = 0; k < 6; ++k) {
      seed = seed * 1664525u + 1013904223u;
      const std::uint32_t pick = seed >> 16;
      text += pick % 3 == 0 ? "/ByteRange" : pick % 3 == 1 ? "/Contents" : "//";
      text += std::string((pick / 3) % (2 * w + 64), ' ');
    }
    ASSERT_EQ(pdf_has_signature(text), signature_by_rule(text)) << round;
  }
}

TEST(PdfSignatureTest, Window) {
  const std::string near = "/ByteRange [0 1 2 3]" + std::string(8000, ' ') + "/Contents <00>";
  const std::string far = "/ByteRange [0 1 2 3]" + std::string(9000, ' ') + "/Contents <00>";
  const std::string before = "/Contents <00>" + std::string(8100, ' ') + "/ByteRange []";
  // The first /ByteRange is too far from any /Contents, but the later one has one close by, so the
  // search must go on after a name that fails.
  const std::string second = far + std::string(100, ' ') + "/ByteRange [] /Contents <>";
  EXPECT_TRUE(pdf_has_signature(near));
  EXPECT_FALSE(pdf_has_signature(far));
  EXPECT_TRUE(pdf_has_signature(before));
  EXPECT_TRUE(pdf_has_signature(second));
  EXPECT_FALSE(pdf_has_signature("/ByteRange"));
  EXPECT_FALSE(pdf_has_signature(""));
}

TEST(SignaturePartTest, Table) {
  // The _XmlSignatures row shows that case does not matter there. A vbaProjectSignature part
  // counts inside a folder, but the same name at the top of the archive does not.
  const std::pair<const char*, bool> cases[] = {
      {"_xmlsignatures/sig1.xml", true},     {"_XmlSignatures/origin.sigs", true},
      {"META-INF/signatures.xml", true},     {"META-INF/documentsignatures.xml", true},
      {"word/vbaProjectSignature.bin", true}, {"xl/vbaProjectSignatureAgile.bin", true},
      {"vbaProjectSignature.bin", false},    {"word/document.xml", false},
      {"META-INF/manifest.xml", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(is_signature_part(name), want) << name;
}

TEST_F(DocumentProbeTest, OfficeArchives) {
  // The extension is compared without regard to case, so clip.MP4 is a video. The entries of
  // folder.pptx are near misses: a folder named like a video, a name without a dot and an empty
  // extension. With no video found, the JSON has no embeddedVideo key, rather than false.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    nlohmann::json want;
  } cases[] = {
      {"signed.docx", {{"word/document.xml", "x"}, {"_xmlsignatures/sig1.xml", "x"}},
       {{"signed", true}}},
      {"macro.docx", {{"word/document.xml", "x"}, {"word/vbaProjectSignature.bin", "x"}},
       {{"signed", true}}},
      {"clip.pptx", {{"ppt/presentation.xml", "x"}, {"ppt/media/clip.MP4", "x"}},
       {{"signed", false}, {"embeddedVideo", true}}},
      {"folder.pptx", {{"ppt/media/x.mp4/", ""}, {"ppt/media/mp4", "x"}, {"a.", "x"}},
       {{"signed", false}}},
      {"plain.xlsx", {{"xl/workbook.xml", "x"}}, {{"signed", false}}},
  };
  for (const auto& c : cases) {
    const auto path = dir_ / c.name;
    test::write_file(path, test::make_zip(c.entries));
    MediaInfo info;
    probe_office(roots_, path.string(), info);
    EXPECT_EQ(media_info_to_json(info), c.want) << c.name;
  }
  const auto not_zip = dir_ / "not.docx";
  test::write_file(not_zip, "hello");
  MediaInfo info;
  // Bytes that are no archive set nothing, not even signed = false.
  probe_office(roots_, not_zip.string(), info);
  EXPECT_EQ(info, MediaInfo{});
}

// Bytes that Deflate cannot shrink: an APP segment of them puts a JPEG's size past the first look.
std::string noise(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  for (char& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

TEST_F(DocumentProbeTest, LargestPictureFromThePicturesHeaders) {
  const std::string png = test::rgba_png(40, 30, std::vector<uint8_t>(40 * 30 * 4, 200));
  // A segment of 60,000 bytes comes before the frame header that holds the size; the deep picture
  // has five, which puts 300,000 bytes in front of it.
  const std::string jpeg = test::make_test_jpeg({.width = 64, .height = 48,
                                                 .segments = {{0xE1, noise(60'000, 1)}}});
  test::JpegSpec deep_spec{.width = 96, .height = 96};
  for (std::uint32_t i = 0; i < 5; ++i) deep_spec.segments.push_back({0xE2, noise(60'000, i + 2)});
  const std::string deep = test::make_test_jpeg(deep_spec);
  const std::string xml = "<w:document>" + std::string(5000, 'x') + "</w:document>";
  struct Case {
    const char* name;
    std::vector<test::CraftedEntry> entries;
    std::optional<std::uint64_t> want;
  };
  // Zero means there are no pictures, absent that one could not be measured. In the fourth case
  // the PNG's 40 × 30 = 1,200 pixels are known, but the other picture's size is out of reach, so
  // the answer is absent rather than a figure that is too low. The 30,000-byte cut of the last
  // case ends inside the 60,000-byte segment.
  const Case cases[] = {
      {"pictures, deflated and stored",
       {{.name = "word/document.xml", .data = xml, .method = 8},
        {.name = "word/media/image1.png", .data = png, .method = 8},
        {.name = "word/media/image2.jpeg", .data = jpeg, .method = 8},
        {.name = "word/media/image3.png", .data = png}},
       64 * 48},
      {"a picture under another name", {{.name = "OEBPS/images/cover", .data = jpeg}}, 64 * 48},
      {"no pictures", {{.name = "word/document.xml", .data = xml, .method = 8}}, 0},
      {"a size past the longest look",
       {{.name = "word/media/image1.png", .data = png},
        {.name = "word/media/image2.jpg", .data = deep, .method = 8}},
       std::nullopt},
      {"a picture cut before its size",
       {{.name = "word/media/image1.jpg", .data = jpeg.substr(0, 30'000)}}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto path = dir_ / "package.docx";
    test::write_file(path, test::craft_zip(c.entries));
    MediaInfo info;
    probe_office(roots_, path.string(), info);
    EXPECT_EQ(info.largest_picture_pixels, c.want) << c.name;
    EXPECT_EQ(media_info_to_json(info), nlohmann::json({{"signed", false}})) << c.name;
  }
}

TEST_F(DocumentProbeTest, AFileStatingTooManyObjectsIsNotParsed) {
  const std::string fits = pdf_source("3 0 R", 1);
  std::string huge = fits;
  // Written directly, not through make_pdf, because qpdf would write its own /Size. The two files
  // differ in that number alone, so the missing page count is due to the limit.
  huge.replace(huge.find("/Size 9"), 7, "/Size " + std::to_string(kMaxPdfObjects + 1));
  for (const auto& [name, text, pages] :
       {std::tuple{"fits.pdf", fits, std::optional<std::uint32_t>(1)},
        std::tuple{"huge.pdf", huge, std::optional<std::uint32_t>()}}) {
    test::write_file(dir_ / name, text);
    EXPECT_EQ(probe((dir_ / name).string()).pages, pages) << name;
  }
}

TEST(PdfTrailer, StatedObjectCount) {
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::uint64_t> count;
  };
  // The line "%PDF-1.7" and its line end take 9 bytes, so startxref 9 points at this object.
  const std::string stream_dict = "7 0 obj << /Type /XRef /Size 1000000 /W [1 4 2] >>\nstream\n";
  // Twenty nines exceed the largest 64-bit value, 18,446,744,073,709,551,615, so that count is
  // absent rather than wrapped. A line end may separate /Size from its number.
  const std::vector<Case> cases = {
      {"classic trailer", "%PDF-1.7\nxref\n0 1\ntrailer\n<< /Size 12 /Root 1 0 R >>\nstartxref\n9\n%%EOF\n", 12},
      {"the last of two trailers", "trailer << /Size 3 >> trailer\n<</Root 1 0 R/Size\n40>>\nstartxref\n0\n%%EOF", 40},
      {"a cross-reference stream at startxref",
       "%PDF-1.7\n" + stream_dict + std::string(5000, 'x') + "\nendstream\nendobj\nstartxref\n9\n%%EOF\n", 1000000},
      {"/SizeX is another key", "trailer << /SizeX 5 /Size 6 >>", 6},
      {"no trailer, startxref past the end", "startxref\n99999\n%%EOF", std::nullopt},
      {"no number", "trailer << /Size /Nine >>", std::nullopt},
      {"twenty digits", "trailer << /Size 99999999999999999999 >>", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const Case& c : cases) {
    // substr shortens a length that runs past the end but throws when `at` itself does, so a read
    // starting beyond the file would fail the test.
    const auto got = pdf_stated_object_count(c.file.size(), [&](std::uint64_t at, std::size_t length) {
      return c.file.substr(static_cast<std::size_t>(at), length);
    });
    EXPECT_EQ(got, c.count) << c.name;
  }
  // The last startxref wins, and both CR and LF may stand before its number.
  EXPECT_EQ(pdf_startxref("startxref 12 startxref\r\n34"), 34u);
  EXPECT_EQ(pdf_startxref("startxref"), std::nullopt);
}

}  // namespace
}  // namespace qm
