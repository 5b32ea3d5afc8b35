#include "engine/office/repack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

#include "platform/deflate.h"
#include "fs/zip/zip_format.h"
#include "fs/zip/zip_reader.h"
#include "support/office_fixture.h"

namespace qm::office {
namespace {

using test::CraftedEntry;
using test::OfficeDir;
using test::PkgEntry;

// The size is tested before the closing tag goes on, so the result is always longer than n: for n
// = 900 the 26-byte opening and 26 paragraphs make exactly 900 bytes, and the end tag brings it to
// 906. The running number keeps the paragraphs from being identical, yet the text still compresses
// well.
std::string xml_text(size_t n) {
  std::string s = "<?xml version=\"1.0\"?><doc>";
  for (size_t i = 0; s.size() < n; ++i) s += "<p n=\"" + std::to_string(i) + "\">words and more words</p>";
  return s + "</doc>";
}

// The local header, data and descriptor of an entry as they lie in the archive.
std::string_view span(const zip::ZipReader& r, size_t i) {
  // Equal spans mean more than equal contents: the header fields, the compressed stream and the
  // descriptor must all match, which holds only for a raw copy. The view borrows the reader's
  // bytes, so it must not outlive them.
  const auto& e = r.entry(i);
  return r.bytes().substr(e.local_offset,
                          e.data_offset + e.compressed_size + e.descriptor_size - e.local_offset);
}

// The error is read only when the check fails, since the streamed message is evaluated on failure
// alone. Callers pass a string held in a named variable that lives as long as the reader.
zip::ZipReader open_ok(const std::string& bytes) {
  auto r = zip::ZipReader::open(bytes);
  EXPECT_TRUE(r.ok()) << r.error().message;
  return std::move(r).value();
}

// Names the reason for a stop before value() is reached, so that a failing test shows why there is
// no archive. The result refers into the outcome, which is why callers keep the outcome in a
// variable of its own instead of passing a temporary.
const RepackDone& done_of(const RepackOutcome& o) {
  if (!o.ok() && o.error().kind == Stop::Kind::skipped) ADD_FAILURE() << "skipped: " << o.error().message;
  if (!o.ok() && o.error().kind == Stop::Kind::failed) ADD_FAILURE() << "failed: " << o.error().error.message;
  return o.value();
}

// A docx: its PNG and JPEG are re-encoded, its GIF and EMF never; text entries are re-deflated
// only when that makes them smaller; everything else is copied raw.
TEST(OfficeRepack, DocxPicturesReplacedOthersKept) {
  OfficeDir d;
  int calls = 0;
  // The second argument is the score these codecs give each picture; it has to come back as
  // lowest_score.
  const ImageCodecs codecs = test::flat_codecs(calls, 91.26);
  // Incompressible bodies: not even a new Deflate stream shrinks them.
  const std::string noise = test::noisy_png(16, 16, 8);
  const std::string gif = "GIF89a" + noise;
  // The lengths are spelled out because the first piece contains NUL bytes, at which a plain C
  // string would end. 4 + 36 bytes put " EMF" at offset 40, where the EMF header has its
  // signature.
  const std::string emf = std::string("\x01\0\0\0", 4) + std::string(36, 'e') + " EMF" + noise;
  const std::string png = test::noisy_png(48, 32), jpeg = test::make_jpeg(40, 24, {}, true);
  // The position in this list is the index used below: 0 and 1 are text, 2 the PNG, 3 the GIF, 4
  // the EMF, 5 the JPEG. The third field is the compression level, with "-0" for stored.
  const std::string pkg = d.package({{"[Content_Types].xml", xml_text(3000), "-1"},
                                     {"word/document.xml", xml_text(8000), "-9"},
                                     {"word/media/image1.png", png, "-0"},
                                     {"word/media/anim.gif", gif, "-0"},
                                     {"word/media/image2.emf", emf, "-9"},
                                     {"word/media/photo.jpeg", jpeg, "-0"}});
  const auto outcome = d.repack(pkg, FileFormat::docx, RepackSettings{.codecs = &codecs});
  const RepackDone& done = done_of(outcome);
  // One call for the PNG and one for the JPEG; the GIF and the EMF must not reach a codec.
  EXPECT_EQ(calls, 2);
  ASSERT_TRUE(done.lowest_score.has_value());
  EXPECT_DOUBLE_EQ(*done.lowest_score, 91.26);
  EXPECT_TRUE(d.unzip_ok(done.bytes));

  const auto in = open_ok(pkg);
  const auto out = open_ok(done.bytes);
  ASSERT_EQ(out.size(), in.size());
  // Order and names must survive, or comparing by index would set unrelated entries side by side.
  for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out.entry(i).name, in.entry(i).name);
  // The re-encoded PNG: Stored unless Deflate shrinks it.
  const std::string new_png = *out.read(2);
  EXPECT_EQ(new_png, test::flat_png(48, 32));
  // The comparison is strict: a Deflate stream of the same size as the picture leaves it Stored.
  EXPECT_EQ(out.entry(2).method,
            deflate_best(new_png, DeflateWrapper::raw).size() < new_png.size() ? zip::kMethodDeflated : zip::kMethodStored);
  EXPECT_EQ(*out.read(5), test::make_jpeg(40, 24));
  // GIF and EMF untouched, byte for byte.
  EXPECT_EQ(span(out, 3), span(in, 3));
  EXPECT_EQ(span(out, 4), span(in, 4));
  // Text: level 1 is beaten by level 9 and rewritten; otherwise copied raw.
  EXPECT_LT(out.entry(0).compressed_size, in.entry(0).compressed_size);
  EXPECT_EQ(*out.read(0), *in.read(0));
  // The source used level 9 here, so a new stream may or may not win. An equal size means the old
  // entry was kept, and then header and data must be identical too; otherwise only the content can
  // be compared.
  if (out.entry(1).compressed_size == in.entry(1).compressed_size) {
    EXPECT_EQ(span(out, 1), span(in, 1));
  }
  EXPECT_EQ(*out.read(1), *in.read(1));
  // Progress: analyze 0.02, then search per entry, then verify 0.9.
  ASSERT_GE(d.progress.reports.size(), 3u);
  EXPECT_EQ(d.progress.reports.front(), std::make_pair(Phase::analyze, 0.02));
  EXPECT_EQ(d.progress.reports.back(), std::make_pair(Phase::verify, 0.9));
  // The search covers 0.05 to 0.85, shared out by compressed size. Once the last entry is done the
  // whole share is used, 0.05 + 0.8 × 1 = 0.85, and that is the report just before verify.
  EXPECT_DOUBLE_EQ(d.progress.reports[d.progress.reports.size() - 2].second, 0.85);
}

// The id is taken from the length of the text so far, which grows with each item, so no two ids
// are equal. Hrefs go in as given: the caller does the percent-encoding.
std::string opf(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string s = R"(<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf"><manifest>)";
  for (const auto& [href, type] : items)
    s += "<item id=\"i" + std::to_string(s.size()) + "\" href=\"" + href + "\" media-type=\"" + type + "\"/>";
  return s + "</manifest></package>";
}

// The full-path attribute leads to the manifest, and its folder, OEBPS/, is the base for the hrefs
// listed there.
constexpr std::string_view kContainer =
    R"(<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">)"
    R"(<rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/>)"
    R"(</rootfiles></container>)";

// EPUB pictures come from the manifest: escaped and ".." hrefs resolve to entries; the leading
// mimetype stays first and stored, also when the source deflated it.
TEST(OfficeRepack, EpubManifestPicturesAndMimetype) {
  OfficeDir d;
  int calls = 0;
  const ImageCodecs codecs = test::flat_codecs(calls);
  // Resolved against OEBPS/, "images/cover%20art.png" becomes "OEBPS/images/cover art.png" and
  // "../img/x.png" becomes "img/x.png". A lookup without unescaping or without folding the ".."
  // would find neither entry.
  const std::string manifest = opf({{"images/cover%20art.png", "image/png"},
                                    {"../img/x.png", "image/png"},
                                    {"text.xhtml", "application/xhtml+xml"}});
  const std::string pkg = d.package({{"mimetype", "application/epub+zip", "-0"},
                                     {"META-INF/container.xml", std::string(kContainer)},
                                     {"OEBPS/content.opf", manifest},
                                     {"OEBPS/images/cover art.png", test::noisy_png(30, 30, 2), "-0"},
                                     {"img/x.png", test::noisy_png(20, 20, 3), "-0"},
                                     {"OEBPS/unlisted.png", test::noisy_png(20, 20, 4), "-0"},
                                     {"OEBPS/text.xhtml", xml_text(2000)}});
  const auto outcome = d.repack(pkg, FileFormat::epub, RepackSettings{.codecs = &codecs});
  const RepackDone& done = done_of(outcome);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(d.unzip_ok(done.bytes));
  const auto in = open_ok(pkg), out = open_ok(done.bytes);
  EXPECT_EQ(*out.read(3), test::flat_png(30, 30));
  EXPECT_EQ(*out.read(4), test::flat_png(20, 20));
  // The manifest does not list this PNG, so it is copied as it was: in an EPUB the .png ending
  // alone does not make an entry a picture to encode.
  EXPECT_EQ(span(out, 5), span(in, 5));
  EXPECT_EQ(span(out, 0), span(in, 0));

  // A deflated mimetype is rewritten stored, still first.
  const std::string crafted = test::craft_zip(
      {CraftedEntry{.name = "mimetype", .data = "application/epub+zip", .method = 8},
       CraftedEntry{.name = "META-INF/container.xml", .data = std::string(kContainer)},
       CraftedEntry{.name = "OEBPS/content.opf", .data = manifest},
       CraftedEntry{.name = "OEBPS/text.xhtml", .data = xml_text(4000)}});
  // This package has no pictures. The stored XML entries are what can shrink, so that an archive
  // comes back at all and the mimetype in it can be examined.
  const auto outcome2 = d.repack(crafted, FileFormat::epub, RepackSettings{.codecs = &codecs});
  const RepackDone& again = done_of(outcome2);
  const auto o2 = open_ok(again.bytes);
  EXPECT_EQ(o2.entry(0).name, "mimetype");
  EXPECT_EQ(o2.entry(0).method, zip::kMethodStored);
  EXPECT_EQ(*o2.read(0), "application/epub+zip");
  EXPECT_TRUE(d.unzip_ok(again.bytes));
}

// A docx whose central directory lists its one picture `times` times (one local copy).
std::string listed_times(int times) {
  const std::string png = test::noisy_png(32, 32, 3);
  std::vector<CraftedEntry> entries{{.name = "word/media/image1.png", .data = png}};
  // Starts at 1 because the first listing is already in the vector. The extra records carry local
  // offset 0 and so point back at the first entry's header, which makes entry 1 overlap entry 0.
  for (int i = 1; i < times; ++i)
    entries.push_back({.name = "word/media/image1.png", .data = png, .local_offset = 0});
  entries.push_back({.name = "word/document.xml", .data = xml_text(900)});
  return test::craft_zip(entries);
}

// Whole-package refusals and failures.
TEST(OfficeRepack, RefusalsAndFailures) {
  OfficeDir d;
  int calls = 0;
  const ImageCodecs codecs = test::flat_codecs(calls);
  const std::string random = test::noisy_png(64, 64, 9);  // incompressible
  // Each row gives a package and the exact reason and message expected. A skip carries a reason
  // word of its own, while a failure is told by its kind and error code, so "failed" only selects
  // which checks run.
  const struct Case {
    std::string what;
    std::string bytes;
    std::string reason;  // skipped reason, or "failed"
    std::string message;
  } cases[] = {
      {"ole", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\0'),
       "officeEncrypted", "password-protected"},
      {"xml signature",
       test::craft_zip({{.name = "word/document.xml", .data = xml_text(900)},
                        {.name = "_xmlsignatures/sig1.xml", .data = "<s/>"}}),
       "officeSigned",
       "signed (_xmlsignatures/sig1.xml): changing the media would invalidate the signature"},
      {"signature in any case",
       test::craft_zip({{.name = "META-INF/Signatures.XML", .data = "<s/>"}}), "officeSigned",
       "signed (META-INF/Signatures.XML): changing the media would invalidate the signature"},
      {"not a zip", "hello, not an archive", "failed",
       "could not read this file as a ZIP: no end of central directory record"},
      {"bad crc",
       test::craft_zip({{.name = "word/document.xml", .data = xml_text(900), .crc = 7}}), "failed",
       "word/document.xml: CRC-32 mismatch"},
      {"one entry listed 200 times", listed_times(200), "failed",
       "could not read this file as a ZIP: entry 1 (word/media/image1.png) overlaps entry 0 "
       "(word/media/image1.png)"},
      {"nothing smaller",
       test::craft_zip({{.name = "word/document.bin", .data = random},
                        {.name = "word/media/image9.gif", .data = "GIF89a" + random}}),
       "alreadyMinimal", "nothing smaller came out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one OfficeDir, so reports left from an earlier case would upset the check
    // for an empty list below.
    d.progress.reports.clear();
    const auto o = d.repack(c.bytes, FileFormat::docx, RepackSettings{.codecs = &codecs});
    if (c.reason == "failed") {
      // ok() is tested first, so error() is read only on a stop. A failed ASSERT leaves the whole
      // test, and the remaining cases do not run.
      ASSERT_TRUE(!o.ok() && o.error().kind == Stop::Kind::failed);
      EXPECT_EQ(o.error().error.code, ErrorCode::engine_failed);
      EXPECT_EQ(o.error().error.message, c.message);
    } else {
      ASSERT_TRUE(!o.ok() && o.error().kind == Stop::Kind::skipped);
      EXPECT_EQ(o.error().reason, c.reason);
      EXPECT_EQ(o.error().message, c.message);
    }
    // An encrypted document is recognised from its leading bytes, before even the first analyze
    // report.
    if (c.what == "ole") {
      EXPECT_TRUE(d.progress.reports.empty());
    }
  }
  // Holds over all cases together: the archive with overlapping entries does contain a PNG, but it
  // is turned down before any encoding.
  EXPECT_EQ(calls, 0);
}

// Other methods, encrypted entries, directories, names that are not UTF-8 and entries over the
// inflate cap are carried over byte for byte (the cap lowered here); the rest still shrinks.
TEST(OfficeRepack, ExoticAndOversizedEntriesCopiedRaw) {
  OfficeDir d;
  int calls = 0;
  const ImageCodecs codecs = test::flat_codecs(calls);
  const std::string png = test::noisy_png(40, 40, 5);
  // Entries 1 to 6 each have a reason to be left alone: method 14, the encryption flag, a
  // directory, a name with the byte 0x82 that is not UTF-8, and two pictures over the cap. The
  // garbage picture has 5000 bytes as its data but a two-byte payload that is not a Deflate
  // stream.
  const std::string pkg = test::craft_zip({
      {.name = "word/document.xml", .data = xml_text(900)},  // stored: shrinks
      {.name = "word/lzma.bin", .data = "LZMA-ish", .method = 14},
      {.name = "word/locked.xml", .data = xml_text(900), .flags = 1},
      {.name = "word/", .data = ""},
      {.name = "word/caf\x82.xml", .data = xml_text(900)},
      {.name = "word/media/big.png", .data = png, .method = 8},
      {.name = "word/media/garbage.png", .data = std::string(5000, 'g'), .method = 8,
       .payload = std::string("\xFF\xFF", 2)},
      {.name = "word/media/small.png", .data = test::noisy_png(8, 8, 6)},
  });
  // The cap of 1000 lies between the entries on purpose: xml_text(900) is 906 bytes and may be
  // inflated, while the 40 × 40 PNG is too large.
  const RepackSettings settings{.inflate_cap = 1000, .codecs = &codecs};
  const auto outcome = d.repack(pkg, FileFormat::docx, settings);
  const RepackDone& done = done_of(outcome);
  EXPECT_EQ(calls, 1);  // only the small PNG
  const auto in = open_ok(pkg), out = open_ok(done.bytes);
  EXPECT_EQ(out.entry(0).method, zip::kMethodDeflated);
  for (size_t i : {1, 2, 3, 4, 5, 6}) EXPECT_EQ(span(out, i), span(in, i)) << in.entry(i).name;
}

// Cancelling before an entry stops the repack.
TEST(OfficeRepack, CancelBetweenEntries) {
  OfficeDir d;
  int calls = 0;
  const ImageCodecs codecs = test::flat_codecs(calls);
  const std::string pkg = d.package({{"word/document.xml", xml_text(3000), "-1"},
                                     {"word/media/image1.png", test::noisy_png(20, 20), "-0"}});
  // Cancels at the first search report. The text entry comes before the picture, so no encode may
  // have happened by the time the repack stops.
  d.progress.hook = [&](Phase p, double) {
    if (p == Phase::search) d.cancel.cancel();
  };
  const auto o = d.repack(pkg, FileFormat::docx, RepackSettings{.codecs = &codecs});
  EXPECT_TRUE(!o.ok() && o.error().is_cancelled());
  EXPECT_EQ(calls, 0);
}

// A stop later in the repack ends it there: between two pictures the second is never encoded,
// and during the check of the new archive no output comes back.
TEST(OfficeRepack, StopAfterAPictureOrDuringTheCheck) {
  // stop_when is asked at each progress report. In the first case it turns true at the first
  // search report after image1.png, when one picture is encoded and image2.png is not begun; in
  // the second it waits for verify, by which time both are done.
  struct Case {
    const char* name;
    std::function<bool(Phase, int)> stop_when;  // the phase reported, the pictures encoded
    int pictures;                               // encoded by the end
  } cases[] = {
      {"between two pictures", [](Phase p, int encoded) { return p == Phase::search && encoded == 1; },
       1},
      {"while the new archive is checked", [](Phase p, int) { return p == Phase::verify; }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, since the cancel switch belongs to it and one case's cancel must
    // not stop the next.
    OfficeDir d;
    int calls = 0;
    const ImageCodecs codecs = test::flat_codecs(calls);
    const std::string pkg = d.package({{"word/document.xml", xml_text(3000), "-1"},
                                       {"word/media/image1.png", test::noisy_png(24, 20), "-0"},
                                       {"word/media/image2.png", test::noisy_png(20, 24), "-0"}});
    // calls is captured by reference, so the hook sees the count as it stands at the moment of the
    // report.
    d.progress.hook = [&](Phase p, double) {
      if (c.stop_when(p, calls)) d.cancel.cancel();
    };
    const auto o = d.repack(pkg, FileFormat::docx, RepackSettings{.codecs = &codecs});
    EXPECT_TRUE(!o.ok() && o.error().is_cancelled());
    EXPECT_EQ(calls, c.pictures);
  }
}

// A picture's long search keeps reporting through its cancel polls, inside the entry's share.
TEST(OfficeRepack, APictureSearchReportsAsItGoes) {
  OfficeDir d;
  ImageCodecs codecs;
  codecs.drivers[FileFormat::png] = [](ImageEncodeOptions& o, std::string_view) -> StopOr<ImageDriverResult> {
    // Calling o.cancel is what gives the repack a chance to report while the driver is busy. The
    // test for an empty function comes first, as calling one would throw.
    for (int i = 0; i < 6; ++i)
      if (o.cancel && o.cancel()) return Stop::cancel();
    return Stop::skip("alreadyMinimal", "nothing smaller");
  };
  // Each reading of the clock is 0.6 s after the one before.
  auto t = std::make_shared<std::chrono::steady_clock::time_point>();
  // The time sits behind a shared pointer, so copies of the clock advance the same time rather
  // than each starting over.
  const SteadyClock clock = [t] { return *t += std::chrono::milliseconds(600); };
  const std::string pkg = d.package({{"word/document.xml", xml_text(3000), "-1"},
                                     {"word/media/image1.png", test::noisy_png(20, 20), "-0"}});
  (void)d.repack(pkg, FileFormat::docx, RepackSettings{.codecs = &codecs, .clock = clock});
  const auto& r = d.progress.reports;
  const auto in = open_ok(pkg);
  const double total = double(in.entry(0).compressed_size + in.entry(1).compressed_size);
  // The picture's share starts where the text entry's ends. With compressed sizes of 300 and 900,
  // that would be 0.05 + 0.8 × 300 / 1200 = 0.25, leaving 0.25 to 0.85 for the picture.
  const double start = 0.05 + 0.8 * double(in.entry(0).compressed_size) / total;
  std::vector<double> inside;
  // Both bounds are strict, which leaves out the reports made at the very start and end of the
  // picture and keeps those from its polls.
  for (const auto& [phase, f] : r)
    if (phase == Phase::search && f > start && f < 0.85) inside.push_back(f);
  // One step of 0.6 s falls short of a second and two make 1.2 s, so six polls give three reports,
  // not six.
  EXPECT_EQ(inside.size(), 3u);  // six polls, one report for every second of clock
  EXPECT_TRUE(std::is_sorted(inside.begin(), inside.end()));
  // Checked over all phases, not just the search: progress must never step back, though it may
  // repeat a value.
  for (std::size_t i = 1; i < r.size(); ++i) EXPECT_GE(r[i].second, r[i - 1].second) << i;
}

// With the built-in drivers (those built so far): a JPEG photo and a PNG screenshot shrink.
TEST(OfficeRepack, BuiltInDriversShrinkPictures) {
  const ImageCodecs& codecs = built_in_image_codecs();
  const bool png = codecs.drivers.count(FileFormat::png) != 0;
  const bool jpeg = codecs.drivers.count(FileFormat::jpeg) != 0;
  // The drivers are looked up at run time, so a program built without them skips this test rather
  // than failing it.
  if (!png && !jpeg) GTEST_SKIP() << "neither the PNG nor the JPEG driver is built into this program yet";
  OfficeDir d;
  std::vector<PkgEntry> entries = {{"word/document.xml", xml_text(2000)}};
  if (png) {
    std::vector<uint8_t> px(size_t{96} * 64 * 4);
    // i / 4 is the pixel and % 96 its column, so columns 0 to 47 get 30 and the others 220, in all
    // four channels. For i = 200 the pixel is 50, in column 50, and the value 220.
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i / 4 % 96) < 48 ? 30 : 220);
    entries.push_back({"word/media/image1.png", test::rgba_png(96, 64, px), "-0"});
  }
  if (jpeg) entries.push_back({"word/media/image2.jpeg", test::make_jpeg(96, 64, {}, true), "-0"});
  const std::string pkg = d.package(entries);
  // No codecs are set here, unlike in the tests above, so the built-in ones do the work.
  const auto o = d.repack(pkg, FileFormat::docx, RepackSettings{});
  const RepackDone& done = done_of(o);
  // A score shows that a picture was really re-encoded; a smaller package alone could come from
  // the text entry.
  EXPECT_TRUE(done.lowest_score.has_value());
  EXPECT_LT(done.bytes.size(), pkg.size());
  EXPECT_TRUE(d.unzip_ok(done.bytes));
}

}  // namespace
}  // namespace qm::office
