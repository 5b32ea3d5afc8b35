/*
 * Pins down how an audio job gets from a plan, a recipe and a probed stream to encoder arguments,
 * without running ffmpeg. First comes the bit rate for a codec, quality mode and channel count.
 * Then the choice of target, which either yields a codec with its rate or skips the job with a
 * message for the user. Last come the ffmpeg arguments for a chosen codec, which also depend on
 * the encoders at hand and the source's sample rate and depth. The cases are tables, and the
 * helpers below build their inputs with just the fields that matter.
 */
#include "engine/video/audio_target.h"

#include <gtest/gtest.h>

#include "support/args_line.h"

namespace qm::media {
namespace {

using M = AudioBitrate::Mode;
using test::args_line;


// Source rates are in bits per second, as in 320000, while the targets in AudioBitrate are in
// kb/s. A rate of nullopt stands for a stream whose rate is not known.
AudioStream stream(std::string codec, std::optional<std::uint64_t> bit_rate,
                   std::uint32_t channels = 2) {
  AudioStream s;
  s.codec_name = std::move(codec);
  s.bit_rate = bit_rate;
  s.channels = channels;
  return s;
}

Plan plan(PlanAction action, FileFormat target, std::optional<std::string> codec) {
  Plan p;
  p.action = action;
  p.target_format = target;
  p.target_codec = std::move(codec);
  return p;
}

// An Ogg Vorbis file under "keep": converted to Opus for its legacy format.
Plan legacy_ogg() {
  Plan p = plan(PlanAction::convert, FileFormat::opus, "opus");
  // The note matters as much as the action: a plain conversion is accepted without any saving, but
  // with this note the 20 % rule applies, as the two vorbis cases show.
  p.notes.push_back(Note::legacyToOpus);
  return p;
}

Recipe recipe(QualityMode mode, std::optional<std::uint32_t> kbps = {}) {
  Recipe r;
  r.quality.mode = mode;
  r.audio.bitrate_kbps = kbps;
  return r;
}

TEST(AudioTargetTest, BitRates) {
  const Recipe smart = recipe(QualityMode::smart);
  const Recipe smaller = recipe(QualityMode::smaller);
  // The three values are the mode, the VBR quality and the rate in kb/s. With vbr_quality the rate
  // is what the quality setting is expected to give, and it is the number used when savings are
  // judged.
  EXPECT_EQ(audio_bitrate_for("opus", smart, 6), (AudioBitrate{M::kbps, 0, 384}));
  EXPECT_EQ(audio_bitrate_for("opus", smaller, 1), (AudioBitrate{M::kbps, 0, 48}));
  EXPECT_EQ(audio_bitrate_for("aac", smart, 3), (AudioBitrate{M::kbps, 0, 384}));
  // A channel count of 0 still gets a usable rate: 64 kb/s, half of the 128 that stereo gets in
  // this mode.
  EXPECT_EQ(audio_bitrate_for("aac", smaller, 0), (AudioBitrate{M::kbps, 0, 64}));
  EXPECT_EQ(audio_bitrate_for("mp3", smart, 2), (AudioBitrate{M::vbr_quality, 2, 190}));
  EXPECT_EQ(audio_bitrate_for("mp3", smaller, 1), (AudioBitrate{M::vbr_quality, 4, 82}));
  EXPECT_EQ(audio_bitrate_for("mp3", recipe(QualityMode::custom, 96), 2),
            (AudioBitrate{M::kbps, 0, 96}));
  // A lossless codec has no bit rate to set, so even an explicit 96 from the recipe is ignored.
  EXPECT_EQ(audio_bitrate_for("flac", recipe(QualityMode::custom, 96), 2), AudioBitrate{});
  EXPECT_EQ(normalise_audio_codec("aac_at"), "aac");
  EXPECT_EQ(normalise_audio_codec("mp3float"), "mp3");
  EXPECT_EQ(normalise_audio_codec("pcm_s24le"), "pcm");
  EXPECT_EQ(normalise_audio_codec("vorbis"), "vorbis");
  EXPECT_TRUE(audio_codec_matches("pcm", "pcm_f32le"));
  EXPECT_TRUE(audio_codec_matches("mp3", "mp3float"));
  // Matching is stricter than normalising: aac_at normalises to aac above, yet it does not match
  // aac here.
  EXPECT_FALSE(audio_codec_matches("aac", "aac_at"));
}

TEST(AudioTargetTest, PickAudioTarget) {
  using P = PlanAction;
  using F = FileFormat;
  struct Case {
    const char* name;
    Plan plan;
    Recipe recipe;
    // The whole file's rate in bits per second. It stands in when the stream has none, and for
    // vorbis and opus it can override the stream's: 145 against a header's 192 is judged as 145,
    // whose limit is 116, so 128 is refused.
    std::optional<std::uint64_t> container;
    AudioStream stream;
    // Empty means that no exact target is expected; skip_message then tells a skip from a source
    // of unknown rate. The last value of an AudioTarget is true only where the recipe's own rate
    // is used as given, so 256 capped to the source's 128 has false.
    std::optional<AudioTarget> want;
    std::string skip_message;
  };
  // A compression must land at or below 80 % of the source: 320 kb/s allows 256, so 190 passes,
  // while 192 allows 153.6 and 190 fails. The default is capped by the source first, which is why
  // a 128 kb/s AAC file is refused with 128 in the message and not 192. For AAC the stream's rate
  // wins over the container's: 128 is under 153.6, though it would fail against 100.
  const std::vector<Case> cases = {
      {"mp3 320 smart", plan(P::compress, F::mp3, "mp3"), recipe(QualityMode::smart), {},
       stream("mp3", 320000), AudioTarget{"mp3", {M::vbr_quality, 2, 190}, false}, ""},
      {"mp3 192 smart", plan(P::compress, F::mp3, "mp3"), recipe(QualityMode::smart), {},
       stream("mp3", 192000), {}, "190 kb/s is not 20 % below the source's 192 kb/s"},
      {"aac 128 smart", plan(P::compress, F::m4a, "aac"), recipe(QualityMode::smart), {},
       stream("aac", std::nullopt), {}, ""},
      {"aac 128 from the container", plan(P::compress, F::m4a, "aac"),
       recipe(QualityMode::smart), 128000, stream("aac", std::nullopt), {},
       "128 kb/s is not 20 % below the source's 128 kb/s"},
      {"flac to m4a lossless", plan(P::convert, F::m4a, "aac"), recipe(QualityMode::lossless),
       {}, stream("flac", std::nullopt), AudioTarget{"alac", {}, false}, ""},
      {"flac to mp3 lossless", plan(P::convert, F::mp3, "mp3"), recipe(QualityMode::lossless),
       {}, stream("flac", std::nullopt), {}, "lossless mode never re-encodes to a lossy format"},
      {"wav in its own format", plan(P::compress, F::wav, "pcm"), recipe(QualityMode::smart), {},
       stream("pcm_s16le", 1411200), {}, "uncompressed audio cannot shrink in its own format"},
      {"alac in its own format", plan(P::compress, F::m4a, "alac"), recipe(QualityMode::smart),
       {}, stream("alac", std::nullopt), {}, "ALAC is already lossless"},
      {"explicit 96 on 256 aac", plan(P::compress, F::m4a, "aac"),
       recipe(QualityMode::custom, 96), {}, stream("aac", 256000),
       AudioTarget{"aac", {M::kbps, 0, 96}, true}, ""},
      {"explicit 96 on 96 aac", plan(P::compress, F::m4a, "aac"),
       recipe(QualityMode::custom, 96), {}, stream("aac", 96000), {},
       "96 kb/s is not 20 % below the source's 96 kb/s"},
      {"explicit on a lossless source", plan(P::convert, F::mp3, "mp3"),
       recipe(QualityMode::custom, 96), {}, stream("flac", std::nullopt),
       AudioTarget{"mp3", {M::kbps, 0, 96}, true}, ""},
      {"explicit rate capped by the source is no explicit rate", plan(P::convert, F::opus, "opus"),
       recipe(QualityMode::custom, 256), {}, stream("aac", 128000),
       AudioTarget{"opus", {M::kbps, 0, 128}, false}, ""},
      {"conversion is always accepted", plan(P::convert, F::opus, "opus"),
       recipe(QualityMode::smart), {}, stream("mp3", 128000),
       AudioTarget{"opus", {M::kbps, 0, 128}, false}, ""},
      {"vorbis by its real rate when the header's is higher", legacy_ogg(),
       recipe(QualityMode::smart), 145000, stream("vorbis", 192000), {},
       "128 kb/s is not 20 % below the source's 145 kb/s"},
      {"vorbis by its header's rate when lower", legacy_ogg(), recipe(QualityMode::smart),
       260000, stream("vorbis", 192000), AudioTarget{"opus", {M::kbps, 0, 128}, false}, ""},
      {"opus by its real rate", plan(P::compress, F::opus, "opus"), recipe(QualityMode::smaller),
       110000, stream("opus", 160000), {}, "96 kb/s is not 20 % below the source's 110 kb/s"},
      {"aac keeps its stream rate", plan(P::compress, F::m4a, "aac"),
       recipe(QualityMode::smaller), 100000, stream("aac", 192000),
       AudioTarget{"aac", {M::kbps, 0, 128}, false}, ""},
      {"no target codec means aac", plan(P::convert, F::m4a, std::nullopt),
       recipe(QualityMode::smart), {}, stream("wmav2", std::nullopt),
       AudioTarget{"aac", {M::kbps, 0, 192}, false}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = pick_audio_target(c.plan, c.recipe, c.container, c.stream);
    if (c.want) {
      ASSERT_TRUE(std::holds_alternative<AudioTarget>(got));
      EXPECT_EQ(std::get<AudioTarget>(got), *c.want);
    } else if (!c.skip_message.empty()) {
      ASSERT_TRUE(std::holds_alternative<EngineSkipped>(got));
      // Every kind of skip shares one reason code; the message alone tells them apart, so its
      // wording is compared in full.
      EXPECT_EQ(std::get<EngineSkipped>(got).reason, "alreadyMinimal");
      EXPECT_EQ(std::get<EngineSkipped>(got).message, c.skip_message);
    } else {
      // An unknown source rate: accepted at the default.
      ASSERT_TRUE(std::holds_alternative<AudioTarget>(got));
    }
  }
}

TEST(AudioTargetTest, EncoderArgs) {
  const std::set<std::string> debian = {"aac", "libopus", "libmp3lame", "flac", "alac"};
  // With aac_at present, AAC goes to that encoder and gets its own rate mode and sample rates;
  // with the other set the same target uses ffmpeg's aac.
  const std::set<std::string> with_at = {"aac_at"};
  auto src = [](std::string codec, std::uint32_t rate, std::optional<std::uint32_t> bits = {},
                std::optional<std::string> fmt = {}) {
    AudioStream s;
    s.codec_name = std::move(codec);
    s.sample_rate = rate;
    // Depth and sample format are separate because the codec decides which one counts: decoded AAC
    // is fltp but still gives 16-bit FLAC, while float PCM gives 32-bit ALAC.
    s.bit_depth = bits;
    s.sample_fmt = std::move(fmt);
    return s;
  };
  const AudioBitrate k128{M::kbps, 0, 128};
  struct Case {
    const char* name;
    const char* target;
    AudioBitrate b;
    AudioStream s;
    const std::set<std::string>* enc;
    // Sample rates change only where the encoder needs it, and stay in their family: 96000 becomes
    // 48000, 88200 becomes 44100 and 22050 becomes 44100 for aac_at. DSD at 2822400 comes down by
    // 32 to 88200. FLAC gets s32 for 24-bit sources because ffmpeg's encoder has no 24-bit sample
    // format.
    const char* want;
  } cases[] = {
      {"opus from 44.1k", "opus", k128, src("aac", 44100), &debian,
       "-c:a libopus -b:a 128k -vbr on -compression_level 10 -ar 48000"},
      {"opus at 48k", "opus", k128, src("aac", 48000), &debian,
       "-c:a libopus -b:a 128k -vbr on -compression_level 10"},
      {"24-bit flac", "flac", {}, src("flac", 48000, 24), &debian,
       "-c:a flac -compression_level 8 -sample_fmt s32"},
      {"16-bit flac", "flac", {}, src("flac", 48000, 16), &debian,
       "-c:a flac -compression_level 8 -sample_fmt s16"},
      {"float wav to alac", "alac", {}, src("pcm_f32le", 48000, {}, "flt"), &debian,
       "-c:a alac -sample_fmt s32p"},
      {"lossy source to flac stays 16-bit", "flac", {}, src("aac", 48000, {}, "fltp"), &debian,
       "-c:a flac -compression_level 8 -sample_fmt s16"},
      {"dsd to flac", "flac", {}, src("dsd_lsbf", 2822400), &debian,
       "-c:a flac -compression_level 8 -sample_fmt s32 -ar 88200 -bits_per_raw_sample 24"},
      {"dsd to pcm", "pcm", {}, src("dsd_msbf", 2822400), &debian, "-c:a pcm_s24le -ar 88200"},
      {"96k to aac", "aac", k128, src("flac", 96000), &debian, "-c:a aac -b:a 128k -ar 48000"},
      {"88.2k to mp3 vbr", "mp3", {M::vbr_quality, 2, 190}, src("flac", 88200), &debian,
       "-c:a libmp3lame -q:a 2 -ar 44100 -id3v2_version 3"},
      {"mp3 abr", "mp3", k128, src("aac", 44100), &debian,
       "-c:a libmp3lame -abr 1 -b:a 128k -id3v2_version 3"},
      {"22.05k to aac_at", "aac", k128, src("mp3", 22050), &with_at,
       "-c:a aac_at -aac_at_mode cvbr -b:a 128k -ar 44100"},
      {"8k to aac_at", "aac", k128, src("mp3", 8000), &with_at,
       "-c:a aac_at -aac_at_mode cvbr -b:a 128k -ar 48000"},
      {"8k to ffmpeg's aac", "aac", k128, src("mp3", 8000), &debian, "-c:a aac -b:a 128k"},
      {"pcm from lossy", "pcm", {}, src("mp3", 44100), &debian, "-c:a pcm_s16le"},
      {"pcm 24", "pcm", {}, src("flac", 44100, 24), &debian, "-c:a pcm_s24le"},
      {"pcm 32", "pcm", {}, src("flac", 44100, 32), &debian, "-c:a pcm_s32le"},
      {"pcm float", "pcm", {}, src("pcm_f64le", 44100, 64, "dbl"), &debian, "-c:a pcm_f32le"},
      {"pcm without a depth", "pcm", {}, src("alac", 44100), &debian, "-c:a pcm_s16le"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(args_line(audio_encoder_args(c.target, c.b, c.s, *c.enc)), c.want);
  }
  EXPECT_TRUE(carries_cover(FileFormat::flac, "mjpeg"));
  EXPECT_TRUE(carries_cover(FileFormat::mp3, "bmp"));
  // The answer depends on both container and picture codec: the same bmp cover goes into MP3 but
  // not into M4A.
  EXPECT_FALSE(carries_cover(FileFormat::m4a, "bmp"));
  EXPECT_FALSE(carries_cover(FileFormat::opus, "png"));
}

}  // namespace
}  // namespace qm::media
