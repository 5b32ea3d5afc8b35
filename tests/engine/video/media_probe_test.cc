/*
 * Tests how ffprobe's JSON becomes a MediaProbe, and when one probe needs further ffprobe runs.
 * The reading tests feed literal reports to media_probe_from_json, with odd types and values among
 * the good ones. The run tests use a fake ffprobe that answers from files in the engines folder
 * and logs its command lines, so both the result and the number of runs can be checked. The last
 * group probes files made by the real ffmpeg and is skipped where that is not installed.
 */
#include "engine/video/media_probe.h"

#include <gtest/gtest.h>

#include "support/media_fixture.h"
#include "tools/media_input.h"

namespace qm::media {
namespace {

using nlohmann::json;
using test::MediaDir;

// The text must be valid JSON, as parse throws otherwise. Broken output is covered by the run
// tests below.
MediaProbe read(const char* report) { return media_probe_from_json(json::parse(report)); }

// One report carries many cases at once: numbers given as text, a plus sign, missing values, two
// films, two covers, and stream entries that are not usable.
TEST(EngineProbeReadTest, StreamsAndContainer) {
  const MediaProbe p = read(R"({
    "format":{"format_name":"mov,mp4,m4a","duration":"12.5","size":"1000","bit_rate":"+800",
              "tags":{"creation_time":" 2024-01-01T00:00:00Z "}},
    "streams":[
      {"index":0,"codec_type":"video","codec_name":"hevc","codec_tag_string":"hvc1",
       "width":1920,"height":1080,"pix_fmt":"yuv420p10le","avg_frame_rate":"30000/1001",
       "r_frame_rate":"30000/1001","nb_frames":"0","bit_rate":"N/A","tags":{"BPS":"128000"},
       "color_transfer":"unknown","color_range":"tv","profile":"Main 10",
       "side_data_list":[{"side_data_type":"Display Matrix","rotation":-90},
                         {"side_data_type":"DOVI configuration record","dv_profile":8,
                          "dv_bl_signal_compatibility_id":1}]},
      {"index":1,"codec_type":"video","codec_name":"h264","width":8,"height":8},
      {"index":2,"codec_type":"video","codec_name":"mjpeg","disposition":{"attached_pic":1}},
      {"index":3,"codec_type":"video","codec_name":"png","disposition":{"attached_pic":1}},
      {"index":4,"codec_type":"audio","codec_name":"pcm_s24le","bits_per_sample":24,
       "sample_rate":"96000","channels":6,"tags":{"LANGUAGE":"fra","title":"Main"},
       "disposition":{"default":1},"duration":"12.4"},
      {"index":5,"codec_type":"audio","codec_name":"aac","sample_rate":44100,"channels":-1,
       "tags":{"language":"und"},"disposition":{"default":1.0}},
      {"index":6,"codec_type":"subtitle","codec_name":"subrip"},
      {"index":7,"codec_type":"data"}, 5, {"codec_type":7}]})");
  EXPECT_EQ(p.format_name, "mov,mp4,m4a");
  EXPECT_EQ(p.duration, 12.5);
  EXPECT_EQ(p.size, 1000u);
  // The leading plus sign of "+800" is accepted.
  EXPECT_EQ(p.bit_rate, 800u);
  // The spaces around the tag's text are trimmed.
  EXPECT_EQ(p.creation_time, "2024-01-01T00:00:00Z");
  // The count is that of the whole list: the eight streams with an index, the bare 5 and the entry
  // whose type is a number.
  EXPECT_EQ(p.stream_count, 10u);
  ASSERT_TRUE(p.video);
  const MediaStream& v = *p.video;
  // The first video stream that is not an attached picture is taken, so the h264 stream at index 1
  // is passed over.
  EXPECT_EQ(v.index, 0u);
  EXPECT_EQ(v.codec_tag, "hvc1");
  // The report has no bit count for this stream. The 10 has to come from its descriptive fields:
  // yuv420p10le and "Main 10" both tell it.
  EXPECT_EQ(v.bit_depth, 10u);
  // 30000/1001 is 29.97002997..., and the exact comparison holds because the rate is rounded.
  EXPECT_EQ(v.avg_frame_rate, 29.97);
  EXPECT_FALSE(v.vfr);
  // A frame count of "0" is read as not known.
  EXPECT_EQ(v.nb_frames, std::nullopt);
  // The stream's own rate is "N/A", so the BPS tag stands in.
  EXPECT_EQ(v.bit_rate, 128000u);
  // The word "unknown" is treated as no value, so later code need not test for it.
  EXPECT_EQ(v.color_transfer, std::nullopt);
  EXPECT_EQ(v.color_range, "tv");
  // Rotation is kept from 0 up to 360, so -90 becomes 270.
  EXPECT_EQ(v.rotation, 270u);
  ASSERT_TRUE(v.dolby_vision);
  EXPECT_EQ(v.dolby_vision->profile, 8u);
  // The record gives no level, which reads as 0 and does not void the record.
  EXPECT_EQ(v.dolby_vision->level, 0u);
  // The colour transfer is absent, so HDR cannot be judged by it here. The Dolby Vision record is
  // what marks this stream.
  EXPECT_TRUE(is_hdr_video(v));
  ASSERT_TRUE(p.cover);
  // Of two attached pictures the first one is the cover, and neither counts as the film.
  EXPECT_EQ(p.cover->index, 2u);
  EXPECT_EQ(p.cover->codec_name, "mjpeg");
  ASSERT_EQ(p.audio.size(), 2u);
  EXPECT_EQ(p.audio[0].bit_depth, 24u);
  // The tag is spelled LANGUAGE in this stream and language in the next, and both spellings are
  // read.
  EXPECT_EQ(p.audio[0].language, "fra");
  EXPECT_EQ(p.audio[0].title, "Main");
  EXPECT_EQ(p.audio[0].sample_rate, 96000u);
  EXPECT_EQ(p.audio[0].channels, 6u);
  EXPECT_EQ(p.audio[0].duration, 12.4);
  EXPECT_TRUE(p.audio[0].is_default);
  EXPECT_EQ(p.audio[1].bit_depth, std::nullopt);
  // "und" is the code for an undetermined language and is stored as none.
  EXPECT_EQ(p.audio[1].language, std::nullopt);
  // A channel count of -1 is unusable and falls back to stereo.
  EXPECT_EQ(p.audio[1].channels, 2u);
  // The flag must be the integer 1: the 1.0 in this report does not count.
  EXPECT_FALSE(p.audio[1].is_default);
  ASSERT_EQ(p.subtitles.size(), 1u);
  EXPECT_EQ(p.subtitles[0].codec_name, "subrip");
}

// Each row gives the members of a single video stream, which the loop wraps in a report, and a
// check of the field they affect. The rows cover fallbacks and refusals: a stream's own duration
// beats its tag, and a tag without colons, such as "6.5", gives none. The text "180.4" becomes a
// rotation of 180.
TEST(EngineProbeReadTest, FieldCases) {
  struct Case {
    const char* name;
    const char* stream;  // one video stream's members
    std::function<void(const MediaStream&)> check;
  } cases[] = {
      {"bracketed tag", R"("codec_tag_string":"[0][0][0][0]")",
       [](const MediaStream& v) { EXPECT_EQ(v.codec_tag, std::nullopt); }},
      {"vfr", R"("avg_frame_rate":"25/1","r_frame_rate":"50/1")",
       [](const MediaStream& v) { EXPECT_TRUE(v.vfr); }},
      {"rotation 90", R"("side_data_list":[{"side_data_type":"Display Matrix","rotation":90}])",
       [](const MediaStream& v) { EXPECT_EQ(v.rotation, 90u); }},
      {"rotation 180.4",
       R"("side_data_list":[{"side_data_type":"Display Matrix","rotation":"180.4"}])",
       [](const MediaStream& v) { EXPECT_EQ(v.rotation, 180u); }},
      {"side data not a list", R"("side_data_list":{"side_data_type":"Display Matrix"})",
       [](const MediaStream& v) { EXPECT_EQ(v.rotation, 0u); }},
      {"mastering display and light",
       R"("side_data_list":[{"side_data_type":"Mastering display metadata",
          "red_x":"35400/50000","red_y":"14600/50000","green_x":"8500/50000",
          "green_y":"39850/50000","blue_x":"6550/50000","blue_y":"2300/50000",
          "white_point_x":"15635/50000","white_point_y":"16450/50000",
          "min_luminance":"1/10000","max_luminance":1000},
         {"side_data_type":"Mastering display metadata","red_x":"1/1","red_y":"1/1",
          "green_x":"1","green_y":"1","blue_x":1,"blue_y":1,"white_point_x":1,
          "white_point_y":1,"min_luminance":1,"max_luminance":1},
         {"side_data_type":"Content light level metadata","max_content":1000},
         {"side_data_type":"Content light level metadata","max_content":5,"max_average":5}])",
       [](const MediaStream& v) {
         // Two records of each kind are present and the first of each wins. Fractions and plain
         // numbers may be mixed: 35400/50000 is 0.708, while the maximum luminance is simply 1000.
         ASSERT_TRUE(v.mastering_display);
         EXPECT_DOUBLE_EQ(v.mastering_display->red.first, 0.708);
         EXPECT_DOUBLE_EQ(v.mastering_display->min_luminance, 0.0001);
         EXPECT_EQ(v.mastering_display->max_luminance, 1000.0);
         // The first light record has no average, which becomes 0. The 5 in the second record does
         // not fill the gap.
         EXPECT_EQ(v.content_light, (ContentLight{1000, 0}));
       }},
      {"incomplete mastering display",
       R"("side_data_list":[{"side_data_type":"Mastering display metadata","red_x":"1/0",
          "red_y":1,"green_x":1,"green_y":1,"blue_x":1,"blue_y":1,"white_point_x":1,
          "white_point_y":1,"min_luminance":1,"max_luminance":1}])",
       [](const MediaStream& v) { EXPECT_EQ(v.mastering_display, std::nullopt); }},
      {"matroska duration tag", R"("tags":{"DURATION":"00:00:06.007000000"})",
       [](const MediaStream& v) { EXPECT_DOUBLE_EQ(*v.duration, 6.007); }},
      {"own duration wins", R"("duration":"5.5","tags":{"DURATION":"01:00:00.0"})",
       [](const MediaStream& v) { EXPECT_EQ(v.duration, 5.5); }},
      {"unreadable tag", R"("tags":{"DURATION":"6.5"})",
       [](const MediaStream& v) { EXPECT_EQ(v.duration, std::nullopt); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The members follow a comma, so a row must have at least one. The codec type is supplied
    // here, which makes the stream count as video.
    const std::string report = std::string(R"({"streams":[{"codec_type":"video",)") + c.stream +
                               "}]}";
    const MediaProbe p = media_probe_from_json(json::parse(report));
    ASSERT_TRUE(p.video);
    c.check(*p.video);
  }
  // A negative container duration is raised to 0.
  EXPECT_EQ(read(R"({"format":{"duration":"-0.5"}})").duration, 0.0);
  // The hours of a duration tag may have one digit, and audio streams use the tag as video streams
  // do.
  EXPECT_EQ(read(R"({"streams":[{"codec_type":"audio","tags":{"DURATION":"0:00:06.508"}}]})")
                .audio[0]
                .duration,
            6.508);
  // 1 hour, 2 minutes and 3.5 seconds are 3600 + 120 + 3.5 = 3723.5 seconds.
  EXPECT_EQ(parse_tag_duration("1:02:03.5"), 3723.5);
  // A tag of zero length gives no duration, so a caller can still look for one elsewhere.
  EXPECT_EQ(parse_tag_duration("00:00:00.000000000"), std::nullopt);
  EXPECT_EQ(parse_tag_duration("-1:00:00"), std::nullopt);
}

TEST(EngineProbeReadTest, PacketTimes) {
  const json list = json::parse(R"({"packets":[{"pts_time":"0.000000","duration_time":"0.02"},
      {"pts_time":"N/A"},{"pts_time":" 1"},7,{"pts_time":"0.5"}]})");
  // The cursor holds a pointer into the list, so the list must outlive it. It also keeps the
  // position between calls.
  PacketCursor c{&list["packets"]};
  auto a = next_packet_time(c);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->pts_time, 0.0);
  EXPECT_EQ(a->duration_time, 0.02);
  // One call steps over three entries: the time "N/A", the time " 1" with its leading space, and
  // the bare 7. The next readable time is 0.5.
  auto b = next_packet_time(c);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->pts_time, 0.5);
  // A packet without a duration is still returned, as just its start time is required.
  EXPECT_EQ(b->duration_time, std::nullopt);
  EXPECT_FALSE(next_packet_time(c));
}

// A first run reads the format and the streams. A video stream with no duration from the report or
// a tag leads to a packet count, and a PQ stream without its HDR side data leads to a look at the
// first frame. The rows give the canned answers and the extra runs they should cause, so an empty
// list means that the first run was enough.
TEST(EngineProbeRunTest, FollowUpRunsOnlyWhenDue) {
  const char* pq_side =
      R"([{"side_data_type":"Mastering display metadata","red_x":"35400/50000",
          "red_y":"14600/50000","green_x":"8500/50000","green_y":"39850/50000",
          "blue_x":"6550/50000","blue_y":"2300/50000","white_point_x":"15635/50000",
          "white_point_y":"16450/50000","min_luminance":"1/10000","max_luminance":"1000/1"},
         {"side_data_type":"Content light level metadata","max_content":1000,"max_average":400}])";
  struct Case {
    std::string name;
    std::string report;
    std::string packets;  // empty: no file (the run fails)
    std::string frames;
    // The number of entries matters as well as their text, since one run too many fails the row.
    std::vector<std::string> runs;  // the follow-up runs' distinguishing flags
    std::function<void(const Expected<MediaProbe>&)> check;
  };
  const std::vector<Case> cases = {
      {"packets at 25 fps",
       R"({"format":{},"streams":[{"index":3,"codec_type":"video","avg_frame_rate":"25/1"}]})",
       R"({"streams":[{"nb_read_packets":"250"}]})", "", {"-count_packets"},
       [](const Expected<MediaProbe>& p) {
         // 250 packets at 25 per second last 10 seconds. The container had no duration either and
         // takes the same value. In the next row there is no rate, and 250 / 30 gives the expected
         // 8.3333.
         EXPECT_EQ(p->video->duration, 10.0);
         EXPECT_EQ(p->duration, 10.0);
       }},
      {"packets without a rate",
       R"({"streams":[{"index":0,"codec_type":"video"}]})",
       R"({"streams":[{"nb_read_packets":250}]})", "", {"-count_packets"},
       [](const Expected<MediaProbe>& p) { EXPECT_NEAR(*p->video->duration, 8.3333, 1e-3); }},
      {"failed packet count fails the probe",
       R"({"streams":[{"index":0,"codec_type":"video"}]})", "", "", {"-count_packets"},
       [](const Expected<MediaProbe>& p) {
         // Without the packet count the duration would stay unknown, so this failure ends the
         // probe. A failed look at the first frame, further down, does not.
         ASSERT_FALSE(p.ok());
         EXPECT_EQ(p.error().code, ErrorCode::engine_failed);
       }},
      {"duration tag needs no packet count",
       R"({"streams":[{"index":0,"codec_type":"video","tags":{"DURATION":"00:00:02.0"}}]})",
       "", "", {},
       [](const Expected<MediaProbe>& p) { EXPECT_EQ(p->video->duration, 2.0); }},
      {"hdr10 with both side data",
       std::string(R"({"format":{"duration":"1"},"streams":[{"index":0,"codec_type":"video",)"
                   R"("color_transfer":"smpte2084","side_data_list":)") + pq_side + "}]}",
       "", "", {},
       [](const Expected<MediaProbe>& p) { EXPECT_TRUE(p->video->content_light); }},
      {"hdr10 from the first frame",
       R"({"format":{"duration":"1"},"streams":[{"index":0,"codec_type":"video",
           "color_transfer":"smpte2084"}]})",
       "", std::string(R"({"frames":[{"side_data_list":)") + pq_side + "}]}",
       {"-show_frames -read_intervals %+#1 -select_streams 0"},
       [](const Expected<MediaProbe>& p) {
         EXPECT_TRUE(p->video->mastering_display);
         // The stream had no light values at all, so both numbers come from the frame's side data.
         EXPECT_EQ(p->video->content_light, (ContentLight{1000, 400}));
       }},
      {"first frame failure is ignored",
       R"({"format":{"duration":"1"},"streams":[{"index":0,"codec_type":"video",
           "color_transfer":"smpte2084"}]})",
       "", "", {"-show_frames"},
       [](const Expected<MediaProbe>& p) {
         // The probe succeeds and the missing data is simply left out.
         ASSERT_TRUE(p.ok());
         EXPECT_FALSE(p->video->mastering_display);
       }},
      {"hlg never reads frames",
       R"({"format":{"duration":"1"},"streams":[{"index":0,"codec_type":"video",
           "color_transfer":"arib-std-b67"}]})",
       "", "", {}, [](const Expected<MediaProbe>& p) { EXPECT_TRUE(p.ok()); }},
      {"not json", "{\"format\":{}} trailing", "", "", {},
       [](const Expected<MediaProbe>& p) {
         ASSERT_FALSE(p.ok());
         EXPECT_EQ(p.error().code, ErrorCode::engine_failed);
         // A position of 0 means the message starts with this prefix. The text after it is the
         // JSON parser's own, so it is not compared.
         EXPECT_EQ(p.error().message.rfind("ffprobe json: ", 0), 0u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row, so no answer file or log line from an earlier row is left.
    MediaDir m;
    test::fake_ffprobe(m);
    test::write_file(m.engines / "report.json", c.report);
    if (!c.packets.empty()) test::write_file(m.engines / "packets.json", c.packets);
    if (!c.frames.empty()) test::write_file(m.engines / "frames.json", c.frames);
    const auto file = m / "in.mkv";
    test::write_file(file, "x");
    CancelToken cancel;
    const auto probe = probe_media(m.fake, file.string(), cancel);
    c.check(probe);
    const auto log = m.log();
    // Stops the test when the number of runs is wrong, which also keeps the indexing below within
    // the log.
    ASSERT_EQ(log.size(), 1 + c.runs.size());
    // Both whitelists come before the input in each command, since they limit what ffprobe may
    // open.
    const std::string guard = "-protocol_whitelist file,pipe -format_whitelist " +
                              std::string(kMediaFormatWhitelist) + " ";
    // The first command is compared whole, so a changed, missing or reordered option fails here.
    EXPECT_EQ(log[0], guard +
                          "-v error -print_format json -max_pixels 120000000 -show_format -show_streams " +
                          file.string());
    for (std::size_t i = 0; i < c.runs.size(); ++i)
      EXPECT_NE(log[i + 1].find(c.runs[i]), std::string::npos) << log[i + 1];
    // The stream is selected by the index from the report, 3, though it stands first in the list.
    if (c.name == "packets at 25 fps") {
      EXPECT_EQ(log[1], guard + "-v error -print_format json -select_streams 3 -count_packets "
                                "-show_entries stream=nb_read_packets " + file.string());
    }
  }
}

// The order of the three cases matters. The first needs a folder without ffprobe, so the fake is
// added after it, and the last cancels a token that the others use.
TEST(EngineProbeRunTest, ErrorsOfTheRunner) {
  MediaDir m;
  const auto file = m / "in.mp4";
  test::write_file(file, "x");
  CancelToken cancel;
  auto missing = probe_media(m.fake, file.string(), cancel);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ErrorCode::engine_missing);
  test::fake_ffprobe(m);
  // The tool is now present, so the error can only be about the path, which lies outside the
  // allowed roots.
  auto outside = probe_media(m.fake, "/etc/hostname", cancel);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().code, ErrorCode::access_denied);
  cancel.cancel();
  auto cancelled = probe_media(m.fake, file.string(), cancel);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().code, ErrorCode::cancelled);
}

// Each test gets its own fixture and so its own media folder, which lets the tests reuse file
// names.
class EngineProbeRealTest : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running.
  void SetUp() override {
    if (!test::have_real_ffmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  }
  // A failed probe is recorded with its message and an empty result is returned, so the caller's
  // own assertions stop the test. ASSERT macros cannot be used here because the function returns a
  // value.
  MediaProbe probe(const fs::path& file) {
    CancelToken cancel;
    auto p = probe_media(m.real, file.string(), cancel);
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message);
    return p.ok() ? *p : MediaProbe{};
  }
  MediaDir m;
};

// The HDR values are given to the x265 encoder in its integer units and must come back as real
// ones.
TEST_F(EngineProbeRealTest, PqHevcTakesSideDataFromTheFirstFrame) {
  const auto file = m.make(
      "pq.mp4",
      "-f lavfi -i testsrc2=size=64x64:rate=10:duration=0.5 -c:v libx265 -pix_fmt yuv420p10le "
      "-color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc -x265-params "
      "'log-level=error:hdr10=1:repeat-headers=1:colorprim=bt2020:transfer=smpte2084:"
      "colormatrix=bt2020nc:master-display=G(8500,39850)B(6550,2300)R(35400,14600)"
      "WP(15635,16450)L(10000000,1):max-cll=1000,400' -tag:v hvc1");
  const MediaProbe p = probe(file);
  ASSERT_TRUE(p.video);
  EXPECT_EQ(p.video->codec_name, "hevc");
  EXPECT_EQ(p.video->codec_tag, "hvc1");
  EXPECT_EQ(p.video->bit_depth, 10u);
  EXPECT_TRUE(is_hdr_video(*p.video));
  ASSERT_TRUE(p.video->mastering_display);
  // The green point was given as 39850 in steps of 1/50000, which is 0.797.
  EXPECT_DOUBLE_EQ(p.video->mastering_display->green.second, 0.797);
  // Luminance is given in steps of 1/10000, so 10000000 is 1000.
  EXPECT_DOUBLE_EQ(p.video->mastering_display->max_luminance, 1000.0);
  EXPECT_EQ(p.video->content_light, (ContentLight{1000, 400}));
}

TEST_F(EngineProbeRealTest, RotatedMovAndMp3Cover) {
  m.make("a.mp4", "-f lavfi -i testsrc2=size=64x48:rate=10:duration=0.5 -c:v libx264");
  const auto rot = m.make("rot.mov", "-i " + test::sh_quote((m / "a.mp4").string()) +
                                         " -c copy -metadata:s:v:0 rotate=90");
  const MediaProbe r = probe(rot);
  ASSERT_TRUE(r.video);
  // The sign of the rotation is left open: both 90 and 270 pass, but an upright picture does not.
  EXPECT_EQ(r.video->rotation % 180, 90u);
  // The width stays as coded, 64, and is not swapped with the height for a turned picture.
  EXPECT_EQ(r.video->width, 64u);

  m.make("cover.jpg", "-f lavfi -i testsrc2=size=32x32:duration=0.1 -frames:v 1");
  const auto mp3 = m.make("c.mp3", "-f lavfi -i sine=duration=1 -i " +
                                       test::sh_quote((m / "cover.jpg").string()) +
                                       " -map 0 -map 1 -c:a libmp3lame -c:v copy "
                                       "-disposition:v:0 attached_pic -id3v2_version 3");
  const MediaProbe c = probe(mp3);
  // The picture in the MP3 is a video stream to ffprobe. Its attached_pic mark makes it the cover,
  // so the file still counts as one without video.
  EXPECT_FALSE(c.video);
  ASSERT_TRUE(c.cover);
  EXPECT_EQ(c.cover->codec_name, "mjpeg");
  ASSERT_EQ(c.audio.size(), 1u);
  EXPECT_EQ(c.audio[0].codec_name, "mp3");
}

// The two streams differ in length by half a second, so a duration copied from the container would
// fail the video check.
TEST_F(EngineProbeRealTest, MatroskaStreamsTakeTheirDurationTags) {
  const auto mkv = m.make("long.mkv",
                          "-f lavfi -i testsrc2=size=64x48:rate=10:duration=6 -f lavfi -i "
                          "sine=duration=6.5 -c:v libx264 -c:a libopus");
  const MediaProbe p = probe(mkv);
  ASSERT_TRUE(p.video);
  ASSERT_EQ(p.audio.size(), 1u);
  EXPECT_NEAR(*p.video->duration, 6.0, 0.02);
  EXPECT_NEAR(*p.audio[0].duration, 6.5, 0.02);
  // The container lasts as long as its longer stream, here the audio of 6.5 seconds.
  EXPECT_GT(p.duration, 6.4);
}

}  // namespace
}  // namespace qm::media
