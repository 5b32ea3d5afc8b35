/*
 * Builds the argument lists for ffmpeg runs: encoder settings, stream maps, the container tail and
 * the output filter chain, plus small tables saying what an encoder or container takes. The video
 * encoder settings start from one static table looked up by row, and build_encoder_args adds rate
 * control, thread limits and HDR data to them. Each block is returned as its own list for the
 * caller to put in order, which matters because ffmpeg applies options to the next input or
 * output. Mapping helpers number streams by output position, so they depend on their own maps
 * coming first for that type. Thread counts and the x264 delay estimate both come from
 * processor_share.
 */
#include "engine/video/ffmpeg_args.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "jobs/processor_share.h"

namespace qm::media {
namespace {

// One encoder's constant settings. An empty preset means no "-preset" is written, and quality_flag
// is used only for constant quality, not for a bit rate.
struct EncoderRow {
  VideoEncoder enc;
  std::optional<std::string_view> preset;
  std::string_view quality_flag;
  std::initializer_list<std::string_view> fixed;
  std::string_view family;
  bool keyframes;  // "-g 250"
};

// The HEVC and AV1 encoders always write 10-bit 4:2:0, the others 8-bit 4:2:0.
const EncoderRow& row(VideoEncoder e) {
  using E = VideoEncoder;
  // The table has to stay static: callers keep references to its rows, and the "fixed" lists refer
  // to arrays that live only as long as the rows do.
  static const EncoderRow rows[] = {
      {E::libx264, "slow", "-crf", {"-pix_fmt", "yuv420p", "-profile:v", "high"}, "h264", false},
      {E::libx265, "medium", "-crf", {"-pix_fmt", "yuv420p10le"}, "hevc", false},
      {E::libsvtav1, "6", "-crf", {"-pix_fmt", "yuv420p10le"}, "av1", false},
      {E::libvpx_vp9, std::nullopt, "-crf",
       {"-row-mt", "1", "-cpu-used", "2", "-pix_fmt", kOddSidesPixFmt}, "vp9", false},
      {E::hevc_videotoolbox, std::nullopt, "-q:v", {"-profile:v", "main10", "-pix_fmt", "p010le"},
       "hevc", true},
      {E::h264_videotoolbox, std::nullopt, "-q:v", {"-profile:v", "high", "-pix_fmt", "yuv420p"},
       "h264", true},
  };
  for (const EncoderRow& r : rows)
    if (r.enc == e) return r;
  // An encoder without a row gets libx264's settings, so a new enumerator needs a row of its own.
  return rows[0];
}

std::string kbps_text(std::uint64_t kbps) { return std::to_string(kbps) + "k"; }

long long round_away(double v) { return std::llround(v); }  // halves away from zero

std::string master_display(const MasteringDisplay& m) {
  auto c = [](double v) { return std::to_string(round_away(v * 50000.0)); };
  auto l = [](double v) { return std::to_string(round_away(v * 10000.0)); };
  return "master-display=G(" + c(m.green.first) + "," + c(m.green.second) + ")B(" +
         c(m.blue.first) + "," + c(m.blue.second) + ")R(" + c(m.red.first) + "," +
         c(m.red.second) + ")WP(" + c(m.white_point.first) + "," + c(m.white_point.second) +
         ")L(" + l(m.max_luminance) + "," + l(m.min_luminance) + ")";
}

std::string fixed4(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", v);
  return buf;
}

// The same values and order as master_display, but SVT-AV1 reads plain decimals, so nothing is
// scaled: a green x of 0.265 is written as 0.2650.
std::string svt_mastering_display(const MasteringDisplay& m) {
  auto p = [](const std::pair<double, double>& xy) {
    return "(" + fixed4(xy.first) + "," + fixed4(xy.second) + ")";
  };
  return "mastering-display=G" + p(m.green) + "B" + p(m.blue) + "R" + p(m.red) + "WP" +
         p(m.white_point) + "L(" + fixed4(m.max_luminance) + "," + fixed4(m.min_luminance) + ")";
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool is_mp4_or_mov(FileFormat f) { return f == FileFormat::mp4 || f == FileFormat::mov; }

// Cleared lowest bit; 2 when that is not above 2.
std::uint32_t even_side(long long v) {
  if (v <= 2) return 2;
  const auto u = static_cast<std::uint64_t>(v) & ~std::uint64_t{1};
  return u > 0xFFFFFFFEu ? 0xFFFFFFFEu : static_cast<std::uint32_t>(u);
}

// The planar format an odd-sized picture is edge-padded in before it goes to 4:2:0, or none when
// its chroma needs no resampling there: already 4:2:0, grey (its chroma is flat) or not known.
std::optional<std::string> odd_pad_format(const MediaStream& src) {
  if (!src.pix_fmt) return std::nullopt;
  const std::string_view f = *src.pix_fmt;
  // These tests must come before the "yuv" one below, which would otherwise also accept yuv420p
  // and its variants.
  if (f.find("420") != std::string_view::npos || f.starts_with("nv12") ||
      f.starts_with("nv21") || f.starts_with("p010") || f.starts_with("p012") ||
      f.starts_with("p016") || f.starts_with("gray") || f.starts_with("ya") ||
      f.starts_with("mono"))
    return std::nullopt;
  const bool deep = src.bit_depth > 8;
  // Big-endian formats are left out here and go to a little-endian one further down: yuv422p10be
  // ends as yuv444p16le.
  if ((f.starts_with("yuv") || f.starts_with("gbrp")) && !f.ends_with("be"))
    return std::string(f);  // fillborders takes it as it is
  // RGB sources stay in planar RGB, at 16 bits when the source has more than 8: rgb24 becomes gbrp
  // and rgb48le becomes gbrp16le.
  if (f.find("rgb") != std::string_view::npos || f.find("bgr") != std::string_view::npos ||
      f.starts_with("gbra") || f == "pal8")
    return deep ? "gbrp16le" : "gbrp";
  return deep ? "yuv444p16le" : "yuv444p";
}

}  // namespace

// Needed for the x265 log path, where an unescaped ":" would end the value and start a new
// parameter: "a:b" is written as "a\:b".
std::string escape_option_value(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == ':' || c == '=' || c == '\'' || c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

void extend_strings(Args& args, std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) args.emplace_back(t);
}

void push_arg(Args& args, std::string_view text) { args.emplace_back(text); }

void push_flag_value(Args& args, std::string_view flag, std::string value) {
  args.emplace_back(flag);
  args.push_back(std::move(value));
}

void push_arg_pair(Args& args, std::string_view a, std::string_view b) {
  args.emplace_back(a);
  args.emplace_back(b);
}

void append(Args& args, const Args& more) { args.insert(args.end(), more.begin(), more.end()); }

std::string join_filters(const std::vector<std::string>& filters) {
  std::string out;
  for (const std::string& f : filters) {
    if (!out.empty()) out += ',';
    out += f;
  }
  return out;
}

void push_common_args(Args& args) {
  extend_strings(args, {"-hide_banner", "-nostdin", "-y", "-nostats", "-loglevel", "error",
                        "-progress", "pipe:1"});
}

std::string quality_text(double v) {
  // The size limit keeps llround within the range of long long, and infinities and NaN skip this
  // branch as well. 23.0000000001 prints as "23".
  if (std::isfinite(v) && std::abs(v - std::round(v)) < 1e-9 && std::abs(v) < 9e18)
    return std::to_string(std::llround(v));
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// The fixed arguments follow rate control, then threads, codec parameters and colour tags. Thread
// limits take a different form per encoder: "-threads" for x264 and VP9, "pools" for x265, "lp"
// for SVT-AV1, and none for VideoToolbox.
Args build_encoder_args(VideoEncoder enc, const RateControl& rate, const MediaStream& src,
                        FileFormat out) {
  using E = VideoEncoder;
  const EncoderRow& r = row(enc);
  Args a;
  push_arg_pair(a, "-c:v", encoder_name(enc));
  if (r.preset) push_arg_pair(a, "-preset", *r.preset);
  if (const auto* q = std::get_if<QualityRate>(&rate)) {
    push_flag_value(a, r.quality_flag, quality_text(q->value));
    // libvpx-vp9 treats "-crf" as pure constant quality only when the bit rate is 0; otherwise the
    // rate acts as a ceiling.
    if (enc == E::libvpx_vp9) push_arg_pair(a, "-b:v", "0");
  } else {
    const auto& b = std::get<BitRate>(rate);
    push_flag_value(a, "-b:v", kbps_text(b.kbps));
    // Peak is 1.5 times the target and the buffer twice it: 2000k gives "-maxrate 3000k" and
    // "-bufsize 4000k". The product is computed in 64 bits, as a large 32-bit rate could overflow.
    // SVT-AV1 and VideoToolbox get the target alone.
    if (enc == E::libx264 || enc == E::libx265 || enc == E::libvpx_vp9) {
      push_flag_value(a, "-maxrate", kbps_text(std::uint64_t{b.kbps} * 3 / 2));
      push_flag_value(a, "-bufsize", kbps_text(std::uint64_t{b.kbps} * 2));
    }
    // libx265 ignores -pass and -passlogfile: its passes go into -x265-params below.
    if (b.pass && enc != E::libx265) {
      push_flag_value(a, "-pass", std::to_string(b.pass->number));
      push_flag_value(a, "-passlogfile", b.pass->log_path.string());
    }
  }
  for (std::string_view f : r.fixed) push_arg(a, f);
  // The encoder's threads keep to the job's processor share.
  const unsigned share = processor_share();
  if (enc == E::libx264) push_flag_value(a, "-threads", std::to_string(x264_frame_threads(share)));
  if (enc == E::libvpx_vp9) push_flag_value(a, "-threads", std::to_string(share));

  if (enc == E::libx265) {
    std::vector<std::string> params = {"log-level=error", "pools=" + std::to_string(share)};
    // The pass number and log path share one entry, already joined by ":" as the other parameters
    // will be. Only the path is escaped, because the separators must stay readable to x265.
    if (const auto* b = std::get_if<BitRate>(&rate); b && b->pass)
      params.push_back("pass=" + std::to_string(b->pass->number) +
                       ":stats=" + escape_option_value(b->pass->log_path.string()));
    if (is_hdr_video(src)) {
      params.push_back("repeat-headers=1");
      if (src.color_primaries) params.push_back("colorprim=" + *src.color_primaries);
      if (src.color_transfer) params.push_back("transfer=" + *src.color_transfer);
      if (src.color_space) params.push_back("colormatrix=" + *src.color_space);
      // Mastering and light-level data go only with the PQ transfer. Other HDR video, such as HLG,
      // keeps its colour tags but gets no HDR10 data. An absent transfer compares unequal, so it
      // needs no separate test.
      if (src.color_transfer == "smpte2084") {
        params.push_back("hdr10=1");
        if (src.mastering_display) params.push_back(master_display(*src.mastering_display));
        if (src.content_light)
          params.push_back("max-cll=" + std::to_string(src.content_light->max_content) + "," +
                           std::to_string(src.content_light->max_average));
      }
    }
    push_flag_value(a, "-x265-params", join(params, ":"));
  } else if (enc == E::libsvtav1) {
    std::vector<std::string> params = {"lp=" + std::to_string(share)};
    if (src.color_transfer == "smpte2084") {
      params.push_back("enable-hdr=1");
      if (src.mastering_display) params.push_back(svt_mastering_display(*src.mastering_display));
      if (src.content_light)
        params.push_back("content-light=" + std::to_string(src.content_light->max_content) + "," +
                         std::to_string(src.content_light->max_average));
    }
    push_flag_value(a, "-svtav1-params", join(params, ":"));
  }

  // Apple's players expect HEVC in these containers under the "hvc1" tag, while ffmpeg's default
  // is "hev1".
  if (r.family == "hevc" && (is_mp4_or_mov(out) || out == FileFormat::m4a))
    push_arg_pair(a, "-tag:v", "hvc1");
  if (src.color_primaries) push_flag_value(a, "-color_primaries", *src.color_primaries);
  if (src.color_transfer) push_flag_value(a, "-color_trc", *src.color_transfer);
  if (src.color_space) push_flag_value(a, "-colorspace", *src.color_space);
  if (src.color_range) push_flag_value(a, "-color_range", *src.color_range);
  return a;
}

Args keyframe_args(VideoEncoder enc) {
  if (row(enc).keyframes) return {"-g", "250"};
  return {};
}

std::string_view encoder_codec_name(VideoEncoder enc) { return row(enc).family; }

Args source_time_base_args(VideoEncoder enc) {
  using E = VideoEncoder;
  if (enc == E::libx264 || enc == E::libx265 || enc == E::libvpx_vp9)
    return {"-enc_time_base:v", "-1"};
  return {};
}

// The "-map" options use the stream's index in the input, the codec options its position in the
// output. Tracks 1 and 3 of input 0 give "-map 0:1 -map 0:3", then "-c:a:0" and "-c:a:1". Another
// audio map placed before this block would shift those numbers.
Args audio_map_args(const std::vector<AudioTrackPlan>& tracks, unsigned input) {
  if (tracks.empty()) return {"-an"};
  Args a;
  for (const AudioTrackPlan& t : tracks)
    push_flag_value(a, "-map", std::to_string(input) + ":" + std::to_string(t.stream_index));
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const AudioTrackPlan& t = tracks[i];
    const std::string n = std::to_string(i);
    if (t.mode == AudioTrackPlan::Mode::copy) {
      push_flag_value(a, "-c:a:" + n, "copy");
      continue;
    }
    push_flag_value(a, "-c:a:" + n, t.encoder);
    push_flag_value(a, "-b:a:" + n, kbps_text(t.kbps));
    if (t.set_sample_rate) push_flag_value(a, "-ar:a:" + n, std::to_string(t.sample_rate));
    if (t.encoder == "aac_at") push_flag_value(a, "-aac_at_mode:a:" + n, "cvbr");
    else if (t.encoder == "libopus") push_flag_value(a, "-vbr:a:" + n, "on");
  }
  return a;
}

namespace {

bool text_subtitle(std::string_view c) {
  return c == "ass" || c == "ssa" || c == "text" || c == "subrip" || c == "webvtt" ||
         c == "mov_text";
}

// Whether the output takes the subtitle stream: mp4 and mov take text subtitles only
// (converted), mkv takes every stream, webm none.
bool subtitle_kept(std::string_view c, FileFormat out) {
  if (is_mp4_or_mov(out)) return text_subtitle(c);
  return out == FileFormat::mkv;
}

}  // namespace

std::pair<Args, std::uint64_t> subtitle_map_args(const std::vector<SubtitleStream>& subs,
                                                 FileFormat out, unsigned input) {
  Args a;
  // Holds output positions, not input indexes. Into mkv, a kept subrip stream followed by a
  // mov_text one gives position 1 here, whatever their indexes in the source.
  std::vector<std::uint64_t> to_srt;  // output subtitle tracks Matroska cannot hold as they are
  std::uint64_t mapped = 0;
  for (const SubtitleStream& s : subs) {
    if (!subtitle_kept(s.codec_name, out)) continue;
    push_flag_value(a, "-map", std::to_string(input) + ":" + std::to_string(s.index));
    if (s.codec_name == "mov_text" || s.codec_name == "text") to_srt.push_back(mapped);
    ++mapped;
  }
  // With nothing mapped, no codec option is written either, and the caller sees a count of 0.
  if (!mapped) return {std::move(a), 0};
  if (is_mp4_or_mov(out)) {
    push_arg_pair(a, "-c:s", "mov_text");
  } else {
    // The general "copy" comes first and the "srt" exceptions after it, since ffmpeg uses the last
    // option that matches a stream.
    push_arg_pair(a, "-c:s", "copy");
    for (const std::uint64_t t : to_srt) push_flag_value(a, "-c:s:" + std::to_string(t), "srt");
  }
  return {std::move(a), mapped};
}

std::uint64_t subtitles_dropped(const std::vector<SubtitleStream>& subs, FileFormat out) {
  return static_cast<std::uint64_t>(std::count_if(
      subs.begin(), subs.end(),
      [out](const SubtitleStream& s) { return !subtitle_kept(s.codec_name, out); }));
}

// Some names differ from the file extension: m4a is written by the "ipod" muxer and mkv by
// "matroska". A format without an entry makes container_name return an error.
std::optional<std::string_view> muxer_name(FileFormat f) {
  switch (f) {
    case FileFormat::gif: return "gif";
    case FileFormat::mp4: return "mp4";
    case FileFormat::mov: return "mov";
    case FileFormat::mkv: return "matroska";
    case FileFormat::webm: return "webm";
    case FileFormat::mp3: return "mp3";
    case FileFormat::m4a: return "ipod";
    case FileFormat::wav: return "wav";
    case FileFormat::aiff: return "aiff";
    case FileFormat::flac: return "flac";
    case FileFormat::opus: return "opus";
    default: return std::nullopt;
  }
}

Expected<std::string> container_name(const Plan& plan) {
  if (const auto m = muxer_name(plan.target_format)) return std::string(*m);
  return core_error(ErrorCode::unsupported,
                    "cannot write " + std::string(format_name(plan.target_format)) + " video");
}

// Metadata and chapters come from the numbered input. An MP4 source exposes its brands as
// metadata, and "use_metadata_tags" would write them as ordinary tags, so the three brand keys are
// cleared. The "-f" option closes the block.
Args output_tail_args(FileFormat out, unsigned input, std::string_view muxer) {
  Args a;
  const std::string digit = std::to_string(input);
  push_flag_value(a, "-map_metadata", digit);
  push_flag_value(a, "-map_chapters", digit);
  extend_strings(a, {"-fps_mode", "passthrough", "-max_muxing_queue_size", "4096"});
  // An MP4 is written packet by packet as muxed, so its size on disk follows the encoder (it
  // shows how far a silent drain at the end has got) rather than a 256 KiB buffer.
  if (is_mp4_or_mov(out))
    extend_strings(a, {"-flush_packets", "1", "-movflags", "+faststart+use_metadata_tags",
                       "-metadata", "major_brand=", "-metadata", "minor_version=", "-metadata",
                       "compatible_brands="});
  push_arg_pair(a, "-f", muxer);
  return a;
}

// Decides whether a track can be copied without encoding. The mp4 list has Opus but no PCM, while
// mov has PCM but no Opus. Formats outside these four answer false.
bool container_accepts_audio(FileFormat out, std::string_view c) {
  switch (out) {
    case FileFormat::mp4:
      return c == "aac" || c == "mp3" || c == "ac3" || c == "alac" || c == "opus" || c == "eac3";
    case FileFormat::mov:
      return c == "aac" || c == "mp3" || c == "ac3" || c == "alac" || c == "eac3" ||
             c.rfind("pcm_", 0) == 0;
    case FileFormat::mkv: return true;
    case FileFormat::webm: return c == "opus" || c == "vorbis";
    default: return false;
  }
}

bool takes_odd_sides(VideoEncoder enc) { return enc == VideoEncoder::libvpx_vp9; }

// "-threads" must come before the "-i" it applies to; after it, the option would act on the output
// encoder. Two inputs with 2 processors give "-threads 2 -i a -threads 2 -i b" after the filter
// options. The reserve covers two inputs, and a processor count of 0 counts as 1.
Args with_thread_options(const Args& args, unsigned processors) {
  const std::string n = std::to_string(std::max(processors, 1u));
  Args a = {"-filter_threads", n, "-filter_complex_threads", n};
  a.reserve(args.size() + a.size() + 4);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-i" && i + 1 < args.size()) extend_strings(a, {"-threads", n});
    a.push_back(args[i]);
  }
  return a;
}

// Integer division rounds down: 1 processor gives 1 thread, 2 give 3, 3 give 4. The minimum of 1
// also covers a count of 0.
long x264_frame_threads(long processors) { return std::max(processors * 3 / 2, 1L); }

double encoder_delay_frames(VideoEncoder enc) {
  using E = VideoEncoder;
  switch (enc) {
    case E::libx264: {
      // "slow": x264's delay is its 50-frame look-ahead, 3 B-frames and one more for the
      // threads' sync look-ahead, and one frame per frame thread after the first (1.5 a
      // processor it may use): 57-58 measured on two processors. The frames it still holds
      // have been through the look-ahead's analysis, and its drain took about 0.7 of their
      // share of the run's time: 0.7 of the delay is counted.
      return 0.7 * encoder_held_frames(enc);
    }
    case E::libx265: return 25;    // "medium": 20 frames of look-ahead and 4 B-frames
    case E::libsvtav1: return 40;  // its look-ahead and mini-GOP of 16
    case E::libvpx_vp9: return 25;  // libvpx's lag_in_frames
    case E::hevc_videotoolbox:
    case E::h264_videotoolbox: return 4;
  }
  return 0;
}

// This and encoder_delay_frames call each other: x264's count is worked out here and scaled there,
// the other encoders' the reverse. Keep the x264 case in both, or the calls would never end. With
// a share of 2, x264 has 3 threads, so 54 + 2 = 56 frames are held and 39.2 counted as delay.
double encoder_held_frames(VideoEncoder enc) {
  if (enc == VideoEncoder::libx264)
    return 54 + static_cast<double>(x264_frame_threads(processor_share()) - 1);
  return encoder_delay_frames(enc);
}

// Scaling and colour parameters are left out. The crop must precede the rate filter to match the
// output chain, and a scaled output has no crop recorded.
std::optional<std::string> reference_filters(const OutputFilters& o) {
  std::vector<std::string> f;
  if (o.crop) f.push_back(*o.crop);
  if (o.fps_capped) f.push_back("fps=" + quality_text(o.fps));
  if (f.empty()) return std::nullopt;
  return join_filters(f);
}

OutputFilters build_output_filters(const MediaStream& src, std::uint32_t width,
                                   std::uint32_t height, std::optional<std::uint32_t> max_height,
                                   std::optional<double> max_fps, bool odd_sides) {
  OutputFilters o;
  o.width = width;
  o.height = height;
  // The cap applies to the shorter side, so portrait video is limited by its width: 1080x1920
  // capped at 720 becomes 720x1280. The minimum of 2 keeps the division below away from zero.
  const std::uint32_t shorter = std::max<std::uint32_t>(std::min(width, height), 2);
  if (max_height && *max_height < shorter) {
    // One factor serves both sides, and each result is then made even: 853x481 capped at 480 gives
    // 851 by 480, written as 850x480. A scaled picture is therefore even, even when odd_sides is
    // set.
    const double factor = static_cast<double>(*max_height) / shorter;
    o.width = even_side(round_away(factor * width));
    o.height = even_side(round_away(factor * height));
    o.filters.push_back("scale=" + std::to_string(o.width) + ":" + std::to_string(o.height) +
                        ":flags=lanczos");
  } else if ((width % 2 || height % 2) && !odd_sides) {
    o.width = even_side(width);
    o.height = even_side(height);
    // Cuts the last column or row instead of rescaling, so the remaining pixels are untouched:
    // 853x480 becomes "crop=852:480:0:0". It is also stored so that reference_filters can cut the
    // source alike.
    o.crop = "crop=" + std::to_string(o.width) + ":" + std::to_string(o.height) + ":0:0";
    o.filters.push_back(*o.crop);
  }
  if (max_fps) {
    // The average rate is preferred over the nominal one, and 30 stands in for a missing, zero or
    // non-finite rate.
    double rate = src.avg_frame_rate ? *src.avg_frame_rate : src.r_frame_rate.value_or(30.0);
    if (!(std::isfinite(rate) && rate > 0)) rate = 30.0;
    // The 0.01 margin avoids dropping frames over a rounding difference: at a cap of 30, a rate of
    // 30.005 is left alone and 60 is capped.
    if (rate > *max_fps + 0.01) {
      o.filters.push_back("fps=" + quality_text(*max_fps));
      o.fps_capped = true;
      o.fps = *max_fps;
    }
  }
  std::vector<std::string> colour;
  if (src.color_primaries) colour.push_back("color_primaries=" + *src.color_primaries);
  if (src.color_transfer) colour.push_back("color_trc=" + *src.color_transfer);
  if (src.color_space) colour.push_back("colorspace=" + *src.color_space);
  // "pc" is the full range; a range tag with another value is written as limited, and an absent
  // one is not written.
  if (src.color_range)
    colour.push_back(std::string("range=") + (*src.color_range == "pc" ? "full" : "limited"));
  if (!colour.empty()) o.filters.push_back("setparams=" + join(colour, ":"));
  // At an odd size the 4:2:0 conversion would resample the chroma at a ratio a little off 2:1
  // (161 to 81): the picture is converted at the even size with its last column and row
  // repeated, then cropped back. The conversion stays after "setparams", which it reads.
  const std::optional<std::string> pad_format = odd_pad_format(src);
  // A 161x91 yuv444p picture is padded to 162x92, converted and cropped back to 161x91. An even
  // size or a source format that needs no padding skips all of this.
  if (odd_sides && !o.crop && (o.width % 2 || o.height % 2) && pad_format) {
    const std::string w = std::to_string(o.width), h = std::to_string(o.height);
    std::string smear = "fillborders=";
    if (o.width % 2) smear += "right=1:";
    if (o.height % 2) smear += "bottom=1:";
    o.filters.push_back("format=" + *pad_format);
    o.filters.push_back("pad=" + std::to_string(o.width + o.width % 2) + ":" +
                        std::to_string(o.height + o.height % 2) + ":0:0");
    // "pad" has just added a blank column or row; this overwrites it with its neighbour's pixels,
    // so the blank does not bleed into the edge's chroma.
    o.filters.push_back(smear + "mode=smear");
    o.filters.push_back(std::string("format=") + std::string(kOddSidesPixFmt));
    // Without "exact=1" the crop filter would round an odd size down to fit the 4:2:0 chroma grid,
    // and 161 would become 160.
    o.filters.push_back("crop=" + w + ":" + h + ":0:0:exact=1");
  }
  return o;
}

}  // namespace qm::media
