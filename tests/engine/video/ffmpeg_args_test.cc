/*
 * Checks the ffmpeg command line for video jobs piece by piece: thread options, encoder settings,
 * stream maps for audio and subtitles, container options and the filter chain. Nearly all tests
 * join the built arguments into one line and compare it whole, so order counts as much as content.
 * Thread numbers come from the processor count, which is fixed for the encoder test. The filter
 * tests also follow reference_filters, which derives from the same result the chain for comparing
 * the source with the encode. The last test runs the real ffmpeg to prove that the chain for odd
 * sizes does to the pixels what its filters promise.
 */
#include "engine/video/ffmpeg_args.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/processors.h"
#include "support/args_line.h"
#include "support/media_fixture.h"

namespace qm::media {
namespace {

using E = VideoEncoder;
using F = FileFormat;
using test::args_line;


MediaStream pq_stream() {
  MediaStream s;
  s.color_primaries = "bt2020";
  s.color_transfer = "smpte2084";
  s.color_space = "bt2020nc";
  // The primaries stand in the order red, green, blue, then the white point and the highest and
  // lowest luminance. The encoders want green, blue, red, so the expected strings below are
  // reordered.
  s.mastering_display = MasteringDisplay{{0.708, 0.292}, {0.17, 0.797}, {0.131, 0.046},
                                         {0.3127, 0.329}, 1000, 0.0001};
  // The peak light level comes first, then the frame average; both encoders take them as 1000,400.
  s.content_light = ContentLight{1000, 400};
  return s;
}

// Every input's decoder and the filters get the threads, wherever the inputs stand.
TEST(FfmpegArgsTest, ThreadOptionsReachEveryDecoderAndTheFilters) {
  const struct {
    Args args;
    // A count of 0 is treated as 1, since ffmpeg reads 0 threads as a request to choose for
    // itself.
    unsigned processors;
    const char* want;
  } cases[] = {
      {{"-y", "-i", "a.mkv", "-c:v", "libx264", "o.mp4"}, 3,
       "-filter_threads 3 -filter_complex_threads 3 -y -threads 3 -i a.mkv -c:v libx264 o.mp4"},
      {{"-ss", "1", "-i", "a.mkv", "-i", "p.png", "-f", "null", "-"}, 1,
       "-filter_threads 1 -filter_complex_threads 1 -ss 1 -threads 1 -i a.mkv -threads 1 -i p.png "
       "-f null -"},
      {{"-version"}, 0, "-filter_threads 1 -filter_complex_threads 1 -version"},
  };
  // Position is the point here: ffmpeg applies an option to the next file named, so -threads has
  // to stand before each -i to reach that decoder. After the last input it would set the encoder's
  // threads instead.
  for (const auto& c : cases) EXPECT_EQ(args_line(with_thread_options(c.args, c.processors)), c.want);
}

TEST(FfmpegArgsTest, EncoderBlocks) {
  // The encoders' threads: the whole share of four processors (x264 takes 1.5 frame threads a
  // processor, as it does by itself).
  const ScopedProcessorCount processors(4);
  MediaStream sdr;
  sdr.color_range = "tv";
  // Only primaries and transfer are set, so the expected HLG arguments have no colour matrix:
  // fields that the source lacks are left out, not filled in.
  MediaStream hlg;
  hlg.color_primaries = "bt2020";
  hlg.color_transfer = "arib-std-b67";
  // The peak rate is one and a half times the target and the buffer twice: 3000 gives 4500k and
  // 6000k. An odd target is cut to a whole number, so 1001 gives 1501k from 1501.5.
  const BitRate pass1{3000, BitRate::Pass{1, "/s/pass"}};
  struct Case {
    const char* name;
    E enc;
    // Quality is printed in its short form: 23.0000000001 comes out as 23, and 31.5 keeps its
    // half.
    RateControl rate;
    // For PQ the same display data is written in two ways. x265 takes whole numbers, in steps of
    // 0.00002 for colour and 0.0001 for light, so 0.17 becomes 8500 and 1000 becomes 10000000.
    // SVT-AV1 takes decimals with four places, so 0.17 stays 0.1700.
    MediaStream src;
    // The container decides the tag: HEVC in MP4 or MOV is marked hvc1, which Apple players need,
    // while HEVC in MKV and H.264 in MOV get no tag.
    F out;
    const char* want;
  } cases[] = {
      {"x264 at 23", E::libx264, QualityRate{23.0000000001}, sdr, F::mp4,
       "-c:v libx264 -preset slow -crf 23 -pix_fmt yuv420p -profile:v high -threads 6 -color_range tv"},
      {"vp9 at 31.5", E::libvpx_vp9, QualityRate{31.5}, {}, F::webm,
       "-c:v libvpx-vp9 -crf 31.5 -b:v 0 -row-mt 1 -cpu-used 2 -pix_fmt yuv420p -threads 4"},
      {"x264 bit rate pass 1", E::libx264, pass1, {}, F::mp4,
       "-c:v libx264 -preset slow -b:v 3000k -maxrate 4500k -bufsize 6000k -pass 1 "
       "-passlogfile /s/pass -pix_fmt yuv420p -profile:v high -threads 6"},
      {"odd maxrate", E::libx265, BitRate{1001, std::nullopt}, {}, F::mkv,
       "-c:v libx265 -preset medium -b:v 1001k -maxrate 1501k -bufsize 2002k "
       "-pix_fmt yuv420p10le -x265-params log-level=error:pools=4"},
      {"svt-av1 bit rate", E::libsvtav1, BitRate{800, std::nullopt}, {}, F::mkv,
       "-c:v libsvtav1 -preset 6 -b:v 800k -pix_fmt yuv420p10le -svtav1-params lp=4"},
      {"videotoolbox bit rate", E::h264_videotoolbox, BitRate{800, std::nullopt}, {}, F::mp4,
       "-c:v h264_videotoolbox -b:v 800k -profile:v high -pix_fmt yuv420p"},
      {"x265 hlg", E::libx265, QualityRate{24}, hlg, F::mkv,
       "-c:v libx265 -preset medium -crf 24 -pix_fmt yuv420p10le -x265-params "
       "log-level=error:pools=4:repeat-headers=1:colorprim=bt2020:transfer=arib-std-b67 "
       "-color_primaries bt2020 -color_trc arib-std-b67"},
      {"x265 pq into mp4", E::libx265, QualityRate{22}, pq_stream(), F::mp4,
       "-c:v libx265 -preset medium -crf 22 -pix_fmt yuv420p10le -x265-params "
       "log-level=error:pools=4:repeat-headers=1:colorprim=bt2020:transfer=smpte2084:"
       "colormatrix=bt2020nc:hdr10=1:master-display=G(8500,39850)B(6550,2300)R(35400,14600)"
       "WP(15635,16450)L(10000000,1):max-cll=1000,400 -tag:v hvc1 -color_primaries bt2020 "
       "-color_trc smpte2084 -colorspace bt2020nc"},
      {"svt-av1 pq", E::libsvtav1, QualityRate{30}, pq_stream(), F::mkv,
       "-c:v libsvtav1 -preset 6 -crf 30 -pix_fmt yuv420p10le -svtav1-params "
       "lp=4:enable-hdr=1:mastering-display=G(0.1700,0.7970)B(0.1310,0.0460)R(0.7080,0.2920)"
       "WP(0.3127,0.3290)L(1000.0000,0.0001):content-light=1000,400 -color_primaries bt2020 "
       "-color_trc smpte2084 -colorspace bt2020nc"},
      {"svt-av1 hlg gets its processors only", E::libsvtav1, QualityRate{30}, hlg, F::mkv,
       "-c:v libsvtav1 -preset 6 -crf 30 -pix_fmt yuv420p10le -svtav1-params lp=4 "
       "-color_primaries bt2020 -color_trc arib-std-b67"},
      {"hevc videotoolbox into mov", E::hevc_videotoolbox, QualityRate{60}, {}, F::mov,
       "-c:v hevc_videotoolbox -q:v 60 -profile:v main10 -pix_fmt p010le -tag:v hvc1"},
      {"hevc videotoolbox into mkv", E::hevc_videotoolbox, QualityRate{60}, {}, F::mkv,
       "-c:v hevc_videotoolbox -q:v 60 -profile:v main10 -pix_fmt p010le"},
      {"x264 into mov has no hvc1", E::libx264, QualityRate{20}, {}, F::mov,
       "-c:v libx264 -preset slow -crf 20 -pix_fmt yuv420p -profile:v high -threads 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(args_line(build_encoder_args(c.enc, c.rate, c.src, c.out)), c.want);
  }
  EXPECT_EQ(args_line(keyframe_args(E::hevc_videotoolbox)), "-g 250");
  EXPECT_TRUE(keyframe_args(E::libx264).empty());
  EXPECT_EQ(encoder_codec_name(E::libsvtav1), "av1");
  EXPECT_EQ(encoder_codec_name(E::h264_videotoolbox), "h264");
}

TEST(FfmpegArgsTest, AudioSubtitleAndContainerBlocks) {
  EXPECT_EQ(args_line(audio_map_args({}, 0)), "-an");
  AudioTrackPlan copy{.stream_index = 1};
  // The values are the input stream, the mode, the rate in kb/s, the encoder, a flag and the
  // output sample rate. The last two may be left out, as in the opus track, and then no -ar is
  // written.
  AudioTrackPlan aac{2, AudioTrackPlan::Mode::encode, 160, "aac_at", true, 48000};
  AudioTrackPlan opus{3, AudioTrackPlan::Mode::encode, 96, "libopus"};
  // Two numberings meet here. The map names input streams 1 and 2, but the codec options count
  // output tracks from 0, so stream 2 is set up as a:1. Mixing them would put the settings on the
  // wrong track.
  EXPECT_EQ(args_line(audio_map_args({copy, aac}, 0)),
            "-map 0:1 -map 0:2 -c:a:0 copy -c:a:1 aac_at -b:a:1 160k -ar:a:1 48000 "
            "-aac_at_mode:a:1 cvbr");
  EXPECT_EQ(args_line(audio_map_args({opus}, 1)), "-map 1:3 -c:a:0 libopus -b:a:0 96k -vbr:a:0 on");

  const std::vector<SubtitleStream> subs = {{"subrip", 2}, {"hdmv_pgs_subtitle", 3}};
  // The result is a pair: the arguments and the number of tracks mapped. PGS subtitles are
  // pictures and cannot become mov_text, so MP4 takes one of the two.
  auto [mp4, n_mp4] = subtitle_map_args(subs, F::mp4, 0);
  EXPECT_EQ(args_line(mp4), "-map 0:2 -c:s mov_text");
  EXPECT_EQ(n_mp4, 1u);
  auto [webm, n_webm] = subtitle_map_args(subs, F::webm, 0);
  EXPECT_TRUE(webm.empty());
  EXPECT_EQ(n_webm, 0u);
  auto [mkv, n_mkv] = subtitle_map_args(subs, F::mkv, 1);
  EXPECT_EQ(args_line(mkv), "-map 1:2 -map 1:3 -c:s copy");
  EXPECT_EQ(n_mkv, 2u);
  EXPECT_TRUE(subtitle_map_args({{"hdmv_pgs_subtitle", 3}}, F::mov, 0).first.empty());
}

TEST(FfmpegArgsTest, SubtitlesAreCopiedConvertedOrCountedAsDropped) {
  using F = FileFormat;
  struct Case {
    const char* codec;
    F out;
    const char* block;  // the subtitle block for stream 2
    // With a single input stream this is the opposite of the mapped count: 1 dropped means 0
    // mapped. Both are checked, since they come from separate functions that have to agree.
    std::uint64_t dropped;
  };
  const Case cases[] = {
      {"mov_text", F::mp4, "-map 0:2 -c:s mov_text", 0},
      {"mov_text", F::mov, "-map 0:2 -c:s mov_text", 0},
      {"mov_text", F::mkv, "-map 0:2 -c:s copy -c:s:0 srt", 0},
      {"mov_text", F::webm, "", 1},
      {"subrip", F::mp4, "-map 0:2 -c:s mov_text", 0},
      {"subrip", F::mov, "-map 0:2 -c:s mov_text", 0},
      {"subrip", F::mkv, "-map 0:2 -c:s copy", 0},
      {"subrip", F::webm, "", 1},
      {"ass", F::mp4, "-map 0:2 -c:s mov_text", 0},
      {"ass", F::mov, "-map 0:2 -c:s mov_text", 0},
      {"ass", F::mkv, "-map 0:2 -c:s copy", 0},
      {"ass", F::webm, "", 1},
      {"hdmv_pgs_subtitle", F::mp4, "", 1},
      {"hdmv_pgs_subtitle", F::mkv, "-map 0:2 -c:s copy", 0},
      {"hdmv_pgs_subtitle", F::webm, "", 1},
      {"subrip", F::gif, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.codec) + " into " + std::string(format_name(c.out)));
    const std::vector<SubtitleStream> subs = {{c.codec, 2}};
    auto [block, mapped] = subtitle_map_args(subs, c.out, 0);
    EXPECT_EQ(args_line(block), c.block);
    EXPECT_EQ(mapped, c.dropped ? 0u : 1u);
    EXPECT_EQ(subtitles_dropped(subs, c.out), c.dropped);
  }
  // The conversion names the output subtitle track, not the input stream.
  EXPECT_EQ(args_line(subtitle_map_args({{"subrip", 4}, {"mov_text", 5}}, F::mkv, 1).first),
            "-map 1:4 -map 1:5 -c:s copy -c:s:1 srt");

  Plan plan;
  plan.target_format = F::avi;
  auto avi = container_name(plan);
  // A format that cannot be written comes back as an error value, so callers have to test ok()
  // before reading the name.
  ASSERT_FALSE(avi.ok());
  EXPECT_EQ(avi.error(), core_error(ErrorCode::unsupported, "cannot write avi video"));
  plan.target_format = F::mkv;
  EXPECT_EQ(*container_name(plan), "matroska");
  EXPECT_EQ(muxer_name(F::m4a), "ipod");

  // MP4 needs more than WebM. With use_metadata_tags the source's own tags are written out, so the
  // three brand tags, which describe the old file, are cleared by giving them empty values.
  EXPECT_EQ(args_line(output_tail_args(F::mp4, 1, "mp4")),
            "-map_metadata 1 -map_chapters 1 -fps_mode passthrough -max_muxing_queue_size 4096 "
            "-flush_packets 1 -movflags +faststart+use_metadata_tags -metadata major_brand= "
            "-metadata minor_version= -metadata compatible_brands= -f mp4");
  EXPECT_EQ(args_line(output_tail_args(F::webm, 0, "webm")),
            "-map_metadata 0 -map_chapters 0 -fps_mode passthrough -max_muxing_queue_size 4096 "
            "-f webm");

  EXPECT_TRUE(container_accepts_audio(F::mov, "pcm_s16le"));
  // MOV and MP4 are close relatives but differ both ways: PCM goes only into MOV, and Opus only
  // into MP4.
  EXPECT_FALSE(container_accepts_audio(F::mp4, "pcm_s16le"));
  EXPECT_TRUE(container_accepts_audio(F::mp4, "opus"));
  EXPECT_FALSE(container_accepts_audio(F::mov, "opus"));
  EXPECT_TRUE(container_accepts_audio(F::mkv, "truehd"));
  EXPECT_FALSE(container_accepts_audio(F::webm, "aac"));
  EXPECT_FALSE(container_accepts_audio(F::avi, "mp3"));

  Args common;
  push_common_args(common);
  EXPECT_EQ(args_line(common), "-hide_banner -nostdin -y -nostats -loglevel error -progress pipe:1");
}

TEST(FfmpegArgsTest, OutputFilters) {
  auto stream = [](double fps) {
    MediaStream s;
    // A rate of 0 leaves the field unset, which is how the case without a frame rate is made; such
    // a source counts as 30, so a cap of 24.5 still applies.
    if (fps > 0) s.avg_frame_rate = fps;
    return s;
  };
  MediaStream tv_only;
  tv_only.color_range = "tv";
  MediaStream full;
  full.color_primaries = "bt709";
  full.color_range = "pc";
  struct Case {
    const char* name;
    MediaStream src;
    std::uint32_t w, h;
    // The cap is on the shorter side, not the height: 1080x1920 capped at 720 becomes 720x1280.
    // Results are even and at least 2, so 3x1 capped at 1 becomes 2x2.
    std::optional<std::uint32_t> max_h;
    // A source that is over the cap by less than 0.01 is left alone: 23.976 against 23.97 differs
    // by 0.006 and gets no fps filter.
    std::optional<double> max_fps;
    std::vector<std::string> filters;
    std::uint32_t out_w, out_h;
    bool capped;
    // False means the encoder needs even sides, so 1921x1081 loses a column and a row; true keeps
    // 853x480 as it is.
    bool odd_sides = false;
    // Holds just the crop and fps steps, because those change which pixels and frames exist to
    // compare. Scaling and colour tags are left out, and with neither step present there is no
    // value at all.
    std::optional<std::string> reference = std::nullopt;  // reference_filters
  } cases[] = {
      {"landscape cap", stream(30), 1920, 1080, 720, {}, {"scale=1280:720:flags=lanczos"}, 1280,
       720, false},
      {"portrait cap", stream(30), 1080, 1920, 720, {}, {"scale=720:1280:flags=lanczos"}, 720,
       1280, false},
      {"odd size crop", stream(30), 1921, 1081, {}, {}, {"crop=1920:1080:0:0"}, 1920, 1080, false,
       false, "crop=1920:1080:0:0"},
      {"odd width kept", stream(30), 853, 480, {}, {}, {}, 853, 480, false, true},
      {"odd height kept", stream(30), 160, 91, {}, {}, {}, 160, 91, false, true},
      {"crop then rate", stream(60), 161, 91, {}, 30.0, {"crop=160:90:0:0", "fps=30"}, 160, 90,
       true, false, "crop=160:90:0:0,fps=30"},
      {"cap above the size", stream(30), 640, 480, 720, {}, {}, 640, 480, false},
      {"same rate", stream(30), 64, 64, {}, 30.0, {}, 64, 64, false},
      {"60 to 30", stream(60), 64, 64, {}, 30.0, {"fps=30"}, 64, 64, true, false, "fps=30"},
      {"within 0.01", stream(23.976), 64, 64, {}, 23.97, {}, 64, 64, false},
      {"no rate reads as 30", stream(0), 64, 64, {}, 24.5, {"fps=24.5"}, 64, 64, true, false,
       "fps=24.5"},
      {"range only", tv_only, 64, 64, {}, {}, {"setparams=range=limited"}, 64, 64, false},
      {"full range", full, 64, 64, {}, {}, {"setparams=color_primaries=bt709:range=full"}, 64, 64,
       false},
      {"tiny", stream(30), 3, 1, 1, {}, {"scale=2:2:flags=lanczos"}, 2, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OutputFilters o =
        build_output_filters(c.src, c.w, c.h, c.max_h, c.max_fps, c.odd_sides);
    EXPECT_EQ(o.filters, c.filters);
    EXPECT_EQ(reference_filters(o), c.reference);
    EXPECT_EQ(o.width, c.out_w);
    EXPECT_EQ(o.height, c.out_h);
    EXPECT_EQ(o.fps_capped, c.capped);
  }
}

// A kept odd size from a source that is not 4:2:0 goes to 4:2:0 at the even size, its edge
// repeated, and is cropped back; 4:2:0 sources, even sizes and H.264 (which crops) are as before.
TEST(FfmpegArgsTest, OddSizeFromChromaThatIsNot420) {
  auto src = [](std::optional<std::string> pix_fmt, std::uint32_t depth = 8) {
    MediaStream s;
    s.avg_frame_rate = 30;
    s.pix_fmt = std::move(pix_fmt);
    s.bit_depth = depth;
    return s;
  };
  // The steps depend on their order. The picture is padded to 162x92, the new column and row are
  // filled from their neighbours, and only then is the chroma halved, at a size that divides
  // evenly. The crop needs exact=1, since ffmpeg otherwise rounds the size of subsampled video
  // down to 160x90.
  const std::vector<std::string> vp9_444_161x91 = {
      "format=yuv444p", "pad=162:92:0:0", "fillborders=right=1:bottom=1:mode=smear",
      "format=yuv420p", "crop=161:91:0:0:exact=1"};
  struct Case {
    const char* name;
    MediaStream src;
    // The encoder matters here only through takes_odd_sides: VP9 keeps 161x91, while x264 gets the
    // plain crop whatever the chroma.
    E enc;
    std::uint32_t w, h;
    // The first step brings the source to a planar format, keeping its depth: rgb24 becomes gbrp,
    // rgb48le becomes gbrp16le and packed yuyv422 becomes yuv444p. Only odd sides are padded and
    // filled, so 4095x2160 gets right=1 alone. Grey and unknown formats get no chain.
    std::vector<std::string> filters;
    std::uint32_t out_w, out_h;
    std::optional<std::string> reference = std::nullopt;
  } cases[] = {
      {"vp9 4:2:0 odd", src("yuv420p"), E::libvpx_vp9, 161, 91, {}, 161, 91},
      {"vp9 10-bit 4:2:0 odd", src("yuv420p10le", 10), E::libvpx_vp9, 161, 91, {}, 161, 91},
      {"vp9 nv12 odd", src("nv12"), E::libvpx_vp9, 161, 91, {}, 161, 91},
      {"vp9 4:4:4 odd", src("yuv444p"), E::libvpx_vp9, 161, 91, vp9_444_161x91, 161, 91},
      {"vp9 4:4:4 odd width",
       src("yuv444p"),
       E::libvpx_vp9,
       4095,
       2160,
       {"format=yuv444p", "pad=4096:2160:0:0", "fillborders=right=1:mode=smear", "format=yuv420p",
        "crop=4095:2160:0:0:exact=1"},
       4095,
       2160},
      {"vp9 4:2:2 odd height",
       src("yuv422p10le", 10),
       E::libvpx_vp9,
       4096,
       2159,
       {"format=yuv422p10le", "pad=4096:2160:0:0", "fillborders=bottom=1:mode=smear",
        "format=yuv420p", "crop=4096:2159:0:0:exact=1"},
       4096,
       2159},
      {"vp9 rgb odd",
       src("rgb24"),
       E::libvpx_vp9,
       33,
       19,
       {"format=gbrp", "pad=34:20:0:0", "fillborders=right=1:bottom=1:mode=smear",
        "format=yuv420p", "crop=33:19:0:0:exact=1"},
       33,
       19},
      {"vp9 48-bit rgb odd",
       src("rgb48le", 16),
       E::libvpx_vp9,
       33,
       19,
       {"format=gbrp16le", "pad=34:20:0:0", "fillborders=right=1:bottom=1:mode=smear",
        "format=yuv420p", "crop=33:19:0:0:exact=1"},
       33,
       19},
      {"vp9 packed 4:2:2 odd",
       src("yuyv422"),
       E::libvpx_vp9,
       33,
       19,
       {"format=yuv444p", "pad=34:20:0:0", "fillborders=right=1:bottom=1:mode=smear",
        "format=yuv420p", "crop=33:19:0:0:exact=1"},
       33,
       19},
      {"vp9 grey odd", src("gray"), E::libvpx_vp9, 161, 91, {}, 161, 91},
      {"vp9 unknown format odd", src(std::nullopt), E::libvpx_vp9, 161, 91, {}, 161, 91},
      {"vp9 4:4:4 even", src("yuv444p"), E::libvpx_vp9, 160, 90, {}, 160, 90},
      {"vp9 rgb even", src("rgb24"), E::libvpx_vp9, 160, 90, {}, 160, 90},
      {"h264 4:2:0 odd", src("yuv420p"), E::libx264, 161, 91, {"crop=160:90:0:0"}, 160, 90,
       "crop=160:90:0:0"},
      {"h264 4:4:4 odd", src("yuv444p"), E::libx264, 161, 91, {"crop=160:90:0:0"}, 160, 90,
       "crop=160:90:0:0"},
      {"h264 rgb odd", src("rgb24"), E::libx264, 161, 91, {"crop=160:90:0:0"}, 160, 90,
       "crop=160:90:0:0"},
      {"h264 4:4:4 even", src("yuv444p"), E::libx264, 160, 90, {}, 160, 90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OutputFilters o =
        build_output_filters(c.src, c.w, c.h, std::nullopt, std::nullopt, takes_odd_sides(c.enc));
    EXPECT_EQ(o.filters, c.filters);
    EXPECT_EQ(o.width, c.out_w);
    EXPECT_EQ(o.height, c.out_h);
    // The comparison still takes the source at the size the encode has.
    EXPECT_EQ(reference_filters(o), c.reference);
  }

  // After the rate and the colour parameters, which the conversion reads.
  MediaStream hd = src("yuv444p");
  // At 60 frames a second with a cap of 30 the rate filter comes in, so the order of all three
  // groups can be seen at once.
  hd.avg_frame_rate = 60;
  hd.color_space = "bt709";
  const OutputFilters o = build_output_filters(hd, 161, 91, std::nullopt, 30.0, true);
  std::vector<std::string> want = {"fps=30", "setparams=colorspace=bt709"};
  want.insert(want.end(), vp9_444_161x91.begin(), vp9_444_161x91.end());
  EXPECT_EQ(o.filters, want);
  // The padding and the conversion stay out of the reference chain: the size is still 161x91 at
  // the end, so only the frame rate has to be matched.
  EXPECT_EQ(reference_filters(o), "fps=30");
  // A cap to an even size needs none.
  EXPECT_EQ(build_output_filters(src("yuv444p"), 321, 181, 90, std::nullopt, true).filters,
            std::vector<std::string>{"scale=160:90:flags=lanczos"});
}

std::string framemd5_lines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string out;
  // The lines with # are headers that name the software and stream settings, so they can differ
  // between runs whose frames are the same. A file that cannot be opened gives an empty string.
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') out += line + "\n";
  return out;
}

// The real ffmpeg through the chain: an odd 4:4:4 clip keeps its luma bit for bit and its odd
// size, and its chroma is the 4:2:0 conversion of the picture with its last column and row
// repeated (made here with crop and stack filters), cropped back.
TEST(FfmpegArgsTest, OddSizeChainKeepsLumaAndConvertsChromaAtTheEvenSize) {
  if (!test::have_real_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  test::MediaDir m;
  // FFV1 is lossless and stores 4:4:4, so the decoded clip is exactly the 33x19 picture the
  // filters made, and hashes of it can be compared.
  const auto src = m.make("in/odd444.mkv",
                          "-f lavfi -i testsrc2=s=66x38:d=0.5:r=10,scale=33x19:flags=area,"
                          "format=yuv444p -c:v ffv1");
  MediaStream s;
  s.pix_fmt = "yuv444p";
  const OutputFilters o = build_output_filters(s, 33, 19, std::nullopt, std::nullopt,
                                               takes_odd_sides(E::libvpx_vp9));
  // Stops early if the chain was not built; the comparisons below are about these five steps.
  ASSERT_EQ(o.filters.size(), 5u);
  const std::string chain = join_filters(o.filters);
  const std::string in = "-i " + test::sh_quote(src.string());
  // Runs one filter chain over the clip and returns a hash for each frame, so equal strings mean
  // equal pixels and timing.
  auto md5 = [&](const std::string& name, const std::string& vf) {
    return framemd5_lines(m.make(name, in + " -vf " + test::sh_quote(vf) + " -f framemd5"));
  };
  const std::string y_source = md5("y_source.md5", "extractplanes=y");
  const std::string y_out = md5("y_out.md5", chain + ",extractplanes=y");
  // Two empty results would compare equal, so the source has to have given at least one frame.
  ASSERT_FALSE(y_source.empty());
  EXPECT_EQ(y_out, y_source);

  const std::string out = md5("out.md5", chain);
  // 33x19 4:2:0: 627 luma bytes and two 17x10 chroma planes a frame.
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string field;
    // The fifth field of a framemd5 line is the frame's size in bytes: 627 plus twice 170 is 967.
    // A crop rounded down to 32x18 would give 864.
    for (int i = 0; i < 5; ++i) std::getline(fields, field, ',');
    EXPECT_EQ(std::stoi(field), 967) << line;
  }
  // Builds the expected picture without pad or fillborders: the last column is cut out and stacked
  // on the right, then the last row of that below, which takes 33x19 to 34x20 before the
  // conversion.
  const std::string repeated =
      md5("repeated.md5",
          "split[a][b];[b]crop=1:ih:iw-1:0[c];[a][c]hstack,split[d][e];[e]crop=iw:1:0:ih-1[f];"
          "[d][f]vstack,format=yuv420p,crop=33:19:0:0:exact=1");
  EXPECT_EQ(out, repeated);
  // The plain conversion at the odd size differs: the clip shows the fault.
  EXPECT_NE(md5("plain.md5", "format=yuv420p"), out);
}

}  // namespace
}  // namespace qm::media
