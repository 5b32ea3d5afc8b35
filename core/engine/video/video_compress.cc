/*
 * Takes one video or animated GIF job from analysis to its outcome. video_compress probes and
 * checks the source, sets up the scratch directory and bundles the results into a MediaRoute;
 * route_media then refuses or skips the job, or sends it to GIF output, a remux, a byte-target
 * encode or a VMAF-guided encode. An animated source is first turned into an intermediate file,
 * and from then on the route's probe, stream, input path and recipe belong to that file instead of
 * the GIF. A failed step returns at once as an outcome.
 */
#include "engine/video/video_compress.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "engine/video/animation_source.h"
#include "engine/video/ffmpeg_args.h"
#include "engine/video/ffmpeg_progress.h"
#include "engine/video/remux.h"
#include "engine/video/run_ffmpeg.h"
#include "engine/video/target_size.h"
#include "engine/video/verify_output.h"
#include "engine/video/vmaf_quality.h"
#include "engine/video/vmaf_search.h"
#include "fs/guarded_calls.h"
#include "tools/media_input.h"

namespace qm::media {
namespace {

// The tone-map operator works on linear light in floating point, hence the conversion to linear
// and gbrpf32le before it and the return to the BT.709 curve, TV range and 8-bit 4:2:0 after it.
// The order of the steps matters.
constexpr const char* kToneMap =
    "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0,"
    "zscale=t=bt709:m=bt709:r=tv,format=yuv420p";

// Rounds first and then clears the lowest bit, so 853.33 gives 853 and then 852. Whatever rounds
// to 2 or less, negatives included, becomes 2, and the upper cap keeps the cast within 32 bits.
std::uint32_t even_side(double v) {
  const long long r = std::llround(v);
  if (r <= 2) return 2;
  return static_cast<std::uint32_t>(std::min<long long>(r, 0xFFFFFFFF) & ~1LL);
}

// Encodes in two passes: the first draws a single palette from the whole clip, the second maps the
// frames onto it. Both use the same filter text, so the palette is built from the pixels it will
// be applied to. Their progress spans meet at 0.4, and the second ends where verifying begins.
EngineOutcome gif_route(const MediaRoute& route) {
  const JobContext& job = route.job;
  const MediaStream& v = route.video;
  const GifOutputPlan g = gif_output_plan(v, job.recipe.video, *route.caps);
  const double d = v.duration && *v.duration > 0 ? *v.duration : route.probe.duration;
  const fs::path palette = route.scratch.path() / "palette.png";
  const StageReport report = job_report(job.progress);
  {
    Args a;
    push_common_args(a);
    push_media_input(a, route.input.string());
    push_flag_value(a, "-map", "0:" + std::to_string(v.index));
    // stats_mode=diff counts the pixels that change between frames, which favours moving parts
    // over a still background.
    push_flag_value(a, "-vf", g.filters + ",palettegen=stats_mode=diff");
    // `-update 1` lets the image writer take a plain file name without a frame-number pattern.
    extend_strings(a, {"-frames:v", "1", "-update", "1", "-f", "image2"});
    push_arg(a, palette.string());
    auto ran = run_ffmpeg(job.tools, job.cancel, a, {route.input.string(), palette.string()},
                          progress_span(report, Phase::encode, 0.05, 0.4), d);
    if (!ran.ok()) return outcome_of(std::move(ran).error());
  }
  {
    Args a;
    push_common_args(a);
    push_media_input(a, route.input.string());
    push_media_input(a, palette.string());
    // Input 0 is the clip and input 1 the palette, so the order of the two push_media_input calls
    // matters. diff_mode=rectangle confines the dithering to the area that changed, which keeps
    // its noise from flickering in still parts.
    push_flag_value(a, "-lavfi",
                    "[0:" + std::to_string(v.index) + "]" + g.filters +
                        "[x];[x][1:v]paletteuse=dither=sierra2_4a:diff_mode=rectangle");
    extend_strings(a, {"-an", "-sn", "-dn", "-loop", "0", "-f", "gif"});
    push_arg(a, job.tmp.string());
    auto ran = run_ffmpeg(job.tools, job.cancel, a,
                          {route.input.string(), palette.string(), job.tmp.string()},
                          progress_span(report, Phase::encode, 0.4, 0.93), d);
    if (!ran.ok()) return outcome_of(std::move(ran).error());
  }
  job.progress.report(Phase::verify, 0.93);
  VerifyExpectations x;
  x.codec = "gif";
  x.duration = d;
  // GIF stores frame delays in hundredths of a second, so 15 fps cannot be held exactly and the
  // error can grow with the length. A 10 s clip gets 0.15 s here, to which verify_output adds two
  // frames at 15 fps, about 0.133 s, and its fixed 0.002 s.
  x.duration_tolerance = 0.05 + 0.01 * d;
  x.frame_tolerance = 2.0 / std::max(g.rate, 1.0);
  x.size = std::pair{g.width, g.height};
  auto verified = verify_output(job, x);
  if (!verified.ok()) return outcome_of(std::move(verified).error());
  return finish_media_outcome(route, std::nullopt, {});
}

}  // namespace

// Resets the video choices and leaves the quality settings alone. No height or rate cap survives;
// the size limit for an animation is `image.max_edge`, which video_compress passes to
// build_animation_filter from the job's own recipe.
Recipe gif_source_recipe(const Recipe& recipe) {
  Recipe r = recipe;
  r.video.format = VideoFormatChoice::mp4;
  r.video.codec = VideoCodecChoice::h264;
  r.video.hardware = false;
  r.video.audio = VideoAudioChoice::automatic;
  r.video.max_height.reset();
  r.video.max_fps.reset();
  return r;
}

GifOutputPlan gif_output_plan(const MediaStream& v, const VideoRecipe& recipe,
                              const FfmpegCaps& caps) {
  GifOutputPlan g;
  std::vector<std::string> filters;
  // Goes first so that the scaling works on SDR pixels, and is left out when the ffmpeg build
  // lacks either filter, since naming a missing one would make the command fail.
  if (is_hdr_video(v) && caps.filters.count("zscale") && caps.filters.count("tonemap"))
    filters.emplace_back(kToneMap);
  const std::optional<double> src = v.avg_frame_rate ? v.avg_frame_rate : v.r_frame_rate;
  // A missing, infinite or non-positive rate counts as 15. A 29.97 fps source is held to 15, a 12
  // fps one stays at 12, and a recipe limit of 10 lowers either to 10.
  double rate = src && std::isfinite(*src) && *src > 0 ? std::min(*src, 15.0) : 15.0;
  if (recipe.max_fps) rate = std::min(rate, *recipe.max_fps);
  // The rounded value goes into both the filter and the plan, so gif_route's tolerance rests on
  // the rate ffmpeg was given.
  g.rate = round_to(rate, 3);
  filters.push_back("fps=" + quality_text(g.rate));
  const auto [dw, dh] = displayed_size(v);
  double factor = 1;
  // A recipe limit applies to the shorter side and replaces the default width limit of 640 even
  // when it shrinks nothing. 1920×1080 with a limit of 480 gives 853.33×480, stored as 852×480;
  // without a limit it becomes 640×360. Neither branch enlarges.
  if (recipe.max_height) {
    const std::uint32_t smaller = std::min(v.width, v.height);
    if (smaller > *recipe.max_height) factor = static_cast<double>(*recipe.max_height) / smaller;
  } else if (dw >= 641) {
    factor = 640.0 / dw;
  }
  g.width = even_side(factor * dw);
  g.height = even_side(factor * dh);
  filters.push_back("scale=" + std::to_string(g.width) + ":" + std::to_string(g.height) +
                    ":flags=lanczos");
  for (const std::string& f : filters) {
    if (!g.filters.empty()) g.filters += ',';
    g.filters += f;
  }
  return g;
}

EngineOutcome route_media(const MediaRoute& route) {
  const JobContext& job = route.job;
  const Quality& quality = job.recipe.quality;
  const MediaStream& v = route.video;
  const bool gif_out = job.plan.target_codec == "gif";
  const bool reencodes = quality.mode != QualityMode::lossless;
  // A compatibility id of zero means the base layer cannot be shown as ordinary HDR or SDR, so
  // encoding from it would give wrong colours. A lossless job passes unless GIF is the target, as
  // a remux copies the stream without decoding it.
  if (v.dolby_vision && v.dolby_vision->bl_signal_compatibility_id == 0 && (reencodes || gif_out))
    return EngineFailed{core_error(ErrorCode::unsupported,
                                   "Dolby Vision profile " +
                                       std::to_string(v.dolby_vision->profile) +
                                       " has no HDR10 / HLG base layer to re-encode")};
  if (gif_out) return gif_route(route);
  if (quality.mode == QualityMode::lossless) {
    const bool converts =
        job.plan.action == PlanAction::convert && job.plan.target_format != job.item.format;
    const bool drops_audio =
        job.recipe.video.audio == VideoAudioChoice::remove && !route.probe.audio.empty();
    // A rotated source whose target container would lose the rotation fails this test and, having
    // something to change, the next one too, so it goes on to the encoders below.
    if ((converts || drops_audio) && !rotation_needs_encode(route)) return remux_media(route);
    if (!converts && !drops_audio)
      return EngineSkipped{"alreadyMinimal", "lossless: nothing to do without re-encoding"};
  }
  // A byte target counts in custom mode alone and takes precedence over the VMAF search.
  if (quality.mode == QualityMode::custom && quality.target_bytes)
    return encode_to_target_size(route, *quality.target_bytes);
  auto enc = pick_video_encoder(job.plan.target_codec.value_or("h264"), job.recipe.video.hardware,
                                is_hdr_video(v), route.caps->encoders);
  if (!enc.ok()) return EngineFailed{std::move(enc).error()};
  return encode_with_vmaf_search(route, *enc, vmaf_target(quality));
}

EngineOutcome video_compress(const JobContext& job, const VideoEngine& engine) {
  const auto started = std::chrono::steady_clock::now();
  job.progress.report(Phase::analyze, 0.0);
  engine.sweep_once(job.roots);
  auto caps = ffmpeg_caps(engine.caps_cache(), job.tools, job.cancel);
  if (!caps.ok()) return outcome_of(Stop::fail(std::move(caps).error()));
  auto probed = probe_media(job.tools, job.item.path, job.cancel);
  if (!probed.ok()) return outcome_of(Stop::fail(std::move(probed).error()));
  if (!probed->video)
    return EngineFailed{
        core_error(ErrorCode::unsupported, job.item.name + " has no video stream")};
  const bool animated = job.item.format == FileFormat::gif;
  // A duration the container states falsely would misplace the samples and the checks.
  if (!animated)
    if (auto settled = settle_declared_duration(job.tools, job.item.path, *probed, job.cancel);
        !settled.ok())
      return outcome_of(Stop::fail(std::move(settled).error()));
  const bool encodes = job.recipe.quality.mode != QualityMode::lossless;
  if (auto fits = check_media_frame_size(*probed->video,
                                         encodes ? job.plan.target_codec.value_or("h264") : "",
                                         job.recipe.video.max_height);
      !fits.ok())
    return outcome_of(Stop::fail(std::move(fits).error()));
  // Copied out because `probed` is moved from further down, and because an animated source
  // replaces it with the intermediate's stream.
  MediaStream video = *probed->video;
  if (auto made = guarded_create_dir_all(job.roots, job.scratch.string()); !made.ok())
    return outcome_of(Stop::fail(std::move(made).error()));
  // Created before the intermediate is built and moved into the route later, so it spans the early
  // returns in between as well as the encode.
  ScratchGuard guard(job.scratch, job.roots);

  // An animated GIF goes through a lossless intermediate and a recipe of its own.
  const Recipe gif_recipe = animated ? gif_source_recipe(job.recipe) : Recipe{};
  const JobContext gif_job{job.item,  job.plan,     gif_recipe, job.tmp,  job.scratch,
                           job.cancel, job.progress, job.roots,  job.tools};
  fs::path input = job.item.path;
  MediaProbe probe = std::move(probed).value();
  bool irregular = false;
  if (animated) {
    const fs::path source = job.scratch / "source.mkv";
    const double d = video.duration && *video.duration > 0 ? *video.duration : probe.duration;
    auto built = build_animation_filter(job.tools, job.cancel, input, video,
                                        job.recipe.image.max_edge, source, d,
                                        analyze_progress(job_report(job.progress)));
    if (!built.ok()) return outcome_of(std::move(built).error());
    irregular = *built;
    // Probed afresh because the intermediate has its own stream index, size and timing. The probe,
    // stream and input path must change together, or ffmpeg would be pointed at one file with the
    // facts of another.
    auto again = probe_media(job.tools, source.string(), job.cancel);
    if (!again.ok()) return outcome_of(Stop::fail(std::move(again).error()));
    if (!again->video)
      return EngineFailed{core_error(ErrorCode::engine_failed,
                                     job.item.name + ": the intermediate has no video")};
    probe = std::move(again).value();
    video = *probe.video;
    input = source;
  }
  MediaRoute route{std::move(probe), std::move(video), std::move(input), std::move(guard),
                   animated ? gif_job : job, *caps, animated, irregular, started};
  job.progress.report(Phase::analyze, 0.03);
  return route_media(route);
}

}  // namespace qm::media
