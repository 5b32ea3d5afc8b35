// The GIF block walk: frames counted from the file's structure alone, with each one's
// transparency, up to a cap, a stop, or the damage.
#include "imagesource/gif_blocks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/frame_cap.h"
#include "imagesource/image_source.h"
#include "support/gif_frames.h"
#include "support/image_fixtures.h"

namespace qm::imgsrc {
namespace {

using End = GifBlocks::End;

TEST(GifBlocks, CountsImagesAndTheirTransparency) {
  // giflib's own writing: a local-table-free file with a transparent first frame.
  const std::string gif = test::make_gif(5, 3, 4, true);
  std::vector<bool> transparent;
  const GifBlocks g = walk_gif_blocks(gif, 100, {}, [&](bool t) { transparent.push_back(t); });
  EXPECT_TRUE(g.header);
  EXPECT_EQ(g.width, 5u);
  EXPECT_EQ(g.height, 3u);
  EXPECT_EQ(g.images, 4u);
  EXPECT_EQ(g.end, End::trailer);
  EXPECT_EQ(transparent, (std::vector<bool>{true, false, false, false}));

  auto source = open_image_source(gif);
  ASSERT_TRUE(source.ok());
  EXPECT_EQ(source->frame_count(), 4u);
  EXPECT_TRUE(source->properties(0)->has_alpha);
  EXPECT_FALSE(source->properties(1)->has_alpha);
  EXPECT_EQ(source->properties(3)->width, 5u);
}

TEST(GifBlocks, EndsAtTheCapTheDamageOrAStop) {
  const std::string gif = test::many_frame_gif(10);
  struct Case {
    const char* name;
    std::string bytes;
    uint64_t cap;
    uint64_t images;
    End end;
  };
  const Case cases[] = {
      {"whole", gif, 10, 10, End::trailer},
      {"over the cap", gif, 9, 9, End::too_many},
      {"no trailer", test::many_frame_gif(3, false, false), 10, 3, End::cut_short},
      {"cut inside an image's data", gif.substr(0, gif.size() - 3), 10, 10, End::cut_short},
      {"cut inside a descriptor", gif.substr(0, 19 + 8 + 5), 10, 0, End::cut_short},
      {"unknown block", gif.substr(0, gif.size() - 1) + "\x99", 10, 10, End::bad_block},
      {"a sub-block length past the end", gif.substr(0, 19 + 8 + 11) + "\xFF", 10, 1,
       End::cut_short},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GifBlocks g = walk_gif_blocks(c.bytes, c.cap);
    EXPECT_EQ(g.images, c.images);
    EXPECT_EQ(g.end, c.end);
  }
  EXPECT_FALSE(walk_gif_blocks("GIF89a\x01", 10).header);
  EXPECT_FALSE(walk_gif_blocks("PNG89a\x01\0\x01\0\0\0\0", 10).header);

  int asked = 0;
  const GifBlocks stopped = walk_gif_blocks(test::many_frame_gif(20000), 100000, [&] {
    ++asked;
    return true;
  });
  EXPECT_EQ(stopped.end, End::cancelled);
  EXPECT_EQ(asked, 1);
  EXPECT_LT(stopped.images, 20000u);
}

// A frame-count bomb: one frame over the cap fails the source with the coded reason, and a stop
// ends the count.
TEST(GifBlocks, SourcesOverTheFrameCapFail) {
  EXPECT_EQ(SourceLimits{}.max_frames, kMaxAnimationFrames);  // the readers list as many
  const std::string bomb = test::many_frame_gif(kMaxAnimationFrames + 1);
  auto over = open_image_source(bomb);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), animation_too_many_frames());
  auto at = open_image_source(test::many_frame_gif(kMaxAnimationFrames));
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(at->frame_count(), kMaxAnimationFrames);

  SourceLimits stop;
  stop.cancelled = [] { return true; };
  auto cut = open_image_source(bomb, std::nullopt, stop);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().code, ErrorCode::cancelled);
}

}  // namespace
}  // namespace qm::imgsrc
