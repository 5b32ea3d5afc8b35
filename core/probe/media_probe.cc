/*
 * Turns ffprobe's JSON about a media file into a MediaProbe and corrects durations that contradict
 * each other. probe_media_item is the full path: it gets a stream report from a MediaProbeChild or
 * a fresh ffprobe run, media_probe_from_json picks the main streams and fills the facts, and
 * doubtful durations are settled against the packets' own times. One ToolDeadline passes through
 * the runs of a probe, which is how a timeout is told from other failures. Missing or malformed
 * fields leave their facts absent, while failed tools and invalid JSON become errors.
 * check_media_frame_size stands apart and judges whether a video's frame fits the pixel cap and
 * the target encoder.
 */
#include "probe/media_probe.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "base/size_caps.h"
#include "base/trim.h"
#include "fs/allowed_roots.h"
#include "tools/engine_locator.h"
#include "tools/media_input.h"
#include "tools/run_tool.h"

namespace qm {
namespace {

using nlohmann::json;

// Decimal floating-point text, with an optional sign; the whole text must parse. Not finite
// (NaN, inf, 1e400) is none.
std::optional<double> parse_float_text(std::string_view s) {
  // from_chars accepts a minus sign but no plus, so the plus is removed by hand.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // from_chars stops quietly at the first foreign character, so "12abc" would read as 12 without
  // the end test.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(v))
    return std::nullopt;
  return v;
}

std::optional<std::uint64_t> parse_digits(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests for overflow before it happens. The largest value is 18446744073709551615, so after
    // 1844674407370955161 a final 5 is taken and a final 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(c - '0')) / 10)
      return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

// A non-negative JSON integer that fits 32 bits.
std::optional<std::uint32_t> json_u32(const json& v) {
  // The JSON library keeps a parsed non-negative integer as unsigned, but one set from code may be
  // signed, so both kinds are read.
  if (v.is_number_unsigned()) {
    const auto x = v.get<std::uint64_t>();
    if (x <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(x);
  } else if (v.is_number_integer()) {
    const auto x = v.get<std::int64_t>();
    if (x >= 0 && x <= std::numeric_limits<std::uint32_t>::max())
      return static_cast<std::uint32_t>(x);
  }
  return std::nullopt;
}

std::optional<std::string> string_member(const json& obj, const char* name) {
  const json* v = json_member(obj, name);
  // The type is tested first because get would throw on a member of another type.
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

bool usable_codec(const json& stream) {
  const auto codec = string_member(stream, "codec_name");
  // An empty name and "none" both count as having no codec.
  return codec && !codec->empty() && *codec != "none";
}

// Takes JSON numbers only, the form in which ffprobe writes width, height and channels; a number
// given as text is false.
bool positive_int_member(const json& obj, const char* name) {
  const json* v = json_member(obj, name);
  if (!v) return false;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>() > 0;
  if (v->is_number_integer()) return v->get<std::int64_t>() > 0;
  return false;
}

// An embedded cover is listed as a video stream with attached_pic set. Without this test a song
// with a cover would be taken for a video.
bool is_cover_art(const json& stream) {
  const json* d = json_member(stream, "disposition");
  if (!d || !d->is_object()) return false;
  const json* pic = json_member(*d, "attached_pic");
  if (!pic) return false;
  if (pic->is_number_unsigned()) return pic->get<std::uint64_t>() != 0;
  if (pic->is_number_integer()) return pic->get<std::int64_t>() != 0;
  return false;
}

// round(x) for x >= 0, when it fits 64 bits.
std::optional<std::uint64_t> round_to_u64(double x) {
  if (!std::isfinite(x) || x < 0) return std::nullopt;
  const double r = std::round(x);
  // The largest 64-bit integer has no exact double and would round up to 2^64, so the bound is
  // 2^64 itself with >=. Converting a value at or beyond it would be undefined.
  if (r >= 18446744073709551616.0) return std::nullopt;  // 2^64
  return static_cast<std::uint64_t>(r);
}

// The largest frame sides an encoder takes, measured with ffmpeg 5.1: libx264 refuses a side over
// 16384 ("invalid width x height"), libvpx-vp9 fails to allocate beyond it, SVT-AV1 takes 16384
// wide and 8704 high; x265 took every size tried up to 70000.
struct EncoderSides {
  std::string_view codec;
  std::uint32_t width, height;
};
// A codec without a row here has no side limit in check_media_frame_size; only the pixel cap
// applies to it.
constexpr EncoderSides kEncoderSides[] = {
    {"h264", 16384, 16384}, {"vp9", 16384, 16384}, {"vp8", 16384, 16384}, {"av1", 16384, 8704}};

std::string frame_text(std::uint64_t w, std::uint64_t h) {
  return std::to_string(w) + "\u00d7" + std::to_string(h);
}

}  // namespace

// Makes two tests: the source's pixel count against the work cap, then the size after any scaling
// to `max_height` against the encoder's sides.
Status check_media_frame_size(const MediaStream& video, std::string_view target_codec,
                              std::optional<std::uint32_t> max_height) {
  // Held in 64 bits for the product: 70000 × 70000 is 4,900,000,000, more than 32 bits can hold.
  const std::uint64_t w = video.width, h = video.height;
  if (w * h > kMaxWorkPixels)
    return core_error(ErrorCode::engine_failed,
                      "video too large to process (" + frame_text(w, h) + "; the limit is " +
                          std::to_string(kMaxWorkPixels / 1'000'000) + " megapixels)");
  for (const EncoderSides& e : kEncoderSides) {
    if (e.codec != target_codec) continue;
    std::uint64_t ew = w, eh = h;
    // `max_height` is applied to the shorter side, so an upright 2160 × 3840 video with a limit of
    // 1080 becomes 1080 × 1920. The floor of 2 keeps the divisions below from dividing by zero.
    const std::uint64_t shorter = std::max<std::uint64_t>(std::min(w, h), 2);
    if (max_height && *max_height < shorter) {
      ew = static_cast<std::uint64_t>(std::llround(static_cast<double>(w) * *max_height / shorter));
      eh = static_cast<std::uint64_t>(std::llround(static_cast<double>(h) * *max_height / shorter));
    }
    // The limits are inclusive: a side of exactly 16384 still passes for h264.
    if (ew > e.width || eh > e.height)
      return core_error(ErrorCode::engine_failed,
                        "video too large for the " + std::string(target_codec) + " encoder (" +
                            frame_text(ew, eh) + "; its limit is " +
                            frame_text(e.width, e.height) + ")");
  }
  return {};
}

std::optional<double> json_float_field(const json& v) {
  // ffprobe writes some numbers as text, such as a duration of "12.345", and others as JSON
  // numbers; both are read. Negative values pass, so callers that need a lower bound test it
  // themselves.
  if (v.is_string()) return parse_float_text(trim(v.get_ref<const std::string&>()));
  if (v.is_number_float()) {
    const double d = v.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::uint64_t> json_int_field(const json& v) {
  // Text that is not whole digits, such as "N/A" or "12.5", gives none.
  if (v.is_string()) return parse_digits(trim(v.get_ref<const std::string&>()));
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto x = v.get<std::int64_t>();
    if (x >= 0) return static_cast<std::uint64_t>(x);
  }
  return std::nullopt;  // negative numbers and fractions
}

std::optional<std::uint32_t> json_int_field32(const json& v) {
  const auto x = json_int_field(v);
  // A larger value is none instead of being cut to its low 32 bits: 4294967296 would otherwise
  // become 0.
  if (!x || *x > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*x);
}

// Reads "30000/1001" as 29.97, rounded to three decimals; text without a slash is divided by 1.
std::optional<double> parse_rational(const json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string_view s = v.get_ref<const std::string&>();
  const auto slash = s.find('/');
  const auto num = parse_float_text(s.substr(0, slash));
  const auto den = slash == std::string_view::npos ? std::optional<double>(1.0)
                                                   : parse_float_text(s.substr(slash + 1));
  // ffprobe writes "0/0" for an unknown rate. It fails here, which lets media_probe_from_json turn
  // to its second rate field.
  if (!num || !den || !(*num > 0) || !(*den > 0)) return std::nullopt;
  const double scaled = *num / *den * 1000.0;
  if (!std::isfinite(scaled)) return std::nullopt;
  return std::round(scaled) / 1000.0;
}

std::optional<std::uint32_t> stream_bit_depth(const json& stream) {
  if (const json* raw = json_member(stream, "bits_per_raw_sample")) {
    // Zero means that the depth is not stated, so the pixel format's name is asked next.
    const auto bits = json_int_field32(*raw);
    if (bits && *bits != 0) return bits;
  }
  if (const auto pix = string_member(stream, "pix_fmt")) {
    // Reads the depth out of the name: "yuv420p10le" gives 10, and "yuv420p", with neither number
    // in it, gives 8.
    if (pix->find("12") != std::string::npos) return 12;
    if (pix->find("10") != std::string::npos) return 10;
    return 8;
  }
  return std::nullopt;
}

// Picks the first video stream that is not cover art and the first audio stream. If there is a
// video, it supplies the codec, size and depth, and the audio adds only its codec; without one,
// the audio stream supplies the facts.
MediaProbe media_probe_from_json(const json& report) {
  MediaProbe p;
  // Must come before the size is filled in: the rotation test below reads p.video.
  read_media_streams(report, p);
  const json* video = nullptr;
  const json* audio = nullptr;
  if (const json* streams = json_member(report, "streams"); streams && streams->is_array()) {
    for (const json& s : *streams) {
      if (!s.is_object()) continue;
      const auto type = string_member(s, "codec_type");
      if (!type) continue;
      if (!video && *type == "video" && !is_cover_art(s)) video = &s;
      if (!audio && *type == "audio") audio = &s;
    }
  }
  MediaInfo& info = p.info;
  // Stays true when the report names no format; only a stated name that media_format_allowed
  // refuses makes the item unusable.
  bool listed_format = true;
  const json* format = json_member(report, "format");
  if (format && format->is_object()) {
    // Seconds become whole milliseconds: "12.3456" gives 12346. A negative duration is dropped.
    if (const json* d = json_member(*format, "duration"))
      if (const auto secs = json_float_field(*d); secs && *secs >= 0)
        info.duration_ms = round_to_u64(*secs * 1000.0);
    if (const json* b = json_member(*format, "bit_rate")) info.bitrate = json_int_field(*b);
    if (const json* s = json_member(*format, "probe_score")) p.probe_score = json_u32(*s);
    // A playlist or manifest names other files: never a usable item.
    if (const auto name = string_member(*format, "format_name"))
      listed_format = media_format_allowed(*name);
  }
  p.has_video = video != nullptr;
  p.has_audio = audio != nullptr;
  if (video) {
    const json& v = *video;
    info.codec = string_member(v, "codec_name");
    if (const json* w = json_member(v, "width")) info.width = json_u32(*w);
    if (const json* h = json_member(v, "height")) info.height = json_u32(*h);
    // The size as the clip plays: a display matrix turning it a quarter exchanges the two.
    if (p.video && (p.video->rotation == 90 || p.video->rotation == 270))
      std::swap(info.width, info.height);
    // The average rate is preferred; r_frame_rate serves only when the average is missing or
    // "0/0".
    std::optional<double> fps;
    if (const json* r = json_member(v, "avg_frame_rate")) fps = parse_rational(*r);
    if (!fps)
      if (const json* r = json_member(v, "r_frame_rate")) fps = parse_rational(*r);
    info.fps = fps;
    info.bit_depth = stream_bit_depth(v);
    if (const auto transfer = string_member(v, "color_transfer")) {
      if (*transfer == "arib-std-b67") info.hdr = HdrKind::hlg;
      if (*transfer == "smpte2084") info.hdr = HdrKind::pq;
    }
    // Checked after the transfer function because Dolby Vision streams often carry PQ or HLG as
    // well, and the more specific answer must win.
    if (const json* side = json_member(v, "side_data_list"); side && side->is_array()) {
      for (const json& e : *side) {
        const auto t = string_member(e, "side_data_type");
        if (t && t->find("DOVI") != std::string::npos) {
          info.hdr = HdrKind::dolbyVision;
          break;
        }
      }
    }
    if (audio) info.audio_codec = string_member(*audio, "codec_name");
    info.has_audio = audio != nullptr;
    // A stream whose size reads 0 × 0 is still reported as video but is not usable. The test reads
    // the report's own members, so the exchange of sides above does not affect it.
    p.usable = usable_codec(v) && positive_int_member(v, "width") &&
               positive_int_member(v, "height");
  } else if (audio) {
    const json& a = *audio;
    info.codec = string_member(a, "codec_name");
    if (const json* bits = json_member(a, "bits_per_raw_sample"))
      if (const auto b = json_int_field32(*bits); b && *b != 0) info.bit_depth = b;
    // The container's bit rate, read earlier, takes precedence; the stream's own rate only fills a
    // gap.
    if (!info.bitrate)
      if (const json* b = json_member(a, "bit_rate")) info.bitrate = json_int_field(*b);
    std::optional<std::uint32_t> rate;
    // ffprobe writes the sample rate as text, such as "44100", so it goes through the reader that
    // takes both forms.
    if (const json* r = json_member(a, "sample_rate")) rate = json_int_field32(*r);
    p.usable = usable_codec(a) && rate && *rate > 0 && positive_int_member(a, "channels");
  }
  // Comes last so that it overrides what either branch decided.
  if (!listed_format) p.usable = false;
  return p;
}

Expected<json> run_ffprobe_json(const ToolContext& tools, std::string_view path,
                                const std::vector<std::string>& extra,
                                const CancelToken& cancel, ToolDeadline* deadline) {
  // The shared input options come first, then the output format, then the caller's `extra`, with
  // the path as the last argument.
  std::vector<std::string> args = media_input_options();
  args.insert(args.end(), {"-v", "error", "-print_format", "json"});
  args.insert(args.end(), extra.begin(), extra.end());
  args.emplace_back(path);
  std::string out;
  auto ran = run_tool(tools, "ffprobe", args, {std::string(path)}, cancel,
                      [&out](std::string_view line) {
                        out.append(line);
                        // The line break is put back, as the output arrives line by line.
                        out += '\n';
                      },
                      deadline);
  if (!ran) return std::move(ran).error();
  try {
    // parse throws on empty, truncated or otherwise invalid output; the handler turns that into an
    // engine_failed error, so callers deal with one kind of failure.
    return json::parse(out);
  } catch (const json::exception& e) {
    return core_error(ErrorCode::engine_failed, std::string("ffprobe json: ") + e.what());
  }
}

// Makes one ffprobe run, and a second only when a video stream reads zero in width or height. Both
// use the same `deadline`.
Expected<json> run_stream_report(const ToolContext& tools, std::string_view path,
                                 const CancelToken& cancel, ToolDeadline* deadline) {
  // Decoders refuse frames over the cap, so a huge frame is never decoded to fill the report;
  // its stream then reads 0 × 0.
  const std::string cap = std::to_string(kMaxWorkPixels);
  auto report = run_ffprobe_json(tools, path, {"-max_pixels", cap, "-show_format", "-show_streams"},
                                 cancel, deadline);
  if (!report) return report;
  // A report of unexpected shape is handed back as it is; media_probe_from_json then finds no
  // streams in it.
  if (!report->is_object() || !report->contains("streams")) return report;
  json& streams = (*report)["streams"];
  if (!streams.is_array()) return report;
  // Both members must be present, with at least one of them zero or unreadable. A stream that
  // lacks either member does not set off the second run.
  auto unsized = [](const json& s) {
    const json* type = json_member(s, "codec_type");
    if (!type || !type->is_string() || type->get_ref<const std::string&>() != "video") return false;
    const json* w = json_member(s, "width");
    const json* h = json_member(s, "height");
    return w && h && (json_int_field(*w).value_or(0) == 0 || json_int_field(*h).value_or(0) == 0);
  };
  if (std::none_of(streams.begin(), streams.end(), unsized)) return report;
  // The coded size as the container states it, read without opening a decoder.
  auto plain = run_ffprobe_json(tools, path, {"-nofind_stream_info", "-show_streams"}, cancel, deadline);
  // If the second run fails, the whole call fails, even though a first report exists.
  if (!plain) return std::move(plain).error();
  const json* stated = plain->is_object() ? json_member(*plain, "streams") : nullptr;
  if (!stated || !stated->is_array()) return report;
  for (json& s : streams) {
    if (!unsized(s)) continue;
    const json* index = json_member(s, "index");
    for (const json& t : *stated) {
      const json* other = json_member(t, "index");
      // Streams are paired by their stated index, not by their place in the list. Only the four
      // size members are copied; all others keep the first report's values.
      if (!index || !other || *index != *other) continue;
      for (const char* key : {"width", "height", "coded_width", "coded_height"})
        if (const json* v = json_member(t, key)) s[key] = *v;
    }
  }
  return report;
}

PacketSpan packet_span(const json& answer, std::uint64_t video_index) {
  PacketSpan span;
  const json* packets = json_member(answer, "packets");
  if (!packets || !packets->is_array()) return span;
  // Minimum and maximum are needed because packets come in storage order, which differs from
  // display order when frames are reordered. Both spans start at the earliest packet of any
  // stream: audio from 0 s with video from 0.5 s to 10.5 s gives a video span of 10.5 s.
  std::optional<double> first, video_end, all_end;
  for (const json& e : *packets) {
    const json* pts = json_member(e, "pts_time");
    const auto t = pts ? json_float_field(*pts) : std::nullopt;
    // A packet without a readable time cannot be placed and is skipped.
    if (!t) continue;
    const json* dur = json_member(e, "duration_time");
    // A missing, unreadable or negative packet duration counts as zero, so the end never lies
    // before the start.
    const double end = *t + std::max(dur ? json_float_field(*dur).value_or(0.0) : 0.0, 0.0);
    const json* index = json_member(e, "stream_index");
    const bool video = index && json_int_field(*index) == video_index;
    first = std::min(first.value_or(*t), *t);
    all_end = std::max(all_end.value_or(end), end);
    if (video) video_end = std::max(video_end.value_or(end), end);
  }
  if (!first) return span;
  // Spans stay absent instead of becoming zero, for example with a single packet of no duration;
  // settled then keeps the declared value.
  if (all_end && *all_end > *first) span.all = *all_end - *first;
  if (video_end && *video_end > *first) span.video = *video_end - *first;
  return span;
}

namespace {

// `declared` when it agrees with `span` within kDurationDisagreement, else the span.
double settled(double declared, std::optional<double> span) {
  // Without a measured span there is nothing to correct by, so even a declared zero stays.
  if (!span || !(*span > 0)) return declared;
  // The tolerance is a ratio and works both ways: for a factor k, a span of 10 s keeps declared
  // values from 10/k to 10·k seconds.
  if (declared > 0 && declared <= *span * kDurationDisagreement &&
      declared * kDurationDisagreement >= *span)
    return declared;
  return *span;
}

}  // namespace

void settle_durations(MediaProbe& p, const PacketSpan& span) {
  // The video stream is held against the video packets alone, the whole file against the packets
  // of all streams, as one may run longer than the other.
  if (p.video && p.video->duration) p.video->duration = settled(*p.video->duration, span.video);
  const double declared = p.duration;
  p.duration = settled(declared, span.all);
  // Rewritten only when the duration changed, so an accepted value keeps the milliseconds taken
  // from the report.
  if (p.duration != declared) p.info.duration_ms = round_to_u64(p.duration * 1000.0);
}

// Compares the statements the report already holds, without running a tool: the file's duration,
// the video stream's, and the frame count divided by the rate (300 frames at 30 per second state
// 10 s). They are in doubt when the longest exceeds the shortest by more than
// kDurationDisagreement.
bool duration_in_doubt(const MediaProbe& p) {
  // False without a video, so callers may use p.video once this has answered true.
  if (!p.video) return false;
  // Written as a negation so that NaN counts as doubtful too.
  if (!(p.duration > 0)) return true;
  std::vector<double> stated = {p.duration};
  if (p.video->duration) stated.push_back(*p.video->duration);
  const std::optional<double> rate =
      p.video->avg_frame_rate ? p.video->avg_frame_rate : p.video->r_frame_rate;
  if (p.video->nb_frames && rate && *rate > 0)
    stated.push_back(static_cast<double>(*p.video->nb_frames) / *rate);
  const auto [least, most] = std::minmax_element(stated.begin(), stated.end());
  // A zero among the statements is doubtful whatever the others say.
  return !(*least > 0) || *most > *least * kDurationDisagreement;
}

Status settle_declared_duration(const ToolContext& tools, std::string_view path, MediaProbe& p,
                                const CancelToken& cancel, ToolDeadline* deadline) {
  if (!duration_in_doubt(p)) return {};
  auto answer = run_ffprobe_json(tools, path,
                                 {"-show_entries", std::string(kSpanEntries), "-read_intervals",
                                  std::string(kSpanIntervals)},
                                 cancel, deadline);
  if (!answer.ok()) {
    // Measuring is optional: if the run fails for another reason, the declared durations stand and
    // the result is success. A cancelled or expired run must be reported, or the caller would take
    // the probe as complete.
    if (answer.error().code == ErrorCode::cancelled || (deadline && deadline->expired))
      return std::move(answer).error();
    return {};
  }
  settle_durations(p, packet_span(*answer, p.video->index));
  return {};
}

// For a report already held as text: it runs no tool and leaves the durations as declared.
Expected<MediaProbe> parse_ffprobe_report(std::string_view text) {
  try {
    return media_probe_from_json(json::parse(text));
  } catch (const json::exception& e) {
    return core_error(ErrorCode::engine_failed, std::string("ffprobe json: ") + e.what());
  }
}

MediaProbeChild::MediaProbeChild(const ToolContext& ctx) : ctx_(ctx) {
  // If ffprobe or the child program cannot be located, child_ stays empty and stream_report falls
  // back to a fresh ffprobe run for each path.
  if (!locate_tool(ctx.locator, "ffprobe")) return;
  auto program = locate_tool(ctx.locator, kMediaProbeChildName);
  if (!program) return;
  std::vector<std::string> args = media_input_options();
  // The same pixel cap that run_stream_report passes to ffprobe.
  args.insert(args.end(), {"-max_pixels", std::to_string(kMaxWorkPixels)});
  child_.emplace(ctx, std::move(program).value(), std::move(args));
}

// Takes the program as given, without a search, so child_ is set from the start.
MediaProbeChild::MediaProbeChild(const ToolContext& ctx, std::filesystem::path program) : ctx_(ctx) {
  std::vector<std::string> args = media_input_options();
  args.insert(args.end(), {"-max_pixels", std::to_string(kMaxWorkPixels)});
  child_.emplace(ctx, std::move(program), std::move(args));
}

Expected<json> MediaProbeChild::stream_report(std::string_view path, const CancelToken& cancel,
                                              ToolDeadline* deadline) {
  if (!child_) return run_stream_report(ctx_, path, cancel, deadline);
  // The path reaches the child as data in a request, so it is checked against the allowed roots
  // before it is sent.
  QM_TRY(check_allowed_path(*ctx_.roots, path));
  bool timed_out = false;
  const auto limit = deadline ? deadline->limit : kMediaProbeTimeout;
  // The request is a single JSON string. Its escaping turns a line break in a path into \n, which
  // keeps the request on one line.
  auto line = child_->ask(json(std::string(path)).dump(), cancel, limit, &timed_out);
  // Set after every request, so a true left by an earlier one is cleared.
  if (deadline) deadline->expired = timed_out;
  if (!line) return std::move(line).error();
  const std::string name(kMediaProbeChildName);
  try {
    // The answer is expected to be an object holding "report" or "error". Any other valid JSON
    // becomes an error that says "no report".
    json answer = json::parse(*line);
    if (answer.is_object())
      if (const auto it = answer.find("report"); it != answer.end() && it->is_object())
        return std::move(*it);
    const json* error = json_member(answer, "error");
    return core_error(ErrorCode::engine_failed,
                      name + ": " + (error && error->is_string() ? error->get<std::string>()
                                                                 : std::string("no report")));
  } catch (const json::exception& e) {
    return core_error(ErrorCode::engine_failed, name + " json: " + e.what());
  }
}

Expected<MediaProbe> probe_media_item(const ToolContext& ctx, std::string_view path,
                                      const CancelToken& cancel,
                                      std::chrono::milliseconds timeout, bool* timed_out,
                                      MediaProbeChild* child) {
  // Cleared at the start, so the caller's flag is right on every way out.
  if (timed_out) *timed_out = false;
  ToolDeadline deadline{timeout};
  // Once the deadline has expired, replaces whatever error came back with one that names the limit
  // in whole seconds and sets the caller's flag. Other errors pass through unchanged.
  auto failed = [&](CoreError e) -> CoreError {
    if (!deadline.expired) return e;
    if (timed_out) *timed_out = true;
    return core_error(ErrorCode::engine_failed, "ffprobe " + std::string(path) +
                                                    ": no answer within " +
                                                    std::to_string(timeout.count() / 1000) + " s");
  };
  auto report = child ? child->stream_report(path, cancel, &deadline)
                      : run_stream_report(ctx, path, cancel, &deadline);
  if (!report) return failed(std::move(report).error());
  MediaProbe p = media_probe_from_json(*report);
  // An audio file ends here: durations are settled only with a video stream, and the code below
  // needs its index.
  if (!p.video) return p;
  // The child lists the packets' span in its report; ffprobe takes a run of its own.
  if (child && child->uses_child()) {
    if (duration_in_doubt(p)) settle_durations(p, packet_span(*report, p.video->index));
  }
  else if (auto settled = settle_declared_duration(ctx, path, p, cancel, &deadline); !settled)
    return failed(std::move(settled).error());
  return p;
}

}  // namespace qm
