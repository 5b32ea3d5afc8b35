/*
 * Decides what an audio item is encoded to and turns that decision into ffmpeg arguments.
 * pick_audio_target settles the codec, takes a rate from audio_bitrate_for, caps it at the
 * source's own rate and then either accepts or returns a skip that keeps the original. The codec
 * and rate it returns have the form audio_encoder_args takes, which adds the encoder, sample
 * format and sample rate from the source stream. Targets are compared as short names such as "aac"
 * or "pcm", so ffmpeg's longer names have to pass through normalise_audio_codec first. Nothing is
 * stored between calls.
 */
#include "engine/video/audio_target.h"

#include <algorithm>

namespace qm::media {
namespace {

// Searching backwards from position 0 can only match at the front, so the rest of the string is
// never scanned.
bool starts_with(std::string_view s, std::string_view head) { return s.rfind(head, 0) == 0; }

EngineSkipped already_minimal(std::string message) {
  return EngineSkipped{"alreadyMinimal", std::move(message)};
}

// The source's rate in kb/s: the stream's, else the container's. A Vorbis or Opus header states
// a nominal rate the stream may stay well under: the container's real rate (size × 8 ÷
// duration) counts when it is lower.
std::optional<std::uint64_t> source_kbps(const AudioStream& s,
                                         std::optional<std::uint64_t> container) {
  const bool nominal = s.codec_name == "vorbis" || s.codec_name == "opus";
  // Both rates are in bit/s and the division drops the remainder: an Opus header of 128000 in a
  // container measured at 96500 gives 96. Other codecs keep the stream's figure even when the
  // container's is lower.
  if (s.bit_rate && nominal && container && *container < *s.bit_rate) return *container / 1000;
  if (s.bit_rate) return *s.bit_rate / 1000;
  if (container) return *container / 1000;
  return std::nullopt;
}

// Whether the plan re-encodes an Ogg file's lossy stream to Opus only because its format is
// a legacy one: judged by the 20 % rule like a compression.
bool legacy_opus_conversion(const Plan& plan) {
  return plan.action == PlanAction::convert &&
         std::find(plan.notes.begin(), plan.notes.end(), Note::legacyToOpus) != plan.notes.end();
}

}  // namespace

// Expects the short names: "aac_at" and "mp3float" are not recognised here, and such a name would
// get no bit rate from audio_bitrate_for.
bool is_lossy_audio_target(std::string_view c) { return c == "aac" || c == "mp3" || c == "opus"; }

std::string normalise_audio_codec(std::string_view c) {
  if (c == "aac_at") return "aac";
  if (c == "mp3float") return "mp3";
  if (starts_with(c, "pcm_")) return "pcm";
  return std::string(c);
}

// Not symmetric: the target "mp3" accepts the codec "mp3float", but the target "mp3float" does not
// accept "mp3".
bool audio_codec_matches(std::string_view target, std::string_view codec) {
  if (target == "pcm" && starts_with(codec, "pcm_")) return true;
  if (target == "mp3" && (codec == "mp3" || codec == "mp3float")) return true;
  return target == codec;
}

AudioBitrate audio_bitrate_for(std::string_view codec, const Recipe& recipe,
                               std::uint32_t channels) {
  using M = AudioBitrate::Mode;
  if (!is_lossy_audio_target(codec)) return AudioBitrate{};
  // An explicit rate is taken as the total for the stream, not scaled by channels. Custom mode
  // without a rate falls through to the same defaults as the modes other than smaller.
  if (recipe.quality.mode == QualityMode::custom && recipe.audio.bitrate_kbps)
    return AudioBitrate{M::kbps, 0, *recipe.audio.bitrate_kbps};
  const bool mono = channels < 2;
  // Channels are counted in pairs, rounded up: 6 channels give 3 pairs, so default Opus is 3 × 128
  // = 384 kb/s, and 5 channels cost the same. A channel count of 0 is treated as mono.
  const std::uint32_t pairs = channels - channels / 2;
  const bool smaller = recipe.quality.mode == QualityMode::smaller;
  auto rate = [&](std::uint32_t mono_rate, std::uint32_t pair_rate) {
    return mono ? mono_rate : pair_rate * pairs;
  };
  if (codec == "opus") return AudioBitrate{M::kbps, 0, smaller ? rate(48, 96) : rate(64, 128)};
  if (codec == "aac") return AudioBitrate{M::kbps, 0, smaller ? rate(64, 128) : rate(96, 192)};
  // For MP3 the encoder is driven by the quality number; the rate beside it is an estimate that
  // lets pick_audio_target compare it with the source.
  return smaller ? AudioBitrate{M::vbr_quality, 4, rate(82, 165)}
                 : AudioBitrate{M::vbr_quality, 2, rate(95, 190)};
}

std::variant<AudioTarget, EngineSkipped> pick_audio_target(
    const Plan& plan, const Recipe& recipe, std::optional<std::uint64_t> container_bit_rate,
    const AudioStream& stream) {
  using M = AudioBitrate::Mode;
  std::string target = plan.target_codec.value_or("aac");
  const bool src_lossless = is_lossless_audio_codec(stream.codec_name);
  const QualityMode mode = recipe.quality.mode;
  // Lossless mode may not end in a lossy codec. An M4A can hold ALAC, so a lossless source
  // switches to that; a lossy source, or another format, is skipped.
  if (mode == QualityMode::lossless && is_lossy_audio_target(target)) {
    if (plan.target_format == FileFormat::m4a && src_lossless) target = "alac";
    else return already_minimal("lossless mode never re-encodes to a lossy format");
  }
  const bool compress = plan.action == PlanAction::compress ||
                        (legacy_opus_conversion(plan) && !src_lossless);
  if (compress && target == "pcm")
    return already_minimal("uncompressed audio cannot shrink in its own format");
  // Also catches the switch to ALAC above: compressing a lossless source to M4A in lossless mode
  // turns "aac" into "alac" and is then skipped here.
  if (compress && target == "alac") return already_minimal("ALAC is already lossless");

  AudioBitrate bitrate = audio_bitrate_for(target, recipe, stream.channels);
  const auto src = source_kbps(stream, container_bit_rate);
  // A lossy source gains nothing from more bits than it has. A 128 kb/s source going to default
  // stereo MP3 (estimate 190) is lowered to 128, and the mode becomes kbps because a quality
  // number could not hold that ceiling.
  if (!src_lossless && bitrate.mode != M::none && src && bitrate.kbps > *src) {
    bitrate.mode = M::kbps;
    bitrate.kbps = static_cast<std::uint32_t>(*src);
  }
  auto accept = [&](bool changed) { return AudioTarget{target, bitrate, changed}; };
  // The last comparison runs after the cap, so a custom rate that was lowered no longer counts as
  // explicit: 256 asked of a 128 kb/s source becomes 128 and is judged like a default rate.
  const bool explicit_rate = mode == QualityMode::custom && is_lossy_audio_target(target) &&
                             recipe.audio.bitrate_kbps && bitrate.mode != M::none &&
                             bitrate.kbps == *recipe.audio.bitrate_kbps;
  if (explicit_rate) {
    if (src_lossless) return accept(true);
    // An unknown source rate counts as a change. An explicit rate that differs from the source's
    // is accepted without the 20 % rule; an equal one passes only when the plan is not a
    // compression.
    const bool changed = !src || bitrate.kbps != *src;
    if (!compress || changed) return accept(changed);
  } else if (!compress || src_lossless || bitrate.mode == M::none || !src) {
    return accept(false);
  }
  // Both branches above return when the source rate is unknown, so src holds a value here; keep
  // that if they are changed. From 192 kb/s the limit is 153.6: 128 is accepted and 160 is
  // skipped.
  if (static_cast<double>(bitrate.kbps) > 0.8 * static_cast<double>(*src))
    return already_minimal(std::to_string(bitrate.kbps) + " kb/s is not 20 % below the source's " +
                           std::to_string(*src) + " kb/s");
  return accept(false);
}

Args audio_encoder_args(std::string_view target, const AudioBitrate& b, const AudioStream& src,
                        const std::set<std::string>& encoders) {
  using M = AudioBitrate::Mode;
  const std::string& codec = src.codec_name;
  const bool lossless = is_lossless_audio_codec(codec);
  const bool dsd = starts_with(codec, "dsd_");
  const std::string fmt = src.sample_fmt.value_or("");
  const bool has_aac_at = encoders.count("aac_at") > 0;
  const std::string kbps = std::to_string(b.kbps) + "k";
  Args a;
  if (target == "opus") {
    extend_strings(a, {"-c:a", "libopus", "-b:a"});
    push_arg(a, kbps);
    extend_strings(a, {"-vbr", "on", "-compression_level", "10"});
  } else if (target == "flac") {
    extend_strings(a, {"-c:a", "flac", "-compression_level", "8"});
  } else if (target == "alac") {
    extend_strings(a, {"-c:a", "alac"});
  } else if (target == "aac") {
    if (has_aac_at) extend_strings(a, {"-c:a", "aac_at", "-aac_at_mode", "cvbr", "-b:a"});
    else extend_strings(a, {"-c:a", "aac", "-b:a"});
    push_arg(a, kbps);
  } else if (target == "mp3") {
    // When pick_audio_target has capped the rate the mode is no longer vbr_quality, and the file
    // is encoded to an average bit rate instead.
    if (b.mode == M::vbr_quality) {
      extend_strings(a, {"-c:a", "libmp3lame", "-q:a"});
      push_arg(a, std::to_string(b.vbr_quality));
    } else {
      extend_strings(a, {"-c:a", "libmp3lame", "-abr", "1", "-b:a"});
      push_arg(a, kbps);
    }
  } else if (target == "pcm") {
    // A lossy source stays at 16 bits even if its decoder outputs float samples, as only a
    // lossless one can raise this. Float is tested before bit depth, so such audio stays float;
    // 24-bit integer audio gets pcm_s24le and 32-bit gets pcm_s32le.
    std::string_view enc = "pcm_s16le";
    if (lossless) {
      if (dsd) enc = "pcm_s24le";
      else if (starts_with(fmt, "flt") || starts_with(fmt, "dbl") || starts_with(codec, "pcm_f"))
        enc = "pcm_f32le";
      else if (src.bit_depth && *src.bit_depth >= 25) enc = "pcm_s32le";
      else if (src.bit_depth && *src.bit_depth > 16) enc = "pcm_s24le";
    }
    extend_strings(a, {"-c:a", enc});
  }

  const bool high_res =
      lossless && ((src.bit_depth && *src.bit_depth > 16) || starts_with(fmt, "s32") ||
                   starts_with(fmt, "flt") || starts_with(fmt, "dbl"));
  // FLAC takes interleaved samples and ALAC planar ones, hence "s32" here and "s32p" below. Both
  // hold 24-bit audio in 32-bit samples.
  if (target == "flac") push_flag_value(a, "-sample_fmt", dsd || high_res ? "s32" : "s16");
  if (target == "alac") push_flag_value(a, "-sample_fmt", dsd || high_res ? "s32p" : "s16p");

  const std::uint32_t r = src.sample_rate;
  if (dsd && (target == "flac" || target == "alac")) {
    extend_strings(a, {"-ar", "88200", "-bits_per_raw_sample", "24"});
  } else if (dsd && target == "pcm") {
    extend_strings(a, {"-ar", "88200"});
  } else if ((target == "aac" || target == "mp3") && r > 48000) {
    // Stays in the source's rate family so the ratio is a whole number where possible: 88200 and
    // 176400 go to 44100, 96000 to 48000.
    push_flag_value(a, "-ar", r % 44100 == 0 ? "44100" : "48000");
  } else if (target == "aac" && has_aac_at && r >= 1 && r <= 44099) {
    // With aac_at, low rates are raised: 22050 goes to 44100, 32000 to 48000. A rate of 0 gets no
    // "-ar" at all.
    push_flag_value(a, "-ar", r % 11025 == 0 ? "44100" : "48000");
  } else if (target == "opus" && r != 48000) {
    extend_strings(a, {"-ar", "48000"});
  }
  if (target == "mp3") extend_strings(a, {"-id3v2_version", "3"});
  return a;
}

// "mjpeg" is ffmpeg's name for a JPEG picture. A format not listed carries no cover, so a new one
// has to be added here.
bool carries_cover(FileFormat out, std::string_view c) {
  switch (out) {
    case FileFormat::mp3:
    case FileFormat::flac: return c == "png" || c == "bmp" || c == "gif" || c == "mjpeg";
    case FileFormat::m4a: return c == "png" || c == "mjpeg";
    default: return false;
  }
}

}  // namespace qm::media
