/*
 * Encodes a video so that the whole file fits a byte target. The target becomes a bit budget over
 * the duration, audio is taken off, and the remaining video rate decides the picture size. Each
 * attempt is encoded into the scratch folder and measured, and its real size sets the next rate;
 * the largest attempt that fits is kept. That one is copied to the job's temporary file, which
 * verification and VMAF scoring then read. When no attempt fits, the error estimates what the clip
 * would need at 360p.
 */
#include "engine/video/target_size.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/video/ffmpeg_args.h"
#include "engine/video/ffmpeg_progress.h"
#include "engine/video/run_ffmpeg.h"
#include "engine/video/verify_output.h"
#include "engine/video/vmaf_quality.h"
#include "engine/video/vmaf_search.h"
#include "fs/guarded_calls.h"
#include "platform/unique_fd.h"
#include "tools/media_input.h"

namespace qm::media {
namespace {

constexpr std::uint32_t kLadder[] = {2160, 1440, 1080, 720, 540, 480, 360};
// An attempt that fits and comes within this share of the target is kept without another.
constexpr double kCloseToTarget = 0.92;
// The next attempt aims this far under the rate its predecessor's size asks for.
constexpr double kRateMargin = 0.97;
// The audio rate (b/s) the out-of-reach estimate counts for a clip with audio.
constexpr double kEstimateAudioBps = 64000.0;

std::uint32_t even_at_least_2(double v) {
  const long long r = std::llround(v);
  if (r <= 2) return 2;
  return static_cast<std::uint32_t>(std::min<long long>(r, 0xFFFFFFFF) & ~1LL);
}

// These encoders get an analysis pass first, so the bit rate lands closer to the request; the
// others run once.
bool two_pass(VideoEncoder e) {
  return e == VideoEncoder::libx264 || e == VideoEncoder::libx265 ||
         e == VideoEncoder::libvpx_vp9;
}

// Copies `from` into `to`.
Status copy_file_guarded(const AllowedRoots& roots, const fs::path& from, const fs::path& to) {
  // The source is opened first, so a missing source does not leave an empty destination behind.
  QM_ASSIGN_OR_RETURN(UniqueFd in, guarded_open(roots, from.string()));
  QM_ASSIGN_OR_RETURN(UniqueFd out, guarded_create_file(roots, to.string()));
  if (const int err = copy_to_end(in.get(), out.get()))
    return core_error(ErrorCode::io,
                      "copying " + from.string() + " to " + to.string() + ": " + std::strerror(err));
  return {};
}

struct Attempt {
  int number = 0;
  fs::path file;
  std::uint64_t size = 0;
  std::uint32_t kbps = 0;
  OutputFilters filters;
};

}  // namespace

// Units are decimal, so 25,000,000 bytes read "25.0 MB". The unit is chosen before rounding:
// 999,999 bytes read "1000 KB".
std::string size_text(std::uint64_t bytes) {
  char buf[64];
  const double b = static_cast<double>(bytes);
  if (bytes < 1000000) std::snprintf(buf, sizeof buf, "%.0f KB", b / 1000.0);
  else if (bytes < 1000000000) std::snprintf(buf, sizeof buf, "%.1f MB", b / 1e6);
  else std::snprintf(buf, sizeof buf, "%.2f GB", b / 1e9);
  return buf;
}

// Takes the whole budget in kb/s, audio included. The limits belong to the upper tier: exactly 600
// gives 96 and exactly 1500 gives 128.
std::uint32_t audio_tier_kbps(double kbps) {
  if (kbps < 600) return 64;
  if (kbps < 1500) return 96;
  return 128;
}

// The lowest bits per pixel at which a picture size is still accepted; codecs that compress better
// get a lower floor, and an unlisted name gets 0.04.
double min_bits_per_pixel(std::string_view c) {
  if (c == "h264") return 0.045;
  if (c == "hevc") return 0.03;
  if (c == "av1") return 0.025;
  if (c == "vp9") return 0.03;
  return 0.04;
}

std::optional<std::uint32_t> pick_short_side(double video_bps, double rate, std::uint32_t width,
                                             std::uint32_t height, double min_bpp) {
  const std::uint32_t shorter = std::max<std::uint32_t>(std::min(width, height), 2);
  const std::uint32_t longer = std::max<std::uint32_t>(std::max(width, height), 2);
  std::vector<std::uint32_t> sides = {shorter};
  for (const std::uint32_t s : kLadder)
    if (s < shorter) sides.push_back(s);
  for (const std::uint32_t s : sides) {
    // The test uses even sides, as encoded, but the step itself is returned unrounded.
    const std::uint32_t h = std::max<std::uint32_t>(s & ~1u, 2);
    const std::uint32_t w = even_at_least_2(static_cast<double>(longer) * s / shorter);
    if (video_bps / (rate * w * h) >= min_bpp) return s;
  }
  return std::nullopt;
}

// Judges attempt `k` and sets the rate for the next one. With a 10 MB target at 2 Mb/s, an 8 MB
// result fits but is under 92%, so the next rate is 2 × 10/8 × 0.97 = 2.425 Mb/s; a 12.5 MB result
// gives 2 × 10/12.5 × 0.97 = 1.552 Mb/s.
AttemptStep attempt_step(int k, std::uint64_t size, std::uint64_t target, double v,
                         std::optional<double> s, std::optional<std::uint64_t> best_size) {
  AttemptStep step;
  if (size <= target) {
    // Among attempts that fit, the larger wins, so a retry that comes out smaller does not replace
    // a better one.
    step.best = !best_size || size > *best_size;
    // A fitting attempt already at the source's rate `s` is final, as next_rate is capped at `s`
    // and could not rise. The 1 b/s slack absorbs rounding.
    step.again = k < kTargetSizeAttempts &&
                 static_cast<double>(size) < kCloseToTarget * static_cast<double>(target) &&
                 !(s && v >= *s - 1);
  } else {
    step.again = k < kTargetSizeAttempts;
  }
  if (step.again) {
    // The size is taken as at least 1, which avoids dividing by zero for an empty output.
    step.next_rate = v * static_cast<double>(target) /
                     static_cast<double>(std::max<std::uint64_t>(size, 1)) * kRateMargin;
    if (s) step.next_rate = std::min(step.next_rate, *s);
  }
  return step;
}

CoreError target_unreachable_error(VideoEncoder enc, std::uint32_t width, std::uint32_t height,
                                   double rate, double d, bool audio_empty,
                                   std::uint64_t target_bytes, bool attempted,
                                   std::uint64_t smallest) {
  const double bpp = min_bits_per_pixel(encoder_codec_name(enc));
  const std::uint32_t shorter = std::max<std::uint32_t>(std::min(width, height), 2);
  const std::uint32_t longer = std::max<std::uint32_t>(std::max(width, height), 2);
  // The estimate uses a 360 short side, or the clip's own when that is smaller, so no upscaling is
  // assumed. 1920×1080 becomes 640×360.
  const std::uint32_t s360 = std::min<std::uint32_t>(shorter, 360);
  const std::uint32_t long360 = even_at_least_2(static_cast<double>(longer) * s360 / shorter);
  const std::uint32_t h360 = s360 & ~1u;
  const double audio = audio_empty ? 0.0 : kEstimateAudioBps;
  // This inverts the budget calculation: video and audio bits over the duration, in bytes, divided
  // by the stream share. For 60 s of H.264 at 30 fps with audio, (64,000 + 311,040) × 60 / 8 =
  // 2,812,800 bytes before that division.
  const double needed =
      std::ceil(d * (audio + std::max(rate, 1.0) * bpp * h360 * long360) / 8.0 / kStreamShare);
  // The test also turns a NaN into 0; casting NaN or a negative value to an unsigned integer is
  // undefined.
  std::string message = size_text(target_bytes) + " is out of reach: at 360p this clip needs at least " +
                        size_text(needed > 0 ? static_cast<std::uint64_t>(needed) : 0);
  if (attempted) message += "; the smallest attempt was " + size_text(smallest);
  return core_error(ErrorCode::target_unreachable, std::move(message));
}

namespace {

// A copied audio track whose rate the probe does not give is counted at this rate (b/s).
constexpr double kUnknownCopiedAudioBps = 160000.0;
// The attempts share the job's progress from kEncodeFrom over kEncodeSpan; the score follows
// from kScoreFrom over kScoreSpan.
constexpr double kEncodeFrom = 0.05, kEncodeSpan = 0.85;
// Encoding ends at 0.05 + 0.85 = 0.9, where scoring starts, so the bar does not step back; scoring
// ends at 0.96.
constexpr double kScoreFrom = 0.9, kScoreSpan = 0.06;
// A clip up to this long is scored whole; a longer one on two windows of kScoreWindow seconds
// around its quarter and three-quarter points.
constexpr double kTargetWholeSeconds = 12, kScoreWindow = 6;

// The audio tracks' rate in b/s, each track's rounded down to whole bytes a second.
double audio_bps(const MediaProbe& probe, const std::vector<AudioTrackPlan>& tracks) {
  // Encoded tracks count at their planned kbps. A copied track counts at the probe's rate, or the
  // fixed guess when the probe has none. A copied track of 128,005 b/s counts as 16,000 bytes, so
  // 128,000 b/s.
  double bytes = 0;
  for (const AudioTrackPlan& t : tracks) {
    double r = t.kbps * 1000.0;
    if (t.mode == AudioTrackPlan::Mode::copy) {
      r = kUnknownCopiedAudioBps;
      for (const AudioStream& a : probe.audio)
        if (a.index == t.stream_index && a.bit_rate) r = static_cast<double>(*a.bit_rate);
    }
    bytes += std::trunc(r / 8.0);
  }
  return bytes * 8.0;
}

// What every attempt shares.
struct AttemptSetup {
  // The route is held by reference and must outlive the setup. The pass log path is shared by all
  // attempts, each first pass preparing the statistics its own second pass reads.
  const MediaRoute& route;
  VideoEncoder enc;
  FileFormat out;
  std::string muxer;
  Args subtitles;
  std::vector<AudioTrackPlan> tracks;
  fs::path passlog;
  StageReport report;
  double duration;
};

// Arguments both passes share: the input, its video stream and the output's filters.
Args video_input_args(const AttemptSetup& c, const Attempt& at) {
  Args a;
  push_common_args(a);
  push_media_input(a, c.route.input.string());
  push_flag_value(a, "-map", "0:" + std::to_string(c.route.video.index));
  if (!at.filters.filters.empty()) push_flag_value(a, "-vf", join_filters(at.filters.filters));
  return a;
}

// Encodes attempt `k` at `kbps` with the short side `side` (both passes for the encoders that
// take two) into the scratch folder, and reads its size.
StopOr<Attempt> encode_attempt(const AttemptSetup& c, int k, std::uint32_t side, double video_bps) {
  const MediaRoute& route = c.route;
  const JobContext& job = route.job;
  const MediaStream& v = route.video;
  const auto [dw, dh] = displayed_size(v);
  // Each attempt owns an equal slice of the encoding span, with `k` counted from 1. With three
  // attempts, the second runs from about 0.333 to 0.617. Ending early leaves later slices unused.
  const double slot_a = kEncodeFrom + (k - 1) * kEncodeSpan / kTargetSizeAttempts;
  const double slot_b = kEncodeFrom + k * kEncodeSpan / kTargetSizeAttempts;
  Attempt at;
  at.number = k;
  at.filters =
      build_output_filters(v, dw, dh, side, job.recipe.video.max_fps, takes_odd_sides(c.enc));
  // Rounding down keeps the request within the budget. The floor of 16 kb/s can exceed a tiny
  // budget, in which case the measured size decides; the upper limit keeps the cast within 32
  // bits.
  const double kbps = std::floor(video_bps / 1000.0);
  at.kbps = kbps <= 16 ? 16 : static_cast<std::uint32_t>(std::min(kbps, 4.0e9));
  // The number in the name keeps a later attempt from overwriting an earlier one that may still be
  // the best.
  at.file = route.scratch.path() / ("attempt" + std::to_string(k) + "." + job.plan.target_ext);
  const bool passes = two_pass(c.enc);
  // Two passes split the slice in half; a single pass starts at its beginning and takes all of it.
  const double mid = passes ? (slot_a + slot_b) / 2 : slot_a;
  if (passes) {
    Args a = video_input_args(c, at);
    append(a, build_encoder_args(c.enc, BitRate{at.kbps, BitRate::Pass{1, c.passlog}}, v, c.out));
    // Pass 1 sees the frames pass 2 sees: the same timing and the same B-frame rule.
    if (!route.animated_source) extend_strings(a, {"-fps_mode", "passthrough"});
    append(a, animated_source_args(route, c.enc));
    // Pass 1 exists for its statistics: audio, subtitles and data are left out and the encoded
    // frames go to the null muxer.
    extend_strings(a, {"-an", "-sn", "-dn", "-f", "null", "-"});
    auto ran = run_ffmpeg(job.tools, job.cancel, a, {route.input.string(), c.passlog.string()},
                          progress_span(c.report, Phase::encode, slot_a, mid), c.duration);
    if (!ran.ok()) return std::move(ran).error();
  }
  Args a = video_input_args(c, at);
  BitRate rate{at.kbps, std::nullopt};
  // Pass 2 must use the same rate and log path as pass 1, or it would not find matching
  // statistics.
  if (passes) rate.pass = BitRate::Pass{2, c.passlog};
  append(a, build_encoder_args(c.enc, rate, v, c.out));
  append(a, keyframe_args(c.enc));
  append(a, animated_source_args(route, c.enc));
  append(a, audio_map_args(c.tracks, 0));
  append(a, c.subtitles);
  append(a, output_tail_args(c.out, 0, c.muxer));
  push_arg(a, at.file.string());
  auto ran = run_ffmpeg(job.tools, job.cancel, a,
                        {route.input.string(), at.file.string(), c.passlog.string()},
                        progress_span(c.report, Phase::encode, mid, slot_b), c.duration);
  if (!ran.ok()) return std::move(ran).error();
  // The size is read after ffmpeg has exited, so it includes audio, subtitles and container
  // overhead, which is what the target limits.
  auto meta = guarded_metadata(job.roots, at.file.string());
  if (!meta.ok()) return Stop::fail(std::move(meta).error());
  at.size = meta->size;
  return at;
}

// What the kept attempt must show when read back.
VerifyExpectations expectations(const AttemptSetup& c, const Attempt& best, bool hdr,
                                std::uint64_t subtitle_count) {
  VerifyExpectations x;
  x.codec = std::string(encoder_codec_name(c.enc));
  x.require_hvc1 = x.codec == "hevc" && (c.out == FileFormat::mp4 || c.out == FileFormat::mov ||
                                         c.out == FileFormat::m4a);
  if (hdr) x.hdr_min_bits = 10;
  x.duration = c.duration;
  // A capped frame rate changes the frame spacing, so the tolerance is taken from the output's
  // rate in that case.
  x.frame_tolerance = frame_time_tolerance(
      c.route, best.filters.fps_capped ? std::optional(best.filters.fps) : std::nullopt);
  x.audio_tracks = c.tracks.size();
  x.subtitle_tracks = subtitle_count;
  // The scaled size from the filters is expected here, since the ladder may have shrunk the
  // picture.
  x.size = std::pair{best.filters.width, best.filters.height};
  return x;
}

// The output's VMAF against the input at the input's displayed size: the whole of a short clip,
// the mean of two windows of a longer one.
StopOr<double> score_output(const AttemptSetup& c, const Attempt& best, double rate) {
  const MediaRoute& route = c.route;
  const JobContext& job = route.job;
  const MediaStream& v = route.video;
  const double d = c.duration;
  const auto [iw, ih] = displayed_size(v);
  std::vector<std::optional<VmafWindow>> windows;
  // Twelve seconds is the length at which the two windows would meet: 0 to 6 and 6 to 12. Anything
  // longer therefore gives windows that start after 0 and do not overlap; a 40 s clip is scored
  // over 7 to 13 s and 27 to 33 s.
  if (d <= kTargetWholeSeconds) windows.push_back(std::nullopt);
  else
    windows = {VmafWindow{d * 0.25 - kScoreWindow / 2, kScoreWindow},
               VmafWindow{d * 0.75 - kScoreWindow / 2, kScoreWindow}};
  double sum = 0;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    VmafOptions o = output_vmaf_options(v, c.enc, best.filters, v.index, iw, ih, rate, 10.0);
    o.window = windows[i];
    const double a = kScoreFrom + kScoreSpan * i / windows.size();
    const double b = kScoreFrom + kScoreSpan * (i + 1) / windows.size();
    // The job's temporary file is measured, not the scratch attempt, so the copy must already be
    // in place. Each window writes its own JSON log.
    auto m = measure_vmaf(job.tools, job.cancel, job.tmp, route.input, o,
                          route.scratch.path() / ("vmaf-size-" + std::to_string(i) + ".json"),
                          progress_span(c.report, Phase::verify, a, b),
                          windows[i] ? windows[i]->length : d);
    if (!m.ok()) return std::move(m).error();
    sum += m->mean;
  }
  return sum / windows.size();
}

}  // namespace

EngineOutcome encode_to_target_size(const MediaRoute& route, std::uint64_t target) {
  const JobContext& job = route.job;
  const Plan& plan = job.plan;
  const Recipe& recipe = job.recipe;
  const MediaStream& v = route.video;
  const MediaProbe& probe = route.probe;

  // Being small enough is a reason to skip only for a plain compress; a conversion or a changed
  // geometry still has to run.
  if (job.item.size <= target && plan.action == PlanAction::compress && !geometry_changed(route))
    return EngineSkipped{"alreadyMinimal", "already within " + size_text(target)};

  const bool hdr = is_hdr_video(v);
  auto picked = pick_video_encoder(plan.target_codec.value_or("h264"), recipe.video.hardware, hdr,
                                   route.caps->encoders);
  if (!picked.ok()) return EngineFailed{std::move(picked).error()};
  const VideoEncoder enc = *picked;

  // The budget: the target's stream share over the duration, the audio's rate taken off.
  const double d = v.duration && *v.duration > 0 ? *v.duration : probe.duration;
  // The longer of the video and container durations spreads the bits, so audio that outlasts the
  // picture is paid for. The 0.001 floor prevents division by zero.
  const double budget_d = std::max({d, probe.duration, 0.001});
  const double budget = static_cast<double>(target) * 8.0 * kStreamShare / budget_d;
  // The tier comes from the budget before audio is taken off, because the audio plan is needed to
  // work out the video's share.
  const std::uint32_t tier = audio_tier_kbps(budget / 1000.0);
  std::vector<AudioTrackPlan> tracks = plan_audio_tracks(probe, plan, recipe, *route.caps, tier);
  const std::optional<double> source = source_video_rate(probe);
  double rate_v = budget - audio_bps(probe, tracks);
  // Spending more than the source's own video rate would add bytes without adding detail.
  if (source) rate_v = std::min(rate_v, *source);

  const auto [dw, dh] = displayed_size(v);
  double r = stream_rate(v);
  if (recipe.video.max_fps) r = std::min(r, *recipe.video.max_fps);
  // At least 1 fps, as this rate is a divisor in pick_short_side.
  r = std::max(r, 1.0);
  auto unreachable = [&, dw = dw, dh = dh](bool attempted,
                                           std::uint64_t smallest) -> EngineOutcome {
    return EngineFailed{target_unreachable_error(enc, dw, dh, r, d, tracks.empty(), target,
                                                 attempted, smallest)};
  };
  // Written as a negation so that a NaN rate also ends here, along with audio that uses up the
  // whole budget.
  if (!(rate_v > 0)) return unreachable(false, 0);

  auto muxer = container_name(plan);
  if (!muxer.ok()) return EngineFailed{std::move(muxer).error()};
  auto [subs, sub_count] = subtitle_map_args(probe.subtitles, plan.target_format, 0);
  const AttemptSetup setup{route,          enc,    plan.target_format,
                           *muxer,         subs,   tracks,
                           route.scratch.path() / "pass", job_report(job.progress), d};
  const double min_bpp = min_bits_per_pixel(encoder_codec_name(enc));

  // Up to three attempts, each rate corrected from the last one's real size.
  std::optional<Attempt> best;
  std::optional<std::uint64_t> smallest;
  for (int k = 1; k <= kTargetSizeAttempts; ++k) {
    // The side is picked anew for each attempt, so a lowered rate can step down the ladder and a
    // raised one can step back up.
    auto side = pick_short_side(rate_v, r, dw, dh, min_bpp);
    if (!side) break;
    std::uint32_t s = *side;
    // The recipe's limit applies to the short side and can only lower it, which leaves more bits
    // for each pixel than the floor asks.
    if (recipe.video.max_height) s = std::min(s, *recipe.video.max_height);
    auto at = encode_attempt(setup, k, s, rate_v);
    if (!at.ok()) return outcome_of(std::move(at).error());
    // Tracked whether or not the attempt fits; it serves only the out-of-reach message.
    smallest = smallest ? std::min(*smallest, at->size) : at->size;
    const AttemptStep step = attempt_step(
        k, at->size, target, rate_v, source,
        best ? std::optional<std::uint64_t>(best->size) : std::nullopt);
    if (step.best) best = *at;
    if (!step.again) break;
    rate_v = step.next_rate;
  }
  // Running out of attempts or ladder steps is a failure only when nothing fitted; otherwise the
  // best earlier attempt is used.
  if (!best) return unreachable(smallest.has_value(), smallest.value_or(0));

  if (auto copied = copy_file_guarded(job.roots, best->file, job.tmp); !copied.ok())
    return outcome_of(Stop::fail(std::move(copied).error()));
  // Checked after the copy, which does not take the cancel token.
  if (job.cancel.is_cancelled()) return EngineCancelled{};

  job.progress.report(Phase::verify, 0.9);
  // Verification comes before scoring, so a bad output fails without the cost of a VMAF run.
  auto verified = verify_output(job, expectations(setup, *best, hdr, sub_count));
  if (!verified.ok()) return outcome_of(std::move(verified).error());
  auto score = score_output(setup, *best, r);
  if (!score.ok()) return outcome_of(std::move(score).error());
  return finish_media_outcome(route, *score, {});
}

}  // namespace qm::media
