/*
 * Probes a route's finished output, compares it with what the route expected, and turns a pass
 * into the done outcome. verify_output stops at the first mismatch and returns the probe when it
 * finds none; finish_media_outcome never looks at the output itself, so it must come after a
 * successful check. The duration check takes its slack from the caller, who can get it from
 * frame_time_tolerance, which reads the source's packets when the frame rate is uneven. The text
 * helpers word the failures, and the rotation helpers tell when a turned picture has to be
 * re-encoded.
 */
#include "engine/video/verify_output.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "engine/video/ffmpeg_args.h"
#include "engine/video/vmaf_search.h"
#include "tools/media_input.h"
#include "tools/run_tool.h"

namespace qm::media {

Stop verify_failed(std::string message) {
  return Stop::fail(core_error(ErrorCode::verify_failed, std::move(message)));
}

std::string fixed3(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

std::string debug_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  for (const char ch : *text) {
    // Made unsigned because UTF-8 bytes from 0x80 up are negative where char is signed; they would
    // then pass the `< 0x20` test and be escaped instead of copied as they are.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out + "\")";
}

std::string stop_text(const Stop& stop) {
  switch (stop.kind) {
    case Stop::Kind::cancelled: return "cancelled";
    case Stop::Kind::failed:
      return std::string(error_code_name(stop.error.code)) + ": " + stop.error.message;
    case Stop::Kind::skipped: return "kept original: " + stop.message;
  }
  return "";
}

// Rebuilds a Stop from the outcome so that both overloads share one wording. A skip without a
// message yields "kept original: " with nothing after it.
std::string stop_text(const EngineOutcome& outcome) {
  if (const auto* f = std::get_if<EngineFailed>(&outcome))
    return stop_text(Stop{Stop::Kind::failed, f->error, {}, {}});
  if (const auto* s = std::get_if<EngineSkipped>(&outcome))
    return stop_text(Stop::skip(s->reason, s->message.value_or("")));
  if (std::holds_alternative<EngineCancelled>(outcome)) return stop_text(Stop::cancel());
  return "";
}

std::optional<std::string> orientation_mismatch(
    const MediaStream& out, std::pair<std::uint32_t, std::uint32_t> displayed) {
  const auto shown = displayed_size(out);
  if (shown == displayed) return std::nullopt;
  return "expected " + std::to_string(displayed.first) + "\u00D7" +
         std::to_string(displayed.second) + " as displayed, got " + std::to_string(shown.first) +
         "\u00D7" + std::to_string(shown.second);
}

bool container_holds_rotation(FileFormat target) {
  return target == FileFormat::mp4 || target == FileFormat::mov;
}

bool rotation_needs_encode(const MediaRoute& route) {
  return route.video.rotation % 360 != 0 &&
         !container_holds_rotation(route.job.plan.target_format);
}

bool steady_frame_rate(const MediaStream& v) {
  if (!v.avg_frame_rate || !v.r_frame_rate) return false;
  const double a = *v.avg_frame_rate, r = *v.r_frame_rate;
  if (!(std::isfinite(a) && std::isfinite(r) && a > 0 && r > 0)) return false;
  // The difference is measured against the base rate: 29.97 against 30 differs by 0.03, within the
  // allowed 0.3, and is steady; 24 against 30 differs by 6 and is not.
  return std::abs(a - r) <= 0.01 * r;
}

std::optional<double> largest_frame_gap(std::vector<double> times) {
  if (times.size() < 2) return std::nullopt;
  // Packets are listed in decoding order, so B-frames put later times first. For 0, 0.12, 0.04,
  // 0.08 the sorted steps are all 0.04; unsorted, the first step would read 0.12.
  std::sort(times.begin(), times.end());
  double gap = 0;
  for (std::size_t i = 1; i < times.size(); ++i) gap = std::max(gap, times[i] - times[i - 1]);
  return gap;
}

namespace {

// The presentation times of one stream's packets, "N/A" ones passed over; none when the
// listing fails.
std::optional<std::vector<double>> packet_pts(const JobContext& job, const std::string& path,
                                              std::uint64_t index) {
  std::vector<std::string> args = media_input_options();
  extend_strings(args, {"-v", "error", "-select_streams", std::to_string(index), "-show_entries",
                        "packet=pts_time", "-of", "csv=p=0"});
  args.push_back(path);
  std::vector<double> times;
  // Each line is parsed from its start, so text after the number does not matter, and a line
  // without a finite number adds nothing. A failed run discards the times already gathered.
  auto ran = run_tool(job.tools, "ffprobe", args, {path}, job.cancel, [&](std::string_view line) {
    double t = 0;
    const auto r = std::from_chars(line.data(), line.data() + line.size(), t);
    if (r.ec == std::errc() && std::isfinite(t)) times.push_back(t);
  });
  if (!ran.ok()) return std::nullopt;
  return times;
}

}  // namespace

double frame_time_tolerance(const MediaRoute& route, std::optional<double> capped_fps,
                            bool uneven) {
  const MediaStream& v = route.video;
  // Rates under 1 count as 1, which keeps the frame length at one second or less and the divisor
  // away from zero.
  const double frame = 1.0 / std::max(capped_fps.value_or(stream_rate(v)), 1.0);
  // A steady clip returns here and is spared the ffprobe pass over its packets.
  if (!uneven && steady_frame_rate(v)) return frame;
  const auto times = packet_pts(route.job, route.input.string(), v.index);
  const auto gap = times ? largest_frame_gap(*times) : std::nullopt;
  if (!gap) return frame;
  // A largest gap of 0.5 s allows 1 s. A gap shorter than half a frame cannot pull the allowance
  // below one frame.
  return std::max(2.0 * *gap, frame);
}

StopOr<MediaProbe> verify_output(const JobContext& job, const VerifyExpectations& x) {
  auto probed = probe_media(job.tools, job.tmp.string(), job.cancel);
  if (!probed.ok()) {
    const CoreError& e = probed.error();
    if (e.code == ErrorCode::cancelled) return Stop::cancel();
    return verify_failed("the output does not decode: " + std::string(error_code_name(e.code)) + ": " + e.message);
  }
  MediaProbe p = std::move(probed).value();
  // The dereference on the next line relies on this test.
  if (!p.video) return verify_failed("the output has no video stream");
  const MediaStream& v = *p.video;
  if (v.codec_name != x.codec)
    return verify_failed("expected " + x.codec + " video, got " + v.codec_name);
  if (x.require_hvc1 && v.codec_tag != "hvc1")
    return verify_failed("HEVC is tagged " + debug_text(v.codec_tag) + ", not hvc1");
  if (p.audio.size() != x.audio_tracks || p.subtitles.size() != x.subtitle_tracks)
    return verify_failed("expected " + std::to_string(x.audio_tracks) + " audio and " +
                         std::to_string(x.subtitle_tracks) + " subtitle tracks, got " +
                         std::to_string(p.audio.size()) + " and " +
                         std::to_string(p.subtitles.size()));
  // The rotation has to be zero as well, because a 1920×1080 stream marked with a quarter turn has
  // the expected coded numbers yet plays as 1080×1920.
  if (x.size) {
    if (v.rotation != 0)
      return verify_failed("the output still carries a " + std::to_string(v.rotation) +
                           "\u00B0 rotation");
    if (v.width != x.size->first || v.height != x.size->second)
      return verify_failed("expected " + std::to_string(x.size->first) + "\u00D7" +
                           std::to_string(x.size->second) + ", got " + std::to_string(v.width) +
                           "\u00D7" + std::to_string(v.height));
  }
  if (x.displayed)
    if (auto mismatch = orientation_mismatch(v, *x.displayed)) return verify_failed(*mismatch);
  if (x.hdr_min_bits && v.bit_depth < *x.hdr_min_bits)
    return verify_failed("HDR source written at " + std::to_string(v.bit_depth) + " bits");
  // The video stream's own duration is preferred, since the container's can include a longer audio
  // track; falling back to the container's adds 0.05 s of slack.
  const bool own = v.duration && *v.duration > 0;
  const double actual = own ? *v.duration : p.duration;
  // For 100 s with a frame tolerance of 0.04 and no added tolerance, 0.1 % of the duration wins:
  // 0.1 + 0.002 = 0.102 s, or 0.152 s with the container's duration.
  double tolerance =
      x.duration_tolerance + std::max(x.frame_tolerance, x.duration * 0.001) + 0.002;
  if (!own) tolerance += 0.05;
  if (std::abs(actual - x.duration) > tolerance)
    return verify_failed("duration " + fixed3(actual) + " s, expected " + fixed3(x.duration) +
                         " s (\u00B1 " + fixed3(tolerance) + ")");
  return p;
}

// Works the answer out again from the source and the recipe, without looking at what was encoded.
// A quarter turn swaps the sides first, so the filter planner gets the picture as displayed.
bool geometry_changed(const MediaRoute& route) {
  const MediaStream& v = route.video;
  const bool swap = v.rotation % 180 == 90;
  const VideoRecipe& r = route.job.recipe.video;
  const OutputFilters o = build_output_filters(v, swap ? v.height : v.width,
                                               swap ? v.width : v.height, r.max_height, r.max_fps);
  if (o.fps_capped || rotation_needs_encode(route)) return true;
  // The match is at the very start of the filter text, so a `zscale=` filter is not taken for a
  // resize.
  for (const std::string& f : o.filters)
    if (f.rfind("scale=", 0) == 0) return true;
  return r.audio == VideoAudioChoice::remove && !route.probe.audio.empty();
}

EngineOutcome finish_media_outcome(const MediaRoute& route, std::optional<double> vmaf,
                                   std::vector<Note> notes) {
  const JobContext& job = route.job;
  EngineDone done;
  done.output = job.tmp;
  done.ext = job.plan.target_ext;
  done.notes = std::move(notes);
  if (subtitles_dropped(route.probe.subtitles, job.plan.target_format) > 0)
    done.notes.push_back(Note::subtitlesDropped);
  // A score of 95.4567 becomes 9545.67, rounds to 9546 and is stored as 95.46.
  if (vmaf) done.score = Score{ScoreMetric::vmaf, std::round(*vmaf * 100.0) / 100.0};
  done.changed = geometry_changed(route);
  done.format = job.plan.target_format;
  return done;
}

}  // namespace qm::media
