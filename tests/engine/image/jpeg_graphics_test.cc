#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "engine/image/jpeg/looks_like_graphics.h"
#include "support/png_images.h"

namespace qm {
namespace {

using PixelFn = std::function<void(uint32_t x, uint32_t y, uint8_t* rgba)>;

RgbaImage make_image(uint32_t w, uint32_t h, const PixelFn& fn) {
  Bits8 px(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &px[(size_t{y} * w + x) * 4];
      p[3] = 255;
      fn(x, y, p);
    }
  return RgbaImage{std::move(px), w, h, false};
}

// Smooth gradients in every channel: thousands of colours, no sharp chroma steps.
void smooth_photo(uint32_t x, uint32_t y, uint8_t* p) {
  p[0] = uint8_t(128 + 100 * std::sin(x * 0.013 + y * 0.002));
  p[1] = uint8_t(128 + 90 * std::sin(y * 0.011 + 1.0));
  p[2] = uint8_t((x + 2 * y) / 5 % 256);
}

TEST(LooksLikeGraphics, Table) {
  struct Case {
    std::string name;
    RgbaImage image;
    bool graphics;
  };
  std::vector<Case> cases;
  cases.push_back({"3x100 narrow", make_image(3, 100, smooth_photo), true});
  cases.push_back({"100x3 low", make_image(100, 3, smooth_photo), true});
  cases.push_back({"two colours 1000x1000",
                   make_image(1000, 1000, [](uint32_t x, uint32_t, uint8_t* p) {
                     p[0] = x < 500 ? 255 : 0, p[1] = 0, p[2] = x < 500 ? 0 : 255;
                   }),
                   true});
  cases.push_back({"smooth photo 640x480", make_image(640, 480, smooth_photo), false});
  // Many colours, but a red/blue chequer every 8 pixels: sharp chroma steps on 1 pair in 8.
  cases.push_back({"many colours with sharp steps",
                   make_image(400, 300,
                              [](uint32_t x, uint32_t y, uint8_t* p) {
                                smooth_photo(x, y, p);
                                if ((x / 8) % 2) p[0] = 250, p[2] = 10;
                                else p[0] = 10, p[2] = 250;
                              }),
                   true});
  // Alpha does not count: the smooth photo stays a photo when half transparent.
  cases.push_back({"alpha ignored", make_image(640, 480, [](uint32_t x, uint32_t y, uint8_t* p) {
                     smooth_photo(x, y, p);
                     p[3] = uint8_t(x % 256);
                   }),
                   false});
  for (const auto& c : cases) EXPECT_EQ(looks_like_graphics(c.image), c.graphics) << c.name;
}

TEST(LooksLikeGraphics, SixteenBitJudgedOnEightBitSamples) {
  const RgbaImage photo = make_image(320, 240, smooth_photo);
  Bits16 wide(photo.bits8()->size());
  for (size_t i = 0; i < wide.size(); ++i) wide[i] = uint16_t((*photo.bits8())[i] * 257);
  const RgbaImage photo16{std::move(wide), 320, 240, false};
  EXPECT_EQ(looks_like_graphics(photo16), looks_like_graphics(photo));
  EXPECT_FALSE(looks_like_graphics(photo16));
}

// A large image is sampled with a step: 4000 x 3000 gives step 60, and a flat picture with a
// handful of colours is still graphics.
TEST(LooksLikeGraphics, LargeImageSampled) {
  const RgbaImage flat = make_image(4000, 3000, [](uint32_t x, uint32_t y, uint8_t* p) {
    p[0] = uint8_t((x / 500) * 30), p[1] = uint8_t((y / 500) * 40), p[2] = 90;
  });
  EXPECT_TRUE(looks_like_graphics(flat));
}

// Charts and diagrams on flat ground are flat drawings (and not graphics, so the JPEG search
// takes the chroma choices of drawings for them); photos are not, nor a photo whose white frame
// covers less than half of the picture.
TEST(LooksLikeFlatDrawing, Table) {
  struct Case {
    std::string name;
    RgbaImage image;
    bool drawing;
  };
  const RgbaImage inner = test::rgba8_image(480, 360, test::natural_photo(480, 360, 2));
  std::vector<Case> cases;
  cases.push_back({"scatter chart 320x240", test::rgba8_image(320, 240, test::scatter_chart(320, 240)), true});
  cases.push_back({"scatter chart 2000x1500 (sampled)", test::rgba8_image(2000, 1500, test::scatter_chart(2000, 1500)),
                   true});
  cases.push_back({"smooth photo 640x480", make_image(640, 480, smooth_photo), false});
  cases.push_back({"natural photo 320x240", test::rgba8_image(320, 240, test::natural_photo(320, 240, 3)), false});
  cases.push_back({"photo in a white frame 640x480",
                   make_image(640, 480,
                              [&](uint32_t x, uint32_t y, uint8_t* p) {
                                if (x < 80 || y < 60 || x >= 560 || y >= 420) return void(p[0] = p[1] = p[2] = 255);
                                const uint8_t* q = &(*inner.bits8())[(size_t{y - 60} * 480 + (x - 80)) * 4];
                                p[0] = q[0], p[1] = q[1], p[2] = q[2];
                              }),
                   false});
  cases.push_back({"1x50", make_image(1, 50, smooth_photo), false});
  for (const auto& c : cases) {
    EXPECT_EQ(looks_like_flat_drawing(c.image), c.drawing) << c.name;
    if (c.drawing) EXPECT_FALSE(looks_like_graphics(c.image)) << c.name;
  }
}

// Charts have coloured marks; photos do not, however flat their sky (a quantised gradient with
// most pixels equal to their right neighbour is still a flat drawing by share alone).
TEST(HasColourMarks, Table) {
  const auto sky = [](uint32_t x, uint32_t y, uint8_t* p) {
    p[0] = uint8_t(40 + y / 8), p[1] = uint8_t(70 + y / 6), p[2] = uint8_t(150 + (x + y) / 16 % 60);
  };
  struct Case {
    std::string name;
    RgbaImage image;
    bool marks;
  };
  const std::vector<Case> cases = {
      {"scatter chart 320x240", test::rgba8_image(320, 240, test::scatter_chart(320, 240)), true},
      {"scatter chart 2000x1500 (sampled)", test::rgba8_image(2000, 1500, test::scatter_chart(2000, 1500)), true},
      {"smooth photo 640x480", make_image(640, 480, smooth_photo), false},
      {"natural photo 320x240", test::rgba8_image(320, 240, test::natural_photo(320, 240, 3)), false},
      {"flat sky 800x600", make_image(800, 600, sky), false},
      {"1x50", make_image(1, 50, smooth_photo), false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_colour_marks(c.image), c.marks) << c.name;
  EXPECT_TRUE(looks_like_flat_drawing(cases[4].image));
}

}  // namespace
}  // namespace qm
