#include "preview/quicklook_thumbnail.h"

#include <cairo-pdf.h>
#include <cairo.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/built_program.h"
#include "support/image_fixtures.h"
#include "support/pictures_fixtures.h"
#include "preview/picture_encode.h"
#include "support/zip_fixture.h"
#include "tools/engine_locator.h"

namespace qm::app {
namespace {

namespace fs = std::filesystem;
using test::TempDir;


// A fatal assertion returns only from this helper, so a failed command is recorded but the calling
// test carries on.
void run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// The explicit lengths, 10 and 14, keep the zero bytes inside the literals; without them each
// string would end at its first zero.
std::string exif_orientation_6() {
  std::string exif("Exif\0\0MM\0*", 10);
  test::put_be32(exif, 8);
  exif += std::string("\x00\x01\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00", 14);
  test::put_be32(exif, 0);
  return exif;
}

// The 612 × 792 page is taller than wide, so its height is what shrinks to 192, and the width
// becomes 612 × 192 / 792 = 148.4, shown as 148. Cairo completes the file when the last reference
// to the surface goes, so both destroy calls must run before the file is added.
void write_pdf(const fs::path& path) {
  cairo_surface_t* s = cairo_pdf_surface_create(path.c_str(), 612, 792);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 0.2, 0.4, 0.8);
  cairo_rectangle(cr, 50, 50, 300, 200);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(s);
}

// The folder is declared before the core, so the core is destroyed first, while its files still
// exist.
struct ThumbFixture {
  ThumbFixture() {
    core = test::make_core(dir);
    fs::create_directories(dir / "in");
  }
  // Returns an empty id when nothing was added. The file must already be in the "in" folder.
  std::string add(const std::string& name) {
    auto ids = test::add_items(core, {(dir / "in" / name).string()});
    return ids.empty() ? "" : ids[0];
  }
  TempDir dir;
  SharedCore core;
  ThumbnailOptions options{test::built_thumbnailer(), kThumbnailWait};
};

// Each file reaches the thumbnail by a different route: decoding, drawing, a video frame, an
// attached cover or a picture stored in a package. The last three in the table have nothing to
// show.
TEST(Thumbnail, OneCasePerKind) {
  ThumbFixture f;
  ASSERT_TRUE(f.core);
  const fs::path in = f.dir / "in";
  test::write_file(in / "big.jpg", test::make_jpeg(800, 600));
  // Stored as 64 × 32 with a recorded quarter turn, so the thumbnail must come out as 32 × 64.
  test::write_file(in / "turned.jpg", test::make_jpeg(64, 32, {{JPEG_APP0 + 1, exif_orientation_6()}}));
  test::write_file(in / "alpha.png", test::make_png(300, 100, PNG_FORMAT_RGBA));
  test::write_file(in / "small.png", test::make_png(40, 20, PNG_FORMAT_RGB));
  test::write_file(in / "shape.svg",
                   "<svg xmlns='http://www.w3.org/2000/svg' width='400' height='200'>"
                   "<circle cx='200' cy='100' r='90' fill='red'/></svg>");
  write_pdf(in / "doc.pdf");
  run("ffmpeg -v error -f lavfi -i testsrc=size=320x180:rate=25 -t 1 -pix_fmt yuv420p -y '" +
      (in / "clip.mp4").string() + "'");
  run("ffmpeg -v error -f lavfi -i sine=d=1 -y '" + (in / "plain.mp3").string() + "'");
  const auto cover = test::make_png(64, 64, PNG_FORMAT_RGB);
  // The cover is written outside "in" because it is only an input for ffmpeg, not an item.
  test::write_file(f.dir / "cover.png", cover);
  run("ffmpeg -v error -f lavfi -i sine=d=1 -i '" + (f.dir / "cover.png").string() +
      "' -map 0:a -map 1:v -c:v png -disposition:v attached_pic -y '" +
      (in / "covered.mp3").string() + "'");
  test::write_file(in / "notes.txt", "just text");
  // Packages with a stored picture: OOXML, ODF, and an EPUB whose package document names it.
  const std::string stored = test::make_jpeg(300, 200);
  test::write_file(in / "slides.pptx",
                   test::craft_zip({{.name = "[Content_Types].xml", .data = "<Types/>"},
                                    {.name = "ppt/presentation.xml", .data = "<p/>"},
                                    {.name = "docProps/thumbnail.jpeg", .data = stored}}));
  // Method 8 is deflate, so this picture has to be inflated, unlike the one in the slides. At 100
  // × 50 it already fits and keeps its size.
  test::write_file(in / "sheet.ods",
                   test::craft_zip({{.name = "mimetype",
                                     .data = "application/vnd.oasis.opendocument.spreadsheet"},
                                    {.name = "Thumbnails/thumbnail.png",
                                     .data = test::make_png(100, 50, PNG_FORMAT_RGBA),
                                     .method = 8}}));
  // The cover is reached in steps: the container names the package document, whose manifest marks
  // the cover item. Its href is relative to that document and percent-encoded, so
  // "img/cover%20a.jpg" must lead to the entry "OPS/img/cover a.jpg".
  test::write_file(
      in / "book.epub",
      test::craft_zip({{.name = "mimetype", .data = "application/epub+zip"},
                       {.name = "META-INF/container.xml",
                        .data = "<container><rootfiles><rootfile full-path=\"OPS/book.opf\"/>"
                                "</rootfiles></container>"},
                       {.name = "OPS/book.opf",
                        .data = "<package><manifest><item id=\"c\" href=\"img/cover%20a.jpg\" "
                                "properties=\"cover-image\"/></manifest></package>"},
                       {.name = "OPS/img/cover a.jpg", .data = stored, .method = 8}}));
  test::write_file(in / "plain.docx",
                   test::craft_zip({{.name = "[Content_Types].xml", .data = "<Types/>"},
                                    {.name = "word/document.xml", .data = "<w/>"}}));

  // The longer side shrinks to 192 and the other follows: 800 × 600 gives 192 × 144, and 300 × 100
  // gives 192 × 64. The type is PNG for the sources with alpha and for the SVG, and JPEG for the
  // rest.
  struct Case {
    const char* name;
    bool picture;
    uint32_t width, height;
    const char* mime;
  } cases[] = {
      {"big.jpg", true, 192, 144, "image/jpeg"},
      {"turned.jpg", true, 32, 64, "image/jpeg"},
      {"alpha.png", true, 192, 64, "image/png"},
      {"small.png", true, 40, 20, "image/jpeg"},  // never enlarged
      {"shape.svg", true, 192, 96, "image/png"},
      {"doc.pdf", true, 148, 192, "image/jpeg"},
      {"clip.mp4", true, 192, 108, "image/jpeg"},
      {"covered.mp3", true, 64, 64, "image/jpeg"},
      {"slides.pptx", true, 192, 128, "image/jpeg"},
      {"sheet.ods", true, 100, 50, "image/png"},
      {"book.epub", true, 192, 128, "image/jpeg"},
      {"plain.docx", false, 0, 0, ""},
      {"plain.mp3", false, 0, 0, ""},
      {"notes.txt", false, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = f.add(c.name);
    ASSERT_FALSE(id.empty());
    auto p = quicklook_thumbnail(*f.core, id, f.options);
    ASSERT_TRUE(p.ok()) << p.error().message;
    // Having no thumbnail is neither an error nor an empty optional: the picture is there but has
    // no bytes, as the last three rows expect.
    ASSERT_TRUE(*p);
    ASSERT_EQ((*p)->has_bytes(), c.picture);
    if (!c.picture) continue;
    EXPECT_EQ((*p)->mime, c.mime);
    const auto size = test::picture_size(**p);
    EXPECT_EQ(size.width, c.width);
    EXPECT_EQ(size.height, c.height);
  }
  auto unknown = quicklook_thumbnail(*f.core, "zz1", f.options);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().code, ErrorCode::not_found);
  // No extracted frame may be left behind. The folder itself may not exist, which is just as good.
  EXPECT_TRUE(!fs::exists(f.core->pictures->frames_folder) ||
              fs::is_empty(f.core->pictures->frames_folder));
}

// A fake thumbnailer that logs each start, waits (long with "hang" present) and copies a PNG.
fs::path fake_thumbnailer(const fs::path& dir) {
  fs::create_directories(dir);
  test::write_file(dir / "pic.png", test::make_png(16, 16, PNG_FORMAT_RGB));
  // The second argument is the source, which goes to the log, and the third is where the picture
  // goes. The source s0.svg takes 0.1 s and others 1 s, so s0 is the first to finish.
  test::write_file(dir / "thumbnailer",
                   "#!/bin/sh\nd=$(dirname \"$0\")\necho \"$2\" >> \"$d/log\"\n"
                   "if [ -e \"$d/hang\" ]; then sleep 30; fi\n"
                   "case \"$2\" in *s0.svg) sleep 0.1;; *) sleep 1;; esac\n"
                   "cp \"$d/pic.png\" \"$3\"\n");
  fs::permissions(dir / "thumbnailer", fs::perms::owner_all);
  return dir / "thumbnailer";
}

// No log yet means no start yet. Counting newlines leaves out a line that is still being written.
int log_lines(const fs::path& log) {
  if (!fs::exists(log)) return 0;
  const std::string text = test::read_file(log);
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Five requests for four files: the log must show four starts, so the fifth is answered from the
// thumbnail made for the first.
TEST(Thumbnail, FourSlotsAndTheCache) {
  ThumbFixture f;
  ASSERT_TRUE(f.core);
  f.options.thumbnailer = fake_thumbnailer(f.dir / "fake");
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    test::write_file(f.dir / "in" / ("s" + std::to_string(i) + ".svg"), "<svg/>");
    ids.push_back(f.add("s" + std::to_string(i) + ".svg"));
  }
  std::vector<std::future<PictureOutcome>> answers;
  auto ask = [&](const std::string& id) {
    // The async policy gives each request its own thread at once; a deferred one would not run
    // until its answer was fetched.
    answers.push_back(std::async(std::launch::async,
                                 [&, id] { return quicklook_thumbnail(*f.core, id, f.options); }));
  };
  for (const std::string& id : ids) ask(id);
  // Waits up to 500 × 10 ms, or 5 s, for four logged starts, so that the fifth request comes after
  // all four thumbnailers are running.
  for (int i = 0; i < 500 && log_lines(f.dir / "fake/log") < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The fifth waits for a slot; the first one freed is s0's, whose thumbnail it asks for.
  ask(ids[0]);
  for (auto& a : answers) {
    auto p = a.get();
    ASSERT_TRUE(p.ok() && *p);
    EXPECT_TRUE((*p)->has_bytes());
  }
  EXPECT_EQ(log_lines(f.dir / "fake/log"), 4);
  // Each request must have given its slot back, or later thumbnails would wait for slots that
  // never come free.
  EXPECT_EQ(f.core->thumbnails->free_slots, kThumbnailSlots);
}

TEST(Thumbnail, HangingThumbnailerIsKilledAndItsSlotFreed) {
  ThumbFixture f;
  ASSERT_TRUE(f.core);
  f.options.thumbnailer = fake_thumbnailer(f.dir / "fake");
  f.options.wait = std::chrono::milliseconds(300);
  test::write_file(f.dir / "fake/hang", "");
  test::write_file(f.dir / "in/h.svg", "<svg/>");
  const std::string id = f.add("h.svg");
  // The fake hangs until killed: the answer comes only through the kill.
  auto p = quicklook_thumbnail(*f.core, id, f.options);
  ASSERT_TRUE(p.ok() && *p);
  // A time-out is answered like a file with no thumbnail: success without bytes.
  EXPECT_FALSE((*p)->has_bytes());
  EXPECT_EQ(f.core->thumbnails->free_slots, kThumbnailSlots);
  // The killed process must also leave the list of running children.
  EXPECT_EQ(f.core->tools.children->size(), 0u);
}

// A time-out says nothing about the file: the next request tries again, for the thumbnailer
// and for ffmpeg alike.
TEST(Thumbnail, TimedOutThumbnailIsNotCached) {
  ThumbFixture f;
  ASSERT_TRUE(f.core);
  const fs::path fake = f.dir / "fake";
  f.options.thumbnailer = fake_thumbnailer(fake);
  // The hanging request ends at this bound; the one after it waits as long as a busy machine needs.
  const auto hang_bound = std::chrono::milliseconds(300);
  // ffmpeg stand-in: hangs while "hang" exists, else copies the picture to its last argument.
  test::write_file(fake / "ffmpeg",
                   "#!/bin/sh\nd=$(dirname \"$0\")\nif [ -e \"$d/hang\" ]; then sleep 30; fi\n"
                   "for a; do out=$a; done\ncp \"$d/pic.png\" \"$out\"\n");
  fs::permissions(fake / "ffmpeg", fs::perms::owner_all);
  // Only ffmpeg is faked. The real ffprobe is linked beside it because the locator below looks for
  // engines in this folder.
  fs::create_symlink(locate_tool(engine_locator_new(), "ffprobe").value(), fake / "ffprobe");
  EngineLocator locator = engine_locator_new();
  locator.engines_dir = fake;
  // The fixture's first core was built without this locator, so it is replaced before any item is
  // added.
  f.core = test::make_core(f.dir, locator);
  ASSERT_TRUE(f.core);
  test::write_file(f.dir / "in/s0.svg", "<svg/>");  // the fake's quick name
  run("ffmpeg -v error -f lavfi -i sine=d=1 -y '" + (f.dir / "in/t.mp3").string() + "'");
  for (const char* name : {"s0.svg", "t.mp3"}) {
    SCOPED_TRACE(name);
    const std::string id = f.add(name);
    ASSERT_FALSE(id.empty());
    // Created anew for each file, since the previous round removed it to let the second request
    // through.
    test::write_file(fake / "hang", "");
    f.options.wait = hang_bound;
    auto late = quicklook_thumbnail(*f.core, id, f.options);
    ASSERT_TRUE(late.ok() && *late);
    EXPECT_FALSE((*late)->has_bytes());
    fs::remove(fake / "hang");
    f.options.wait = std::chrono::seconds(120);
    auto again = quicklook_thumbnail(*f.core, id, f.options);
    ASSERT_TRUE(again.ok() && *again);
    // Bytes here show that the empty answer was not kept: a cached one would come back without
    // bytes although the hang is gone.
    EXPECT_TRUE((*again)->has_bytes());
  }
  EXPECT_EQ(f.core->tools.children->size(), 0u);
}

}  // namespace
}  // namespace qm::app
