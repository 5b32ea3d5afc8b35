// Every picture shows upright, whichever way its file records the turn: a table of format ×
// orientation mechanism, each checked for the thumbnail and for the full picture the compare
// page shows. The stored picture is 128×64, grey with a red 32×32 block in its first corner; the
// shown picture must have the turned size and the block in the corner the turn moves it to. The
// shown picture is what the web view draws: its decoded samples, any recorded turn ignored
// (WebKitGTK ignores WebP EXIF, AVIF irot/imir and PNG eXIf).
#include <avif/avif.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <gtest/gtest.h>

#include "support/image_fixtures.h"
#include "imagesource/image_writer.h"
#include "support/pictures_fixtures.h"
#include "preview/picture_encode.h"
#include "service/picture_producers.h"
#include "preview/quicklook_thumbnail.h"

namespace qm::app {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kW = 128, kH = 64, kMark = 32;

enum class Corner { tl, tr, bl, br };

const char* corner_name(Corner c) {
  switch (c) {
    case Corner::tl: return "top left";
    case Corner::tr: return "top right";
    case Corner::bl: return "bottom left";
    case Corner::br: return "bottom right";
  }
  return "";
}

RgbaImage marked_image() {
  RgbaImage img;
  img.width = kW;
  img.height = kH;
  Bits8 px(size_t{kW} * kH * 4);
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      uint8_t* p = &px[(size_t{y} * kW + x) * 4];
      const bool mark = x < kMark && y < kMark;
      p[0] = mark ? 255 : 128;
      p[1] = mark ? 0 : 128;
      p[2] = mark ? 0 : 128;
      p[3] = 255;
    }
  img.pixels = std::move(px);
  return img;
}

DecodedFrame marked_frame() {
  RgbaImage img = marked_image();
  DecodedFrame f;
  f.width = img.width;
  f.height = img.height;
  f.pixels8 = std::get<Bits8>(std::move(img.pixels));
  return f;
}

// A TIFF-structured block holding only the orientation.
std::string exif_block(uint16_t o) {
  std::string t("MM\0*", 4);
  test::put_be32(t, 8);
  t += std::string("\x00\x01\x01\x12\x00\x03\x00\x00\x00\x01", 10);
  t.push_back(char(o >> 8));
  t.push_back(char(o & 0xFF));
  t += std::string("\x00\x00", 2);
  test::put_be32(t, 0);
  return t;
}

std::string jpeg_with_exif(uint16_t o) {
  std::string jpeg = encode_jpeg_picture(marked_image(), 95).value();
  std::string app1 = std::string("Exif\0\0", 6) + exif_block(o);
  std::string seg("\xFF\xE1", 2);
  seg.push_back(char((app1.size() + 2) >> 8));
  seg.push_back(char((app1.size() + 2) & 0xFF));
  return jpeg.substr(0, 2) + seg + app1 + jpeg.substr(2);
}

std::string png_with_exif(uint16_t o) {
  const std::string png = encode_png_picture(marked_image(), false).value();
  return test::png_insert_before(png, "IDAT", test::png_chunk("eXIf", exif_block(o)));
}

std::string webp_with_exif(uint16_t o) {
  const RgbaImage img = marked_image();
  uint8_t* out = nullptr;
  const size_t n = WebPEncodeLosslessRGBA(img.bits8()->data(), kW, kH, kW * 4, &out);
  WebPData image{out, n};
  WebPMux* mux = WebPMuxCreate(&image, 1);
  const std::string exif = std::string("Exif\0\0", 6) + exif_block(o);
  WebPData chunk{reinterpret_cast<const uint8_t*>(exif.data()), exif.size()};
  WebPMuxSetChunk(mux, "EXIF", &chunk, 1);
  WebPData assembled{};
  WebPMuxAssemble(mux, &assembled);
  std::string bytes(reinterpret_cast<const char*>(assembled.bytes), assembled.size);
  WebPDataClear(&assembled);
  WebPMuxDelete(mux);
  WebPFree(out);
  return bytes;
}

// irot: `angle` quarter turns anticlockwise; imir (when set) mode 0 flips top to bottom, mode 1
// left to right; applied in that order.
std::string avif_turned(int angle, std::optional<int> mirror) {
  if (!avifCodecName(AVIF_CODEC_CHOICE_AUTO, AVIF_CODEC_FLAG_CAN_ENCODE)) return {};
  const RgbaImage img = marked_image();
  avifImage* image = avifImageCreate(kW, kH, 8, AVIF_PIXEL_FORMAT_YUV444);
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, image);
  rgb.format = AVIF_RGB_FORMAT_RGB;
  std::vector<uint8_t> samples;
  for (size_t i = 0; i < img.bits8()->size(); ++i)
    if (i % 4 != 3) samples.push_back((*img.bits8())[i]);
  rgb.pixels = samples.data();
  rgb.rowBytes = kW * 3;
  avifImageRGBToYUV(image, &rgb);
  if (angle) {
    image->transformFlags |= AVIF_TRANSFORM_IROT;
    image->irot.angle = static_cast<uint8_t>(angle);
  }
  if (mirror) {
    image->transformFlags |= AVIF_TRANSFORM_IMIR;
    image->imir.mode = static_cast<uint8_t>(*mirror);
  }
  avifEncoder* enc = avifEncoderCreate();
  enc->speed = AVIF_SPEED_FASTEST;
  enc->minQuantizer = enc->maxQuantizer = 0;
  avifRWData data = AVIF_DATA_EMPTY;
  std::string out;
  if (avifEncoderWrite(enc, image, &data) == AVIF_RESULT_OK)
    out.assign(reinterpret_cast<const char*>(data.data), data.size);
  avifRWDataFree(&data);
  avifEncoderDestroy(enc);
  avifImageDestroy(image);
  return out;
}

// Where the stored first corner lands, worked out by turning the rectangle by hand.
struct Shown {
  uint32_t width, height;
  Corner corner;
};

Shown exif_shown(uint16_t o) {
  const bool swap = o >= 5;
  static constexpr Corner kCorner[9] = {Corner::tl, Corner::tl, Corner::tr, Corner::br, Corner::bl,
                                        Corner::tl, Corner::tr, Corner::br, Corner::bl};
  return {swap ? kH : kW, swap ? kW : kH, kCorner[o]};
}

Shown transforms_shown(int angle, std::optional<int> mirror) {
  // The marked corner as (right?, bottom?) in a w × h rectangle.
  bool right = false, bottom = false;
  uint32_t w = kW, h = kH;
  for (int i = 0; i < angle; ++i) {
    // A quarter turn anticlockwise: the top edge becomes the left edge.
    const bool new_right = bottom, new_bottom = !right;
    right = new_right;
    bottom = new_bottom;
    std::swap(w, h);
  }
  if (mirror && *mirror == 0) bottom = !bottom;
  if (mirror && *mirror == 1) right = !right;
  const Corner c = bottom ? (right ? Corner::br : Corner::bl) : (right ? Corner::tr : Corner::tl);
  return {w, h, c};
}

// The corner whose neighbourhood is red, as the samples are stored.
std::optional<Corner> red_corner(const DecodedFrame& f) {
  auto red_at = [&](uint32_t x, uint32_t y) {
    const size_t i = (size_t{y} * f.width + x) * 4;
    if (f.sixteen_bit) return f.pixels16[i] > 50000 && f.pixels16[i + 1] < 20000;
    return f.pixels8[i] > 200 && f.pixels8[i + 1] < 80;
  };
  // A few pixels in from each corner, clear of resampling at the very edge.
  const uint32_t in = std::max<uint32_t>(1, std::min(f.width, f.height) / 16);
  std::optional<Corner> found;
  int count = 0;
  const std::pair<Corner, std::pair<uint32_t, uint32_t>> probes[] = {
      {Corner::tl, {in, in}},
      {Corner::tr, {f.width - 1 - in, in}},
      {Corner::bl, {in, f.height - 1 - in}},
      {Corner::br, {f.width - 1 - in, f.height - 1 - in}}};
  for (const auto& [c, xy] : probes)
    if (red_at(xy.first, xy.second)) {
      found = c;
      ++count;
    }
  if (count != 1) return std::nullopt;
  return found;
}

struct Case {
  std::string name;
  std::string bytes;
  Shown shown;
};

TEST(Orientation, EveryMechanismShowsUprightInTheThumbnailAndTheFullPicture) {
  std::vector<Case> cases;
  for (uint16_t o : {3, 6, 8}) cases.push_back({"exif" + std::to_string(o) + ".jpg", jpeg_with_exif(o), exif_shown(o)});
  for (uint16_t o : {2, 6}) cases.push_back({"exif" + std::to_string(o) + ".webp", webp_with_exif(o), exif_shown(o)});
  for (uint16_t o : {5, 8}) cases.push_back({"exif" + std::to_string(o) + ".png", png_with_exif(o), exif_shown(o)});
  if (avifCodecName(AVIF_CODEC_CHOICE_AUTO, AVIF_CODEC_FLAG_CAN_ENCODE)) {
    for (int angle = 1; angle <= 3; ++angle)
      for (std::optional<int> mirror : {std::optional<int>{}, std::optional<int>{0}, std::optional<int>{1}}) {
        const std::string name = "irot" + std::to_string(angle) +
                                 (mirror ? "-imir" + std::to_string(*mirror) : std::string()) + ".avif";
        cases.push_back({name, avif_turned(angle, mirror), transforms_shown(angle, mirror)});
      }
  } else {
    std::printf("no AVIF encoder here: the AVIF cases are skipped\n");
  }
  auto tiff = encode_tiff_samples(marked_frame(), 8, {});
  ASSERT_TRUE(tiff.ok()) << tiff.error().message;
  cases.push_back({"tag8.tiff", *tiff, exif_shown(8)});
  cases.push_back({"plain.png", encode_png_picture(marked_image(), false).value(), exif_shown(1)});

  test::TempDir dir;
  SharedCore core = test::make_core(dir);
  ASSERT_TRUE(core);
  fs::create_directories(dir / "in");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty());
    test::write_file(dir / "in" / c.name, c.bytes);
    const auto ids = test::add_items(core, {(dir / "in" / c.name).string()});
    ASSERT_EQ(ids.size(), 1u);
    const std::pair<const char*, PictureOutcome> shown[] = {
        {"thumbnail", quicklook_thumbnail(*core, ids[0])},
        {"full picture", full_picture(*core, ids[0], "original")}};
    for (const auto& [what, outcome] : shown) {
      SCOPED_TRACE(what);
      ASSERT_TRUE(outcome.ok()) << outcome.error().message;
      ASSERT_TRUE(*outcome && (*outcome)->has_bytes());
      auto src = open_image_source(*(*outcome)->bytes);
      ASSERT_TRUE(src.ok()) << src.error().message;
      auto frame = decode_frame(*src, 0);
      ASSERT_TRUE(frame.ok()) << frame.error().message;
      EXPECT_EQ(frame->width, c.shown.width);
      EXPECT_EQ(frame->height, c.shown.height);
      const auto corner = red_corner(*frame);
      EXPECT_TRUE(corner == c.shown.corner)
          << "want the mark " << corner_name(c.shown.corner) << ", got "
          << (corner ? corner_name(*corner) : "none or several");
    }
  }
}

}  // namespace
}  // namespace qm::app
