/*
 * Checks read_flac_header against headers built byte by byte and against files that ffmpeg writes.
 * flac_info makes the stream description, flac_block puts a block header before it or another
 * body, and flac_bytes turns the finished string into the callback that the reader pulls its bytes
 * through. The first test covers accepted and refused block layouts, and the second compares the
 * fields with the options given to ffmpeg.
 */
#include "engine/video/flac_header.h"

#include <gtest/gtest.h>

#include "support/media_fixture.h"

namespace qm::media {
namespace {

using namespace std::string_literals;

// Past the end the callback gives an empty string, since substr would throw there, and near the
// end it gives fewer than n bytes. The string is captured by value, so the callback may outlive
// its argument.
ReadAt flac_bytes(const std::string& bytes) {
  return [bytes](std::uint64_t at, std::size_t n) {
    return at >= bytes.size() ? std::string() : bytes.substr(static_cast<std::size_t>(at), n);
  };
}

// The first byte holds the type with the last-block flag in its top bit, then the body length
// follows in three bytes, high byte first.
std::string flac_block(int type, bool last, const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  return std::string{static_cast<char>(type | (last ? 0x80 : 0)), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)} +
         body;
}

// STREAMINFO of 44.1 kHz stereo 16-bit with `samples` samples.
std::string flac_info(std::uint64_t samples) {
  // The s suffix keeps the zero bytes, at which a plain literal would be cut off.
  std::string s = "\x10\x00\x10\x00\0\0\x0e\0\x30\x00"s;
  // The sample count has the low 36 bits, so a larger value would spill into the depth, channel
  // and rate fields above it. Channels and depth are stored less one.
  const std::uint64_t packed = (44100ULL << 44) | (1ULL << 41) | (15ULL << 36) | samples;
  for (int i = 7; i >= 0; --i) s += static_cast<char>(packed >> (8 * i));
  return s + std::string(16, '\x5a');
}

TEST(FlacHeader, ReadsTheStreamAndItsBlocks) {
  const std::string sync = "\xff\xf8"s;
  const std::string info = flac_block(0, false, flac_info(88200));
  // The short info block declares the 30 bytes it has, so it is refused for its size and not for a
  // wrong length. The cut picture block keeps its 4-byte header and 16 of the 40 bytes it
  // declares.
  const struct {
    const char* name;
    std::string bytes;
    bool read;
    bool picture;
  } cases[] = {
      {"info only", "fLaC" + flac_block(0, true, flac_info(88200)) + sync, true, false},
      {"padding, picture", "fLaC" + info + flac_block(1, false, std::string(9, '\0')) +
                               flac_block(6, true, std::string(40, '\0')) + sync,
       true, true},
      {"not flac", "fLaX" + flac_block(0, true, flac_info(88200)) + sync, false, false},
      {"info not first", "fLaC" + flac_block(1, false, "") + flac_block(0, true, flac_info(1)) + sync,
       false, false},
      {"short info", "fLaC" + flac_block(0, true, flac_info(1).substr(0, 30)) + sync, false, false},
      {"info twice", "fLaC" + info + flac_block(0, true, flac_info(1)) + sync, false, false},
      {"no last block", "fLaC" + info, false, false},
      {"block past the end", "fLaC" + info + flac_block(6, true, std::string(40, '\0')).substr(0, 20),
       false, false},
      {"no frame after", "fLaC" + flac_block(0, true, flac_info(88200)) + "ID3"s, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto h = read_flac_header(flac_bytes(c.bytes));
    ASSERT_EQ(h.has_value(), c.read);
    if (!h) continue;
    EXPECT_EQ(h->sample_rate, 44100u);
    EXPECT_EQ(h->channels, 2u);
    EXPECT_EQ(h->bits_per_sample, 16u);
    EXPECT_EQ(h->total_samples, 88200u);
    // 88200 samples at 44100 per second last 2 seconds.
    EXPECT_DOUBLE_EQ(*h->duration(), 2.0);
    EXPECT_EQ(h->picture, c.picture);
  }
  // An unknown length gives no duration.
  const auto unknown = read_flac_header(flac_bytes("fLaC" + flac_block(0, true, flac_info(0)) + sync));
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->duration());
}

TEST(FlacHeader, ReadsWhatFfmpegWrites) {
  if (!test::have_real_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  test::MediaDir m;
  // The cover comes first because its path goes into the arguments of the third case.
  const auto cover = m.make("c.png", "-f lavfi -i testsrc2=size=32x32:duration=0.1 -frames:v 1");
  const struct {
    const char* name;
    std::string args;
    std::uint32_t rate, channels, bits;
    bool picture;
  } cases[] = {
      {"plain.flac", "-f lavfi -i sine=duration=1.5:sample_rate=48000 -ac 2 -c:a flac", 48000, 2,
       16, false},
      {"deep.flac", "-f lavfi -i sine=duration=1.5:sample_rate=48000 -ac 1 -c:a flac "
                    "-sample_fmt s32 -bits_per_raw_sample 24",
       48000, 1, 24, false},
      {"cover.flac", "-f lavfi -i sine=duration=1.5:sample_rate=48000 -i " +
                         test::sh_quote(cover.string()) +
                         " -map 0 -map 1 -c:a flac -c:v copy -disposition:v:0 attached_pic",
       48000, 1, 16, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto h = read_flac_header(flac_bytes(test::read_file(m.make(c.name, c.args))));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->sample_rate, c.rate);
    EXPECT_EQ(h->channels, c.channels);
    EXPECT_EQ(h->bits_per_sample, c.bits);
    ASSERT_TRUE(h->duration());
    // 1.5 seconds at 48000 is 72000 samples, a whole number, hence the narrow tolerance.
    EXPECT_NEAR(*h->duration(), 1.5, 1e-6);
    EXPECT_EQ(h->picture, c.picture);
  }
}

}  // namespace
}  // namespace qm::media
