/*
 * Checks how an ffprobe JSON report becomes facts about a media file, from single field readers up
 * to probes that start a tool. The first tests call pure functions on literal JSON or hand-built
 * structs, so they need neither a tool nor a file. The fixture's tests go through
 * probe_media_item, with the machine's own tools or a shell script standing in for ffprobe, on
 * files in a temporary folder that must first be made an allowed root. One rule about false
 * durations is followed through its stages: doubting the declared values, measuring the packets,
 * settling the result, and finally whole files with patched headers.
 */
#include "probe/media_probe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "support/built_program.h"
#include "support/false_durations.h"
#include "support/probe_fixtures.h"

namespace qm {
namespace {

using nlohmann::json;

// Each reader answers nullopt for a value it cannot use, so a bad field in a report turns into an
// absent one rather than a zero or an error.
TEST(MediaProbeJsonTest, ValueReaders) {
  // Numbers may arrive as JSON numbers or as text, and spaces around the text are ignored. Text
  // that parses to something not finite is refused: "1e400" exceeds the largest double, about
  // 1.8e308.
  EXPECT_EQ(json_float_field(json(" 12.5 ")), 12.5);
  EXPECT_EQ(json_float_field(json(3)), 3.0);
  EXPECT_EQ(json_float_field(json("N/A")), std::nullopt);
  EXPECT_EQ(json_float_field(json("nan")), std::nullopt);
  EXPECT_EQ(json_float_field(json("1e400")), std::nullopt);
  EXPECT_EQ(json_float_field(json("inf")), std::nullopt);
  // A JSON boolean is not taken as 1.
  EXPECT_EQ(json_float_field(json(true)), std::nullopt);

  // The integer reader accepts a leading plus sign and surrounding spaces, but nothing with a
  // fraction or below zero.
  EXPECT_EQ(json_int_field(json("+128000")), 128000u);
  EXPECT_EQ(json_int_field(json(" 7 ")), 7u);
  EXPECT_EQ(json_int_field(json("1.5")), std::nullopt);
  // The JSON type decides here, not the value: 1.0 is whole, yet it is stored as a floating-point
  // number and is refused.
  EXPECT_EQ(json_int_field(json(1.0)), std::nullopt);
  EXPECT_EQ(json_int_field(json(-1)), std::nullopt);
  // 18446744073709551616 is 2^64, one more than 64 bits can hold. It must be refused instead of
  // wrapping to 0, while the next line's value, one less, still fits.
  EXPECT_EQ(json_int_field(json("18446744073709551616")), std::nullopt);
  EXPECT_EQ(json_int_field(json("18446744073709551615")), 18446744073709551615u);
  // 4294967296 is 2^32, so the 64-bit reader could hold it but the 32-bit one must refuse it
  // rather than cut it down to 0.
  EXPECT_EQ(json_int_field32(json("4294967296")), std::nullopt);

  // Rates are rounded to three decimals: 30000/1001 is 29.97002997..., which gives 29.97. Text
  // without a slash is read as a whole rate.
  EXPECT_EQ(parse_rational(json("30000/1001")), 29.97);
  EXPECT_EQ(parse_rational(json("25")), 25.0);
  EXPECT_EQ(parse_rational(json("0/0")), std::nullopt);
  EXPECT_EQ(parse_rational(json("1e400/1")), std::nullopt);
  // Both parts are finite here, but their quotient would be 1e600, which overflows to infinity.
  // The result needs its own check after the division.
  EXPECT_EQ(parse_rational(json("1e300/1e-300")), std::nullopt);
  EXPECT_EQ(parse_rational(json("nan/1")), std::nullopt);
  // Unlike the float reader, this one wants text: the string "25" is a rate, the JSON number 25 is
  // not.
  EXPECT_EQ(parse_rational(json(25)), std::nullopt);
  EXPECT_EQ(parse_rational(json("1/2000")), 0.001);  // 0.5 rounds away from zero

  // A stated depth of "0" counts as unknown, so the depth comes from the pixel format's ending
  // instead: yuv420p10le gives 10, and a format without such a number, like yuv420p, gives 8.
  EXPECT_EQ(stream_bit_depth(json::parse(R"({"bits_per_raw_sample":"0","pix_fmt":"yuv420p10le"})")), 10u);
  EXPECT_EQ(stream_bit_depth(json::parse(R"({"pix_fmt":"yuv420p"})")), 8u);
  EXPECT_EQ(stream_bit_depth(json::parse(R"({"pix_fmt":"yuv444p12le"})")), 12u);
  // A stated depth above zero is enough by itself, with no pixel format present.
  EXPECT_EQ(stream_bit_depth(json::parse(R"({"bits_per_raw_sample":"16"})")), 16u);
  EXPECT_EQ(stream_bit_depth(json::parse("{}")), std::nullopt);
}

// Whole reports go in and the resulting info is compared as JSON, so a field that should be absent
// fails the test when it appears, just as a wrong value does.
TEST(MediaProbeJsonTest, Reports) {
  // Durations become milliseconds: 12.3456 s is 12345.6 ms, rounded to 12346. A duration of 1e17 s
  // would be 1e20 ms, beyond the 64-bit maximum of about 1.8e19, so it is left out. A quarter turn
  // in the display matrix swaps the sides, 64x48 to 48x64, and a half turn keeps them.
  struct Case {
    const char* name;
    const char* report;
    json info;
    // These three are independent: a stream can be present without being usable. The video whose
    // width is a string sets video but not usable, since its width is dropped, and so does the
    // audio stream without channels. An attached cover picture does not count as video.
    bool video, audio, usable;
    // A probe_score of -1 in the report reads as absent, like a missing one.
    std::optional<std::uint32_t> score;
  } cases[] = {
      {"duration and rates",
       R"({"format":{"duration":"12.3456","bit_rate":"+1000","probe_score":100},
           "streams":[{"codec_type":"video","codec_name":"h264","width":64,"height":48,
                       "avg_frame_rate":"0/0","r_frame_rate":"30000/1001","pix_fmt":"yuv420p"},
                      {"codec_type":"audio","codec_name":"aac"}]})",
       json::parse(R"({"durationMs":12346,"bitrate":1000,"codec":"h264","width":64,"height":48,
                       "fps":29.97,"bitDepth":8,"audioCodec":"aac","hasAudio":true})"),
       true, true, true, 100},
      {"N/A duration, huge duration, fractional bitrate",
       R"({"format":{"duration":"N/A","bit_rate":"1.5"},"streams":[]})", json::object(), false,
       false, false, std::nullopt},
      {"duration past 64 bits", R"({"format":{"duration":"1e17"}})", json::object(), false, false,
       false, std::nullopt},
      {"cover art only with sound",
       R"({"format":{},"streams":[
           {"codec_type":"video","codec_name":"mjpeg","width":32,"height":32,
            "disposition":{"attached_pic":1}},
           {"codec_type":"audio","codec_name":"aac","sample_rate":"44100","channels":1,
            "bit_rate":"69000","bits_per_raw_sample":"0"}]})",
       json::parse(R"({"codec":"aac","bitrate":69000})"), false, true, true, std::nullopt},
      {"width as a string",
       R"({"streams":[{"codec_type":"video","codec_name":"h264","width":"64","height":48,
                       "avg_frame_rate":"25"}]})",
       json::parse(R"({"codec":"h264","height":48,"fps":25.0,"hasAudio":false})"), true, false,
       false, std::nullopt},
      {"dolby vision wins over pq",
       R"({"streams":[{"codec_type":"video","codec_name":"hevc","width":8,"height":8,
                       "color_transfer":"smpte2084",
                       "side_data_list":[{"side_data_type":"DOVI configuration record"}]}]})",
       json::parse(R"({"codec":"hevc","width":8,"height":8,"hdr":"dolbyVision","hasAudio":false})"),
       true, false, true, std::nullopt},
      {"hlg, attached_pic not an integer",
       R"({"streams":[{"codec_type":"video","codec_name":"hevc","width":8,"height":8,
                       "color_transfer":"arib-std-b67","disposition":{"attached_pic":"1"}}]})",
       json::parse(R"({"codec":"hevc","width":8,"height":8,"hdr":"hlg","hasAudio":false})"), true,
       false, true, std::nullopt},
      {"display matrix turning a quarter",
       R"({"streams":[{"codec_type":"video","codec_name":"h264","width":64,"height":48,
                       "side_data_list":[{"side_data_type":"Display Matrix","rotation":-90}]}]})",
       json::parse(R"({"codec":"h264","width":48,"height":64,"hasAudio":false})"), true, false,
       true, std::nullopt},
      {"display matrix turning a half",
       R"({"streams":[{"codec_type":"video","codec_name":"h264","width":64,"height":48,
                       "side_data_list":[{"side_data_type":"Display Matrix","rotation":180}]}]})",
       json::parse(R"({"codec":"h264","width":64,"height":48,"hasAudio":false})"), true, false,
       true, std::nullopt},
      {"audio without channels", R"({"streams":[{"codec_type":"audio","codec_name":"mp3",
                       "sample_rate":"44100"}],"format":{"probe_score":-1}})",
       json::parse(R"({"codec":"mp3"})"), false, true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto p = parse_ffprobe_report(c.report);
    // Missing or odd fields do not fail the parse. It succeeds for every row, even with no
    // streams, and the flags carry the verdict.
    ASSERT_TRUE(p.ok()) << c.name;
    EXPECT_EQ(media_info_to_json(p->info), c.info) << c.name;
    EXPECT_EQ(p->has_video, c.video) << c.name;
    EXPECT_EQ(p->has_audio, c.audio) << c.name;
    EXPECT_EQ(p->usable, c.usable) << c.name;
    EXPECT_EQ(p->probe_score, c.score) << c.name;
  }
  // Text that is not JSON at all is the failing case, and the message must begin with the prefix:
  // rfind with position 0 can match only at the start.
  const auto empty = parse_ffprobe_report("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().code, ErrorCode::engine_failed);
  EXPECT_EQ(empty.error().message.rfind("ffprobe json: ", 0), 0u);
}

// The frame cap and the encoders' sides, at the size the encoder is given.
TEST(MediaFrameSize, CapAndEncoderSides) {
  // The cap is on pixels, and reaching it exactly is allowed: 12000 x 10000 is 120,000,000 and
  // passes, 16000 x 16000 is 256,000,000 and does not. The cap is measured on the source, so
  // asking for a smaller output does not lift it. An encoder's limit is measured on the sides
  // after any reduction, and an empty codec name skips that check.
  struct Case {
    std::uint32_t w, h;
    std::string_view codec;
    // Despite the name, the bound applies to the shorter side. For 2000x9000 and 1080 the width
    // shrinks to 1080 and the height to 9000 * 1080 / 2000 = 4860, which fits av1. For 40000x1000
    // and 720 the width is still 40000 * 720 / 1000 = 28800, which is too wide for h264.
    std::optional<std::uint32_t> max_height;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {1920, 1080, "h264", std::nullopt, ""},
      {12000, 10000, "hevc", std::nullopt, ""},
      {16000, 16000, "", std::nullopt,
       "video too large to process (16000\u00d716000; the limit is 120 megapixels)"},
      {16000, 16000, "hevc", 1080,
       "video too large to process (16000\u00d716000; the limit is 120 megapixels)"},
      {16384, 64, "h264", std::nullopt, ""},
      {16400, 64, "h264", std::nullopt,
       "video too large for the h264 encoder (16400\u00d764; its limit is 16384\u00d716384)"},
      {16400, 64, "", std::nullopt, ""},
      {64, 16400, "hevc", std::nullopt, ""},
      {64, 16400, "vp9", std::nullopt,
       "video too large for the vp9 encoder (64\u00d716400; its limit is 16384\u00d716384)"},
      {9000, 2000, "av1", std::nullopt, ""},
      {2000, 9000, "av1", std::nullopt,
       "video too large for the av1 encoder (2000\u00d79000; its limit is 16384\u00d78704)"},
      {2000, 9000, "av1", 1080, ""},  // brought down to 1080x4860
      {30000, 3000, "h264", 1080, ""},  // brought down to 10800x1080
      {40000, 1000, "h264", 720, "video too large for the h264 encoder (28800\u00d7720; its limit is "
                                 "16384\u00d716384)"},
  };
  for (const Case& c : cases) {
    MediaStream v;
    v.width = c.w;
    v.height = c.h;
    const Status s = check_media_frame_size(v, c.codec, c.max_height);
    // The trace names the row in a failure, since the rows carry no name of their own.
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " " + std::string(c.codec));
    if (c.message.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().message;
    } else {
      // Must stop the test here when the status is ok, because the next lines read its error.
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().code, ErrorCode::engine_failed);
      EXPECT_EQ(s.error().message, c.message);
    }
  }
}

// A video's durations are in doubt when the container's is unknown, or the container's, the
// stream's and its frames over its rate are not all within twice one another.
TEST(MediaProbeJsonTest, DurationsInDoubt) {
  // The frames give a third duration, count over rate: 60 frames at 10 per second are 6 s. A
  // stream of 3 s against 6 s is exactly twice and raises no doubt, 2.9 s is past twice and does.
  // Container and stream agreeing on 0.6 s are still doubted, since the frames say 6 s.
  const struct {
    double container;
    // An absent value takes no part in the comparison: without a rate the frame count yields no
    // duration, and a container standing alone at 6 s is believed. The container's own 0 is
    // different, it means unknown and raises doubt by itself.
    std::optional<double> video;
    std::optional<std::uint64_t> frames;
    std::optional<double> rate;
    bool doubt;
  } cases[] = {
      {0.04, 0.04, 1, 25, false},  {6, 6, 60, 10, false},     {6, 3, 60, 10, false},
      {6, 2.9, 60, 10, true},      {0.6, 0.6, 60, 10, true},  {3600, 6, std::nullopt, 10, true},
      {6, std::nullopt, std::nullopt, std::nullopt, false},  {0, 6, 60, 10, true},
      {6, 6, 60, std::nullopt, false},                        {12.5, 6, 60, 10, true},
  };
  for (const auto& c : cases) {
    MediaProbe p;
    p.duration = c.container;
    // The optional must hold a stream before its fields are set through the arrow below.
    p.video = MediaStream{};
    p.video->duration = c.video;
    p.video->nb_frames = c.frames;
    p.video->avg_frame_rate = c.rate;
    EXPECT_EQ(duration_in_doubt(p), c.doubt) << c.container << " " << c.video.value_or(-1);
  }
  EXPECT_FALSE(duration_in_doubt(MediaProbe{}));  // no video
}

// A duration the container states more than twice too long or too short (or none) gives way
// to the packets' own span; one within a factor of two is kept.
TEST(MediaProbeJsonTest, DurationsFarFromThePacketsGiveWay) {
  // Container and video stream are settled separately. In the row with 3.1 s for the stream and
  // none for the container, the span is 6 s: 6 / 3.1 is about 1.9, so the stream keeps its 3.1,
  // while the container takes 6.
  const struct {
    std::optional<double> video;
    double container;
    // The first number is the span of the video packets, the second that of all packets. The first
    // is set against the stream's duration and the second against the container's, and an absent
    // one leaves its duration as declared.
    PacketSpan span;
    std::optional<double> settled_video;
    double settled_container;
  } cases[] = {
      {6, 6, {6, 6.5}, 6, 6},
      {6, 12, {6, 6}, 6, 12},           // twice: kept
      {6, 12.1, {6, 6}, 6, 6},          // past twice
      {0.6, 0.6, {6, 6}, 6, 6},         // a tenth
      {6, 3600, {6, 6.02}, 6, 6.02},    // an hour
      {3.1, 0, {6, 6}, 3.1, 6},         // none: the span
      {std::nullopt, 3600, {6, 6}, std::nullopt, 6},
      {6, 6, {}, 6, 6},                 // no packets read: as declared
      {6, 6, {std::nullopt, 1}, 6, 1},  // no video packet
  };
  for (const auto& c : cases) {
    MediaProbe p;
    p.video = MediaStream{};
    p.video->duration = c.video;
    p.duration = c.container;
    settle_durations(p, c.span);
    EXPECT_EQ(p.video->duration, c.settled_video) << c.container;
    EXPECT_DOUBLE_EQ(p.duration, c.settled_container) << c.container;
    // The probe is built by hand, so info holds no duration at the start. It is compared only
    // where the container's value was replaced, when the milliseconds must follow it: 6.02 s gives
    // 6020.
    if (c.settled_container != c.container)
      EXPECT_EQ(p.info.duration_ms,
                static_cast<std::uint64_t>(std::llround(c.settled_container * 1000)));
  }
  // Both spans start at the earliest time of any stream, 0.4. The video's last packet ends at 9.9
  // + 0.1 = 10.0, giving 9.6, and the latest end of all is 10.48 + 0.02 = 10.5, giving 10.1. The
  // packets at 9.9 and 9.8 stand out of order, so the end must be the largest one found, not that
  // of the last packet. The packet without a time is passed over, along with its 9 s.
  const PacketSpan span = packet_span(json::parse(R"({"packets":[
      {"stream_index":0,"pts_time":"0.500000","duration_time":"0.100000"},
      {"stream_index":1,"pts_time":"0.400000","duration_time":"0.020000"},
      {"stream_index":0,"pts_time":"9.900000","duration_time":"0.100000"},
      {"stream_index":0,"pts_time":"9.800000","duration_time":"N/A"},
      {"stream_index":1,"pts_time":"N/A","duration_time":"9"},
      {"stream_index":1,"pts_time":"10.480000","duration_time":"0.020000"}]})"),
                                         0);
  EXPECT_NEAR(span.video.value_or(0), 9.6, 1e-9);
  EXPECT_NEAR(span.all.value_or(0), 10.1, 1e-9);
  // With no packets the span is absent, not zero, so that settling leaves the declared durations
  // alone.
  EXPECT_EQ(packet_span(json::parse(R"({"packets":[]})"), 0).video, std::nullopt);
}

// Gives each test its own temporary folder and makes it an allowed root. The set of roots is
// shared with the tool contexts built from it, so the folder is allowed for them too.
class MediaProbeRunTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(add_allowed_root(*roots_, dir_.str()).ok()); }
  test::TempDir dir_;
  SharedRoots roots_ = std::make_shared<AllowedRoots>();
};

// Runs the real ffprobe over clips made on the spot, which shows that the fields read by the JSON
// tests are those the tool does write.
TEST_F(MediaProbeRunTest, RealClips) {
  const auto ctx = test::path_tools(roots_);
  struct Case {
    const char* kind;
    const char* file;
    bool video, audio;
    std::optional<HdrKind> hdr;
    // Rows without a picture that plays, the cover included, expect no size at all. The phone clip
    // expects 48x64, its sides after the turn.
    std::optional<std::uint32_t> width = std::nullopt, height = std::nullopt;  // as it plays
  } cases[] = {
      {"video+audio", "va.mp4", true, true, std::nullopt, 64, 48},
      {"portrait", "phone.mov", true, false, std::nullopt, 48, 64},
      {"audio", "a.mp4", false, true, std::nullopt},
      {"cover", "cover.m4a", false, true, std::nullopt},
      {"pq", "pq.mkv", true, false, HdrKind::pq, 64, 48},
  };
  for (const auto& c : cases) {
    const auto path = dir_ / c.file;
    ASSERT_TRUE(test::make_clip(path, c.kind)) << c.kind;
    const auto p = probe_media_item(ctx, path.string(), CancelToken{});
    ASSERT_TRUE(p.ok()) << c.kind << ": " << p.error().message;
    EXPECT_EQ(p->has_video, c.video) << c.kind;
    EXPECT_EQ(p->has_audio, c.audio) << c.kind;
    EXPECT_TRUE(p->usable) << c.kind;
    EXPECT_EQ(p->info.hdr, c.hdr) << c.kind;
    EXPECT_TRUE(p->info.duration_ms.has_value()) << c.kind;
    EXPECT_EQ(p->info.width, c.width) << c.kind;
    EXPECT_EQ(p->info.height, c.height) << c.kind;
  }
}

TEST_F(MediaProbeRunTest, HugeFramesAreSizedWithoutDecoding) {
  // The capped decoders leave the stream 0 x 0; the run without decoders states its size.
  test::TempDir tools;
  const auto clip = dir_ / "huge.mkv";
  test::write_file(clip, "not really");
  const auto ctx = test::dir_tools(roots_, tools.path());
  const auto log = dir_ / "args.txt";
  // Builds the same report for either run, differing only in the side: 0 for the capped run, 16000
  // for the one without decoders.
  auto report = [](int side) {
    return "{\"streams\":[{\"index\":0,\"codec_type\":\"video\",\"codec_name\":\"png\",\"width\":" +
           std::to_string(side) + ",\"height\":" + std::to_string(side) +
           "}],\"format\":{\"format_name\":\"matroska,webm\",\"duration\":\"1.0\"}}";
  };
  // The script appends its arguments to the log, then chooses its answer by whether
  // -nofind_stream_info is among them. Both runs therefore leave a trace that the end of the test
  // can read.
  test::write_script(tools / "ffprobe", "echo \"$*\" >> '" + log.string() + "'\n"
                                        "case \"$*\" in *-nofind_stream_info*) echo '" + report(16000) +
                                        "' ;; *) echo '" + report(0) + "' ;; esac\n");
  const auto p = probe_media_item(ctx, clip.string(), CancelToken{});
  ASSERT_TRUE(p.ok()) << p.error().message;
  ASSERT_TRUE(p->video.has_value());
  EXPECT_EQ(p->video->width, 16000u);
  EXPECT_EQ(p->video->height, 16000u);
  // The recovered size is what lets the frame check refuse the file: 16000 x 16000 is 256 million
  // pixels, while 0 x 0 would have said nothing about it.
  const Status refused = check_media_frame_size(*p->video, "h264");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "video too large to process (16000\u00d716000; the limit is 120 megapixels)");
  const std::string args = test::read_file(log);
  // Proves that both runs took place, the first with its decoders capped at the same 120 million
  // pixels as the frame check.
  EXPECT_NE(args.find("-max_pixels 120000000 -show_format -show_streams"), std::string::npos) << args;
  EXPECT_NE(args.find("-nofind_stream_info -show_streams"), std::string::npos) << args;
}

// MP4s whose movie or track headers state a false duration, and a Matroska file whose segment
// does: the item's durations are the packets' span, through ffprobe or the media child alike;
// an honest clip keeps its own.
TEST_F(MediaProbeRunTest, FalseDeclaredDurationsGiveWayToThePackets) {
  const auto ctx = test::path_tools(roots_);
  MediaProbeChild child(ctx, test::built_program(kMediaProbeChildName));
  // Without a child in use, comparing the two routes below would say nothing about it.
  ASSERT_TRUE(child.uses_child());
  // Six seconds at 10 frames per second, with sound of the same length. The command ends before
  // its output path, which each use appends.
  const std::string clip =
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=64x48:rate=10:duration=6 -f lavfi "
      "-i sine=duration=6 -c:v libx264 -g 10 -c:a aac ";
  const auto honest = dir_ / "source.mp4";
  ASSERT_TRUE(test::sh(clip + "'" + honest.string() + "'"));
  using test::patch_mp4_durations, test::scaled_duration;
  // Selects every box of the given type. The row that spoils just the video track passes 0 for the
  // first one instead.
  const std::size_t all = std::string::npos;
  // The movie header and the track headers are spoiled separately and together, since either one
  // may be the false one and agreement between them proves nothing.
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> patch;
  } cases[] = {
      {"honest", [](const std::filesystem::path&) {}},
      {"movie an hour",
       [](const std::filesystem::path& f) {
         // The header counts in units of its own time scale, so an hour is 3600 times the scale:
         // 3,600,000 at a scale of 1000. The ull suffix keeps the product in 64 bits.
         patch_mp4_durations(f, "mvhd", all,
                             [](std::uint32_t scale, std::uint64_t) { return 3600ull * scale; });
       }},
      {"movie none",
       [&](const std::filesystem::path& f) { patch_mp4_durations(f, "mvhd", all, scaled_duration(0)); }},
      {"movie a tenth",
       [&](const std::filesystem::path& f) {
         patch_mp4_durations(f, "mvhd", all, scaled_duration(0.1));
       }},
      {"video track a tenth",
       [&](const std::filesystem::path& f) {
         patch_mp4_durations(f, "mdhd", 0, scaled_duration(0.1));
       }},
      {"both a tenth",
       [&](const std::filesystem::path& f) {
         patch_mp4_durations(f, "mvhd", all, scaled_duration(0.1));
         patch_mp4_durations(f, "mdhd", all, scaled_duration(0.1));
       }},
      {"both an hour",
       [&](const std::filesystem::path& f) {
         // 600 times the true 6 s makes 3600 s, the hour in the row's name.
         patch_mp4_durations(f, "mvhd", all, scaled_duration(600));
         patch_mp4_durations(f, "mdhd", all, scaled_duration(600));
       }},
      {"segment an hour", {}},
  };
  const CancelToken whole;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path f = dir_ / (std::string(c.name) + ".mp4");
    // A row without a patch function is the Matroska one. It is encoded anew under .mkv, because
    // ffmpeg picks the container from the extension, and the MP4 patches would not apply to it.
    if (c.patch) {
      // Patching works on a copy, so the honest file stays intact as the source for the next row.
      std::filesystem::copy_file(honest, f, std::filesystem::copy_options::overwrite_existing);
      c.patch(f);
    } else {
      f.replace_extension(".mkv");
      ASSERT_TRUE(test::sh(clip + "'" + f.string() + "'"));
      // The value is in milliseconds: 3600e3 is one hour.
      ASSERT_TRUE(test::patch_mkv_duration(f, 3600e3));
    }
    const auto direct = probe_media_item(ctx, f.string(), whole);
    const auto through = probe_media_item(ctx, f.string(), whole, kMediaProbeTimeout, nullptr, &child);
    ASSERT_TRUE(direct.ok()) << direct.error().message;
    ASSERT_TRUE(through.ok()) << through.error().message;
    // The whole probe is compared, so the child must hand back every field that takes part in
    // equality, not just the durations.
    EXPECT_EQ(*direct, *through);
    ASSERT_TRUE(direct->video);
    // A stream that states no duration is judged by the container's. The tolerance leaves room for
    // sound packets that do not end exactly with the last frame.
    EXPECT_NEAR(direct->video->duration.value_or(direct->duration), 6.0, 0.1);
    EXPECT_NEAR(direct->duration, 6.0, 0.1);
    EXPECT_NEAR(static_cast<double>(direct->info.duration_ms.value_or(0)), 6000, 100);
  }
}

TEST_F(MediaProbeRunTest, ToolFailures) {
  test::TempDir tools;
  const auto clip = dir_ / "x.mp4";
  test::write_file(clip, "not really");
  const auto ctx = test::dir_tools(roots_, tools.path());

  const CancelToken whole;
  // The tools folder is still empty, so no ffprobe is found. That has its own code, apart from a
  // tool that runs and fails.
  const auto missing = probe_media_item(ctx, clip.string(), whole);
  EXPECT_EQ(missing.error().code, ErrorCode::engine_missing);

  // A successful exit with no output is still a failure, because there is no report to parse.
  test::write_script(tools / "ffprobe", "exit 0");
  const auto silent = probe_media_item(ctx, clip.string(), whole);
  EXPECT_EQ(silent.error().code, ErrorCode::engine_failed);

  // A stalled ffprobe is cancelled after the bound, or at once by a set token.
  test::write_script(tools / "ffprobe", "sleep 30");
  bool timed_out = false;
  // The bound of 200 ms is far below the 30 s sleep, so a probe that ignored it would show at once
  // as a long test.
  const auto stalled =
      probe_media_item(ctx, clip.string(), whole, std::chrono::milliseconds(200), &timed_out);
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(stalled.error().code, ErrorCode::engine_failed);
  CancelToken stopped;
  stopped.cancel();
  // The flag is still true from the call before, so the check below also proves that the probe
  // resets it. A stop by token must not be reported as a timeout.
  const auto cut = probe_media_item(ctx, clip.string(), stopped, kMediaProbeTimeout, &timed_out);
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(cut.error().code, ErrorCode::cancelled);

  // The sleeping ffprobe is still in place. The answer is access_denied rather than a timeout, so
  // the root check comes before any tool is run.
  EXPECT_EQ(probe_media_item(ctx, "/etc/passwd", whole).error().code, ErrorCode::access_denied);
}

}  // namespace
}  // namespace qm
