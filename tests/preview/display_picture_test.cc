/*
 * Follows a picture from its bytes or file to what is served for display, checking size, format
 * and MIME type at the end. Conversion from bytes comes first, then rendering by path with its
 * allowed-root check and cache, then lookups by item and by preview key on a whole core. The
 * lookups keep an error apart from an empty answer: a successful result may hold no picture. The
 * size of the display cache shows whether a conversion was stored.
 */
#include "preview/display_picture.h"

#include <gtest/gtest.h>

#include "support/image_fixtures.h"
#include "support/pictures_fixtures.h"
#include "preview/picture_encode.h"
#include "preview/preview_by_key.h"
#include "service/picture_producers.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::picture_size;
using test::TempDir;

// Builds a big-endian EXIF block whose one entry is the orientation. The lengths are passed
// explicitly because the literals hold zero bytes, at which construction from a plain C string
// would stop. The value has to be below 256: its high byte is the fixed zero that ends the second
// literal, and only the low byte is taken from o.
std::string exif_orientation(uint16_t o) {
  std::string exif("Exif\0\0MM\0*", 10);
  test::put_be32(exif, 8);
  exif += std::string("\x00\x01\x01\x12\x00\x03\x00\x00\x00\x01\x00", 11);
  exif.push_back(char(o));
  exif += std::string("\x00\x00", 2);
  test::put_be32(exif, 0);
  return exif;
}

TEST(DisplayPicture, ConversionsFitTurnAndChooseTheFormat) {
  struct Case {
    const char* name;
    std::string bytes;
    DisplayLimits limits;
    uint32_t width, height;
    ImageType type;
  };
  // Scaled-down limits stand for 16,384 pixels and 24,000,000 pixels.
  const DisplayLimits scaled{1638, 240'000};
  // Sizes keep the aspect ratio and round to whole pixels: 100 * 1638 / 3000 is 54.6, expected as
  // 55. Orientation 6 is a quarter turn, so 64 x 32 becomes 32 x 64. Of the two JPEG inputs, the
  // large one stays a JPEG while the small turned one becomes a PNG.
  const Case cases[] = {
      {"large opaque JPEG", test::make_jpeg(2000, 1000), scaled, 1638, 819, ImageType::jpeg},
      {"wide PNG with alpha", test::make_png(3000, 100, PNG_FORMAT_RGBA), scaled, 1638, 55,
       ImageType::png},
      {"Photoshop file", test::make_psd(400, 300), {}, 400, 300, ImageType::png},
      {"EXIF orientation 6", test::make_jpeg(64, 32, {{JPEG_APP0 + 1, exif_orientation(6)}}), {},
       32, 64, ImageType::png},
      {"HEIC", test::make_heic_with_alpha(64, 32), {}, 64, 32, ImageType::png},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Picture p = display_picture_from_bytes(c.bytes, c.limits);
    ASSERT_TRUE(p.has_bytes());
    const auto size = picture_size(p);
    ASSERT_TRUE(size.ok);
    EXPECT_EQ(size.width, c.width);
    EXPECT_EQ(size.height, c.height);
    EXPECT_EQ(size.type, c.type);
    EXPECT_EQ(p.mime, c.type == ImageType::jpeg ? "image/jpeg" : "image/png");
  }
  // Input that cannot be decoded gives a picture without bytes, so callers have to check
  // has_bytes.
  EXPECT_FALSE(display_picture_from_bytes("not a picture").has_bytes());
}

TEST(DisplayPicture, ReducedDecodeKeepsTheWantedSize) {
  // The limit applies to the longer side: 1600 x 1200 scaled by 192 / 1600 is 192 x 144.
  auto pixels = display_pixels(test::make_jpeg(1600, 1200), 192, true);
  ASSERT_TRUE(pixels.ok());
  EXPECT_EQ(pixels->image.width, 192u);
  EXPECT_EQ(pixels->image.height, 144u);
  EXPECT_TRUE(pixels->opaque);
}

TEST(DisplayPicture, FilesServedUnchangedConvertedAndCached) {
  TempDir dir;
  auto roots = std::make_shared<AllowedRoots>();
  ASSERT_TRUE(add_allowed_root(*roots, dir.str()).ok());
  PictureState pictures(dir / "cache", "1-00000000");

  const std::string jpeg = test::make_jpeg(40, 30);
  test::write_file(dir / "a.jpg", jpeg);
  test::write_file(dir / "cut.jpg", jpeg.substr(0, 2));  // size unreadable: served as it is
  test::write_file(dir / "b.psd", test::make_psd(40, 30));
  test::write_file(dir / "c.heic", test::make_heic_with_alpha(40, 30));

  auto a = render_display_picture(pictures, *roots, (dir / "a.jpg").native(), FileFormat::jpeg);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->mime, "image/jpeg");
  EXPECT_EQ(*a->bytes, jpeg);
  auto cut = render_display_picture(pictures, *roots, (dir / "cut.jpg").native(), FileFormat::jpeg);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->bytes->size(), 2u);
  // Files served unchanged leave the display cache empty; the two conversions below are what fill
  // it.
  EXPECT_EQ(pictures.display_cache.size(), 0u);

  // Holding this pointer keeps the first result alive, so a second conversion could not land at
  // the same address and pass the pointer comparison below.
  std::shared_ptr<const std::string> psd_bytes;
  for (const char* name : {"b.psd", "c.heic"}) {
    SCOPED_TRACE(name);
    const FileFormat f = std::string(name) == "b.psd" ? FileFormat::psd : FileFormat::heic;
    auto p = render_display_picture(pictures, *roots, (dir / name).native(), f);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->mime, "image/png");
    EXPECT_TRUE(p->has_bytes());
    if (f == FileFormat::psd) psd_bytes = p->bytes;
  }
  EXPECT_EQ(pictures.display_cache.size(), 2u);
  // A repeat is answered from the cache: the very same bytes.
  auto again = render_display_picture(pictures, *roots, (dir / "b.psd").native(), FileFormat::psd);
  ASSERT_TRUE(again.ok());
  // Addresses are compared because converting again could give equal bytes, which would hide a
  // cache miss.
  EXPECT_EQ(again->bytes.get(), psd_bytes.get());

  // This path lies outside the one allowed root, so the answer is an error and not an empty
  // picture.
  auto outside = render_display_picture(pictures, *roots, "/etc/hostname", FileFormat::png);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().code, ErrorCode::access_denied);
}

TEST(FullPicture, SidesKindsAndPreviewKeys) {
  TempDir dir;
  auto core = test::make_core(dir);
  ASSERT_TRUE(core);
  test::write_file(dir / "in/photo.jpg", test::make_jpeg(40, 30));
  auto ids = test::add_items(core, {(dir / "in/photo.jpg").string()});
  ASSERT_EQ(ids.size(), 1u);

  auto original = full_picture(*core, ids[0], "original");
  ASSERT_TRUE(original.ok());
  // The result can be ok and still empty, so both are tested before the double dereference.
  ASSERT_TRUE(*original);
  EXPECT_EQ((*original)->mime, "image/jpeg");
  // A known item without a result is a success that holds no picture; the unknown id further down
  // is an error.
  auto output = full_picture(*core, ids[0], "output");  // no result yet
  ASSERT_TRUE(output.ok());
  EXPECT_FALSE(*output);
  auto unknown = full_picture(*core, "zz9", "original");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().code, ErrorCode::not_found);
  EXPECT_EQ(unknown.error().message, "no item zz9");

  // Preview keys: a PNG preview file of a JPEG item is served as PNG; a HEIC file converted;
  // unknown and malformed keys answer none.
  PictureState& pictures = *core->pictures;
  fs::create_directories(pictures.preview_folder);
  auto png = encode_png_picture(RgbaImage{Bits8(4 * 4 * 4, 200), 4, 4, false}, false);
  ASSERT_TRUE(png.ok());
  test::write_file(pictures.preview_folder / "p1x00aa.png", *png);
  test::write_file(pictures.preview_folder / "p2x00bb.heic", test::make_heic_with_alpha(8, 8));
  // Entries are put into the store by hand, so no preview has to be rendered before the lookups.
  pictures.preview_store.store("p1x00aa", PreviewEncoded{pictures.preview_folder / "p1x00aa.png",
                                                         png->size(), "image/png"});
  pictures.preview_store.store("p2x00bb", PreviewEncoded{pictures.preview_folder / "p2x00bb.heic",
                                                         100, "image/heic"});
  // This entry points at the item's own file, not at a file in the preview folder, and is answered
  // with the type of that file.
  pictures.preview_store.store("p3x00cc", PreviewOriginal{dir / "in/photo.jpg", FileFormat::jpeg});
  auto p1 = preview_picture(*core, "p1x00aa");
  ASSERT_TRUE(p1.ok() && *p1);
  EXPECT_EQ((*p1)->mime, "image/png");
  auto p2 = preview_picture(*core, "p2x00bb");
  ASSERT_TRUE(p2.ok() && *p2);
  EXPECT_EQ((*p2)->mime, "image/png");
  EXPECT_EQ(pictures.display_cache.size(), 0u);  // preview files are not cached
  auto p3 = preview_picture(*core, "p3x00cc");
  ASSERT_TRUE(p3.ok() && *p3);
  EXPECT_EQ((*p3)->mime, "image/jpeg");
  // The first key is well formed but was not stored; the second starts with the wrong letter.
  // Neither counts as an error.
  for (const char* key : {"p9x0000", "q1x00aa"}) {
    auto none = preview_picture(*core, key);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(*none);
  }

  // After the exit reset an old key answers none and only this process's folders are gone.
  fs::create_directories(pictures.frames_folder);
  // A sibling named as another process's folder would be. It has to outlive the reset, so
  // preview_root cannot be removed as a whole.
  fs::create_directories(pictures.preview_root / "999999-aaaaaaaa");
  reset_picture_state(pictures, *core->roots);
  auto gone = preview_picture(*core, "p1x00aa");
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(*gone);
  EXPECT_FALSE(fs::exists(pictures.preview_folder));
  EXPECT_FALSE(fs::exists(pictures.frames_folder));
  EXPECT_TRUE(fs::exists(pictures.preview_root / "999999-aaaaaaaa"));
  EXPECT_FALSE(fs::exists(pictures.frames_root));  // left empty: removed too
}

TEST(PreviewKey, Syntax) {
  for (const char* good : {"p12xab", "p1xAF09", "p0x0"}) EXPECT_TRUE(is_preview_key(good)) << good;
  // A key is p, decimal digits, x and at least one hex digit in either case. The last entry has
  // that shape and is refused for its long run of digits.
  for (const char* bad : {"p12x", "px1", "p12xg1", "q12xab", "", "p1x1/", "p1111111111111111111111111111xabc"})
    EXPECT_FALSE(is_preview_key(bad)) << bad;
}

}  // namespace
}  // namespace qm
