// The item probe's media child against ffprobe itself.
#include <gtest/gtest.h>

#include "probe/media_probe.h"
#include "probe/probe.h"
#include "support/built_program.h"
#include "support/probe_fixtures.h"

namespace qm {
namespace {

class MediaChildTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(add_allowed_root(*roots_, dir_.str()).ok()); }
  std::filesystem::path child_program() const {
    return test::built_program(kMediaProbeChildName);
  }
  test::TempDir dir_;
  SharedRoots roots_ = std::make_shared<AllowedRoots>();
};

// Every clip reads the same through the child as through one ffprobe run per file, and one
// child serves them all.
TEST_F(MediaChildTest, SameReportsAsFfprobe) {
  const auto ctx = test::path_tools(roots_);
  MediaProbeChild child(ctx, child_program());
  ASSERT_TRUE(child.uses_child());
  const struct {
    const char* kind;
    const char* file;
  } cases[] = {
      {"video+audio", "va.mp4"}, {"portrait", "phone.mov"}, {"audio", "a.m4a"},
      {"cover", "cover.m4a"},    {"pq", "pq.mkv"},          {"ac3", "a.ac3"},
      {"wav24", "a.wav"},        {"flac", "a.flac"},        {"mp3", "a.mp3"},
      {"opus", "a.opus"},        {"vp9", "v.webm"},
  };
  const CancelToken whole;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const auto path = dir_ / c.file;
    ASSERT_TRUE(test::make_clip(path, c.kind));
    const auto direct = probe_media_item(ctx, path.string(), whole);
    const auto through = probe_media_item(ctx, path.string(), whole, kMediaProbeTimeout, nullptr, &child);
    ASSERT_TRUE(direct.ok()) << direct.error().message;
    ASSERT_TRUE(through.ok()) << through.error().message;
    EXPECT_EQ(*direct, *through);
    EXPECT_TRUE(through->usable);
  }
  const auto portrait = probe_media_item(ctx, (dir_ / "phone.mov").string(), whole,
                                         kMediaProbeTimeout, nullptr, &child);
  ASSERT_TRUE(portrait.ok() && portrait->video);
  EXPECT_NE(portrait->video->rotation, 0u);  // read from the display matrix
  EXPECT_EQ(portrait->info.width, 48u);

  // A frame over the picture cap: the capped decoders leave it unsized, the second opening
  // states its size.
  const auto huge = dir_ / "huge.mkv";
  ASSERT_TRUE(test::sh("ffmpeg -nostdin -v error -y -f lavfi -i color=c=black:s=11000x11000:r=1:d=1 "
                       "-frames:v 1 -c:v png -pix_fmt gray '" + huge.string() + "'"));
  const auto big_direct = probe_media_item(ctx, huge.string(), whole);
  const auto big = probe_media_item(ctx, huge.string(), whole, kMediaProbeTimeout, nullptr, &child);
  ASSERT_TRUE(big_direct.ok() && big.ok());
  EXPECT_EQ(*big_direct, *big);
  ASSERT_TRUE(big->video.has_value());
  EXPECT_EQ(big->video->width, 11000u);

  // Files ffprobe fails on fail through the child too, and the child goes on.
  const struct {
    const char* file;
    std::string bytes;
  } junk[] = {{"junk.mp4", std::string("\0\0\0\x18" "ftypmp42", 12) + std::string(40, 'x')},
              {"empty.mkv", std::string("\x1a\x45\xdf\xa3", 4)},
              {"list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\nhttp://example.invalid/a.ts\n"}};
  for (const auto& j : junk) {
    SCOPED_TRACE(j.file);
    test::write_file(dir_ / j.file, j.bytes);
    const auto direct = probe_media_item(ctx, (dir_ / j.file).string(), whole);
    const auto through = probe_media_item(ctx, (dir_ / j.file).string(), whole, kMediaProbeTimeout,
                                          nullptr, &child);
    ASSERT_EQ(direct.ok(), through.ok());
    if (!direct.ok()) {
      EXPECT_EQ(through.error().code, direct.error().code);
    } else {
      EXPECT_EQ(*direct, *through);
    }
  }
  EXPECT_EQ(child.child_starts(), 1u);
}

TEST_F(MediaChildTest, GuardsAndItems) {
  const auto ctx = test::path_tools(roots_);
  MediaProbeChild child(ctx, child_program());
  const CancelToken whole;
  // The allowed folders hold here as for ffprobe; a set token cuts the run.
  EXPECT_EQ(child.stream_report("/etc/passwd", whole, nullptr).error().code,
            ErrorCode::access_denied);
  const auto clip = dir_ / "va.mp4";
  ASSERT_TRUE(test::make_clip(clip, "video+audio"));
  CancelToken stopped;
  stopped.cancel();
  EXPECT_EQ(child.stream_report(clip.string(), stopped, nullptr).error().code, ErrorCode::cancelled);

  // The whole item is the same either way.
  const Item direct = probe_file(*roots_, ctx, "i1", clip.string(), whole);
  const Item through = probe_file(*roots_, ctx, "i1", clip.string(), whole, kMediaProbeTimeout, &child);
  EXPECT_TRUE(direct.supported);
  EXPECT_EQ(item_to_json(direct), item_to_json(through));

  // Without ffprobe the child is not used, and the item still says the engine is missing.
  test::TempDir tools;
  std::filesystem::copy(child_program(), tools / std::string(kMediaProbeChildName));
  const auto no_ffprobe = test::dir_tools(roots_, tools.path());
  MediaProbeChild unused(no_ffprobe);
  EXPECT_FALSE(unused.uses_child());
  const Item missing = probe_file(*roots_, no_ffprobe, "i2", clip.string(), whole, kMediaProbeTimeout,
                                  &unused);
  EXPECT_EQ(missing.unsupported_reason, UnsupportedReason::engineMissing);
}

}  // namespace
}  // namespace qm
