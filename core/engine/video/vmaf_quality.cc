#include "engine/video/vmaf_quality.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "engine/video/ffmpeg_args.h"
#include "engine/video/packet_listing.h"
#include "engine/video/remux.h"
#include "engine/video/verify_output.h"
#include "fs/allowed_roots.h"
#include "fs/guarded_calls.h"
#include "jobs/processor_share.h"
#include "model/quality_goal.h"
#include "tools/media_input.h"
#include "tools/run_tool.h"

namespace qm::media {
namespace {

std::string fixed(double v, int places) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", places, v);
  return buf;
}

bool hvc1_target(VideoEncoder enc, FileFormat f) {
  return encoder_codec_name(enc) == "hevc" &&
         (f == FileFormat::mp4 || f == FileFormat::mov || f == FileFormat::m4a);
}

// A d-second run's share done to the share of the source's work up to the same time (none
// unless `clock` is valid): a pace measured on easy stretches is not carried over hard ones.
// `clock` outlives the map.
ProgressMap source_work(const std::optional<ByteClock>& clock, double d) {
  if (!clock || !clock->valid()) return {};
  return [clock = &*clock, d](double f) { return clock->work_share(f * d); };
}

// Cuts sample i and probes it; `progress` hears the cut's share.
StopOr<VmafSample> cut_sample(const MediaRoute& route, std::size_t i, const SampleWindow& w,
                              ProgressSink progress) {
  const JobContext& job = route.job;
  const fs::path path = route.scratch.path() / ("sample" + std::to_string(i) + ".mkv");
  Args a;
  push_common_args(a);
  push_flag_value(a, "-ss", fixed3(w.start));
  push_flag_value(a, "-t", fixed3(w.length));
  push_media_input(a, route.input.string());
  push_flag_value(a, "-map", "0:" + std::to_string(route.video.index));
  extend_strings(a, {"-c", "copy", "-an", "-sn", "-dn", "-avoid_negative_ts", "make_zero", "-f",
                     "matroska"});
  push_arg(a, path.string());
  auto ran = run_ffmpeg(job.tools, job.cancel, a, {route.input.string(), path.string()},
                        std::move(progress), w.length);
  if (!ran.ok()) return std::move(ran).error();
  auto probed = probe_media(job.tools, path.string(), job.cancel);
  if (!probed.ok()) return Stop::fail(std::move(probed).error());
  if (!probed->video)
    return Stop::fail(
        core_error(ErrorCode::engine_failed, "sample " + std::to_string(i) + " has no video"));
  VmafSample s;
  s.path = path;
  s.label = "s" + std::to_string(i);
  s.stream_index = probed->video->index;
  s.duration = std::max(probed->duration, 0.04);
  std::tie(s.width, s.height) = displayed_size(*probed->video);
  s.rate = stream_rate(*probed->video);
  return s;
}

// Bytes of one decoded frame of the stream (by its pixel format's chroma and depth).
double raw_frame_bytes(const MediaStream& v) {
  const std::string f = v.pix_fmt.value_or("yuv420p");
  double per_pixel = 1.5;
  if (f.find("444") != std::string::npos || f.find("rgb") != std::string::npos ||
      f.find("gbr") != std::string::npos)
    per_pixel = 3;
  else if (f.find("422") != std::string::npos)
    per_pixel = 2;
  const double depth_bytes = v.bit_depth > 8 ? 2 : 1;
  return static_cast<double>(v.width) * v.height * per_pixel * depth_bytes;
}

// A video stream's packets (see PacketListing); none when the listing fails.
PacketListing stream_packets(const MediaRoute& route, const fs::path& file, std::uint64_t index) {
  const JobContext& job = route.job;
  std::vector<std::string> args = media_input_options();
  extend_strings(args, {"-v", "error", "-select_streams", std::to_string(index), "-show_entries",
                        "packet=pts_time,size,flags:format=start_time", "-of", "csv"});
  args.push_back(file.string());
  PacketListing out;
  auto ran = run_tool(job.tools, "ffprobe", args, {file.string()}, job.cancel,
                      [&](std::string_view line) { read_packet_line(out, line); });
  if (!ran.ok()) return {};
  out.from_start();
  return out;
}

PacketListing source_packets(const MediaRoute& route) {
  return stream_packets(route, route.input, route.video.index);
}

// The stretches of a short clip, decoded once into one raw sample ("sample.mkv": the frames
// renumbered at the stream's rate), so the probes neither decode the source again nor encode
// all of it. Each stretch is decoded from the keyframe before it (see part_stretches).
// `progress` hears the decode's share; `usage` receives the processors it used.
StopOr<VmafSample> join_sample(const MediaRoute& route, const std::vector<SampleWindow>& windows,
                               ProgressSink progress, double& probe_seconds, ToolUsage& usage) {
  const JobContext& job = route.job;
  const fs::path path = route.scratch.path() / "sample.mkv";
  const double rate = stream_rate(route.video);
  Args a;
  push_common_args(a);
  std::string inputs;
  double seconds = 0;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    // Half a frame past the keyframe: the seek lands on it whatever the rounding.
    push_flag_value(a, "-ss", fixed(windows[i].start + 0.5 / rate, 6));
    push_flag_value(a, "-t", fixed3(windows[i].length));
    push_media_input(a, route.input.string());
    inputs += "[" + std::to_string(i) + ":" + std::to_string(route.video.index) + "]";
    seconds += windows[i].length;
  }
  push_flag_value(a, "-filter_complex",
                  inputs + "concat=n=" + std::to_string(windows.size()) +
                      ":v=1:a=0,setpts=N/(" + fixed(rate, 6) + "*TB)[v]");
  push_flag_value(a, "-map", "[v]");
  extend_strings(a, {"-c:v", "rawvideo", "-an", "-sn", "-dn", "-fps_mode", "passthrough", "-f",
                     "matroska"});
  push_arg(a, path.string());
  auto ran = run_ffmpeg(job.tools, job.cancel, a, {route.input.string(), path.string()},
                        std::move(progress), seconds);
  if (!ran.ok()) return std::move(ran).error();
  usage = ran->usage;
  const auto probe_start = std::chrono::steady_clock::now();
  auto probed = probe_media(job.tools, path.string(), job.cancel);
  probe_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - probe_start).count();
  if (!probed.ok()) return Stop::fail(std::move(probed).error());
  if (!probed->video)
    return Stop::fail(core_error(ErrorCode::engine_failed, "sample 0 has no video"));
  VmafSample s;
  s.path = path;
  s.label = "s0";
  s.stretches = windows;
  s.stream_index = probed->video->index;
  s.duration = std::max(probed->duration, 0.04);
  std::tie(s.width, s.height) = displayed_size(*probed->video);
  s.rate = stream_rate(*probed->video);
  return s;
}

}  // namespace

unsigned vmaf_threads() { return processor_share(16); }

unsigned vmaf_upscale(const VmafOptions& o) {
  unsigned k = 1;
  while (k < 64 && (o.width * k < vmaf::kMinSide || o.height * k < vmaf::kMinSide)) ++k;
  return k;
}

std::string vmaf_filter_graph(const VmafOptions& o) {
  const std::string prefix = o.reference_prefix ? *o.reference_prefix + "," : "";
  const unsigned k = vmaf_upscale(o);
  const std::string grow = k == 1 ? "" : "scale=" + std::to_string(o.width * k) + ":" +
                                             std::to_string(o.height * k) + ":flags=neighbor,";
  // Frames are paired in order: both streams are renumbered (one millisecond a frame), so
  // containers' differing timestamp rounding, a stream's start offset or a frame without a
  // timestamp cannot shift the pairing (the distorted side is an encode of the reference,
  // frame for frame).
  // Each picture is reduced to its luma before the two are stacked: stacking 4:2:0 pictures of
  // an odd height breaks ffmpeg's chroma rows.
  return "[0:" + std::to_string(o.distorted_index) + "]settb=1/1000,setpts=N,scale=" +
         std::to_string(o.width) + ":" + std::to_string(o.height) + ":flags=bicubic," + grow +
         "format=" + o.pix_fmt + ",extractplanes=y[dis];[1:" +
         std::to_string(o.reference_index) + "]" + prefix + "settb=1/1000,setpts=N," + grow +
         "format=" + o.pix_fmt + ",extractplanes=y[ref];[dis][ref]vstack";
}

StopOr<vmaf::ScoreResult> score_vmaf(const ToolContext& tools, const CancelToken& cancel,
                                     const fs::path& distorted, const fs::path& reference,
                                     const VmafOptions& o, ProgressSink progress,
                                     double duration, unsigned threads) {
  vmaf::ScorerOptions so;
  so.width = o.width * vmaf_upscale(o);
  so.height = o.height * vmaf_upscale(o);
  so.bpc = o.pix_fmt.find("10") != std::string::npos ? 10 : 8;
  so.n_subsample = std::max(o.n_subsample, 1u);
  so.threads = threads;
  auto created = vmaf::Scorer::create(so);
  if (!created.ok()) return Stop::fail(std::move(created).error());
  vmaf::Scorer& scorer = **created;

  Args a;
  push_common_args(a);
  auto window = [&] {
    if (!o.window) return;
    push_flag_value(a, "-ss", fixed3(o.window->start));
    push_flag_value(a, "-t", fixed3(o.window->length));
  };
  window();
  push_media_input(a, distorted.string());
  window();
  push_media_input(a, reference.string());
  push_flag_value(a, "-lavfi", vmaf_filter_graph(o));
  // Every stacked frame reaches the pipe as it is (no frame dropped or repeated for a rate).
  extend_strings(a, {"-fps_mode", "passthrough", "-f", "rawvideo", "pipe:3"});

  // The pipe is read straight into the scorer's frame buffers; each full frame is handed over,
  // and the scorer waits (and so holds ffmpeg back) while its pool is busy. After a refusal the
  // rest of the stream is read into the same buffer and dropped.
  std::vector<uint8_t> frame = scorer.buffer();
  size_t filled = 0;
  bool refused = false;
  // ffmpeg's own clock counts the renumbered frames in milliseconds, so progress counts frames.
  const double expected = std::max(duration * (o.rate > 0 ? o.rate : 30.0), 1.0);
  uint64_t pushed = 0;
  ToolDataSink on_data;
  on_data.room = [&] {
    return std::span<char>(reinterpret_cast<char*>(frame.data()) + filled, frame.size() - filled);
  };
  on_data.took = [&](size_t n) {
    filled += n;
    if (filled < frame.size()) return;
    filled = 0;
    if (refused) return;
    refused = !scorer.push(std::move(frame), cancel);
    frame = scorer.buffer();
    if (progress) progress(std::min(static_cast<double>(++pushed) / expected, 1.0));
  };
  auto ran = run_ffmpeg(tools, cancel, a, {distorted.string(), reference.string()},
                        ignore_progress(), duration, on_data);
  if (!ran.ok()) return std::move(ran).error();
  if (filled != 0 && !refused)
    return Stop::fail(core_error(ErrorCode::engine_failed,
                                        "vmaf: the frame stream ended inside a frame"));
  auto scored = scorer.finish(cancel);
  if (!scored.ok()) return Stop::fail(std::move(scored).error());
  return std::move(scored).value();
}

StopOr<VmafScores> measure_vmaf(const ToolContext& tools, const CancelToken& cancel,
                                const fs::path& distorted, const fs::path& reference,
                                const VmafOptions& o, const fs::path& log, ProgressSink progress,
                                double duration) {
  (void)log;  // nothing is written: the frames are scored in this process
  auto scored = score_vmaf(tools, cancel, distorted, reference, o, std::move(progress), duration,
                           vmaf_threads());
  if (!scored.ok()) return std::move(scored).error();
  const vmaf::Pooled& p = scored->pooled;
  return VmafScores{p.mean, p.min, p.harmonic_mean};
}

fs::path probe_file_name(const fs::path& scratch, std::string_view label, double q) {
  return scratch / ("enc-" + std::string(label) + "-" + quality_text(q) + ".mp4");
}

std::string vmaf_pix_fmt(const MediaStream& source, VideoEncoder enc) {
  using E = VideoEncoder;
  if (source.bit_depth < 9 && enc != E::libx265 && enc != E::libsvtav1 &&
      enc != E::hevc_videotoolbox)
    return "yuv420p";
  return "yuv420p10le";
}

VmafOptions output_vmaf_options(const MediaStream& source, VideoEncoder enc,
                                const OutputFilters& filters, std::uint64_t reference_index,
                                std::uint32_t width, std::uint32_t height, double rate,
                                double divisor) {
  VmafOptions o;
  o.distorted_index = 0;
  o.reference_index = reference_index;
  o.width = filters.crop ? filters.width : width;
  o.height = filters.crop ? filters.height : height;
  o.pix_fmt = vmaf_pix_fmt(source, enc);
  o.reference_prefix = reference_filters(filters);
  o.n_subsample = vmaf_subsample(rate, divisor);
  o.rate = filters.fps_capped ? filters.fps : rate;
  return o;
}

Args animated_source_args(const MediaRoute& route, VideoEncoder enc) {
  Args a;
  if (!route.animated_source) return source_time_base_args(enc);
  extend_strings(a, {"-fps_mode", "passthrough", "-enc_time_base:v", "-1"});
  if (enc == VideoEncoder::libx264 && route.irregular_cadence) extend_strings(a, {"-bf", "0"});
  return a;
}

StopOr<VmafProbe> probe_quality(SearchState& st, double q) {
  const MediaRoute& route = st.route;
  const JobContext& job = route.job;
  const Recipe& recipe = job.recipe;
  const std::size_t n = st.samples.size();
  using Clock = std::chrono::steady_clock;
  auto seconds_since = [](Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
  };
  double weighted = 0, total = 0, lowest = INFINITY, encode_seconds = 0, frames_in = 0;
  double drains = 0;
  int drains_timed = 0;
  ToolUsage usage;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const VmafSample& s = st.samples[i];
    const fs::path out = probe_file_name(route.scratch.path(), s.label, q);
    const OutputFilters filters =
        build_output_filters(route.video, s.width, s.height, recipe.video.max_height,
                             recipe.video.max_fps, takes_odd_sides(st.enc));
    Args a;
    push_common_args(a);
    push_media_input(a, s.path.string());
    push_flag_value(a, "-map", "0:" + std::to_string(s.stream_index));
    if (!filters.filters.empty()) push_flag_value(a, "-vf", join_filters(filters.filters));
    append(a, build_encoder_args(st.enc, QualityRate{q}, route.video, FileFormat::mp4));
    append(a, keyframe_args(st.enc));
    extend_strings(a, {"-an", "-sn", "-dn", "-fps_mode", "passthrough"});
    append(a, animated_source_args(route, st.enc));
    extend_strings(a, {"-f", "mp4"});
    push_arg(a, out.string());
    const auto encode_start = Clock::now();
    // A joined sample's stretches may differ in cost: its share done is read off their work.
    ProgressSink sink = st.meter.sink(WorkMeter::Run::encode, s.duration);
    if (st.source_bytes && !s.stretches.empty())
      sink = [clock = st.source_bytes, &stretches = s.stretches,
              inner = std::move(sink)](double f) { inner(clock->sample_work_share(stretches, f)); };
    auto ran = run_ffmpeg(job.tools, job.cancel, a, {s.path.string(), out.string()},
                          std::move(sink), s.duration);
    if (!ran.ok()) return std::move(ran).error();
    const double encoded_in = seconds_since(encode_start);
    encode_seconds += encoded_in;
    frames_in += s.duration * s.rate;
    // ffmpeg writes a block every half second: the last one came a quarter of that, about,
    // after the input's end.
    if (ran->quiet_end) {
      drains += std::max(std::chrono::duration<double>(*ran->quiet_end).count() - 0.25, 0.0);
      ++drains_timed;
    }
    usage.processor_seconds += ran->usage.processor_seconds;
    usage.peak_parallelism = std::max(usage.peak_parallelism, ran->usage.peak_parallelism);
    st.meter.finished(WorkMeter::Run::encode, s.duration, encoded_in, ran->usage);
    auto meta = guarded_metadata(job.roots, out.string());
    std::uint64_t encoded = meta.ok() ? meta->size : 0;
    // A joined sample's bytes count by the seconds each stretch stands for.
    if (!s.stretches.empty()) {
      const auto listed = Clock::now();
      const PacketListing packets = stream_packets(route, out, 0);
      // One ffprobe run like the output's check, at the load of the search's end.
      st.meter.expect_check(seconds_since(listed));
      if (!packets.packets.empty())
        encoded = static_cast<std::uint64_t>(
            weighted_sample_bytes(packets.packets, packets.keyframes, s.stretches, s.rate));
    }
    bytes += encoded;
    const VmafOptions o = output_vmaf_options(route.video, st.enc, filters, s.stream_index,
                                              s.width, s.height, s.rate, s.whole ? 6.0 : 10.0);
    const auto measure_start = Clock::now();
    auto scored = score_vmaf(job.tools, job.cancel, out, s.path, o,
                             st.meter.sink(WorkMeter::Run::measure, s.duration), s.duration,
                             vmaf_threads());
    if (!scored.ok()) return std::move(scored).error();
    st.meter.finished(WorkMeter::Run::measure, s.duration, seconds_since(measure_start));
    // A joined sample's stretches count by the seconds of the clip each stands for.
    double mean = scored->pooled.mean;
    if (!s.stretches.empty()) {
      std::vector<std::pair<std::uint64_t, double>> frames;
      for (const vmaf::FrameScore& f : scored->frames) frames.emplace_back(f.index, f.vmaf);
      const double w = weighted_stretch_score(frames, s.stretches, s.rate);
      if (std::isfinite(w)) mean = w;
    }
    weighted += s.duration * mean;
    total += s.duration;
    lowest = std::min(lowest, mean);
  }
  st.meter.probe_done();
  VmafProbe p;
  p.q = q;
  p.bytes = bytes;
  p.score = round_to(weighted / std::max(total, 1e-9), 3);
  p.lowest = round_to(lowest, 3);
  p.encode_seconds = encode_seconds;
  p.frames = frames_in;
  if (drains_timed > 0) p.drain_seconds = drains / drains_timed;
  p.encode_usage = usage;
  return p;
}

EngineOutcome skip_or_remux(const MediaRoute& route, std::string message) {
  const Plan& plan = route.job.plan;
  if (plan.action == PlanAction::convert &&
      normalise_video_codec(route.video.codec_name) == plan.target_codec.value_or("h264") &&
      plan.target_format != route.job.item.format)
    return remux_media(route);
  return EngineSkipped{"alreadyMinimal", std::move(message)};
}

namespace {

// A predicted output above this share of the original keeps the original.
constexpr double kKeepRatio = 0.8;
// Where the cuts of the samples report: after the analysis, before the probes' share.
constexpr double kCutsStart = 0.03;
constexpr double kCutsShare = 0.02;
// Where the final step ends and the check of its output is reported done: what is left after it
// (the queue's move of the output) takes next to nothing, and any share held back for it would
// be read as that share of the job's time still to come.
constexpr double kCheckedAt = 0.999;
// The wall seconds the output's check takes after the final step (one ffprobe run: 0.07-0.27 s
// measured, more on a busy machine), until one is timed.
constexpr double kCheckSeconds = 0.5;
// The most a short clip's joined raw sample may take on disk.
constexpr double kJoinedSampleBytes = 1024.0 * 1024 * 1024;

// The wall seconds a probe's encode is expected to take for a second of the stream until one
// is measured (see the pure function), on the processors the process may use, at the grid's
// start.
double route_encode_pace(const MediaRoute& route) {
  const MediaStream& v = route.video;
  return assumed_encode_pace(static_cast<double>(v.width) * v.height * stream_rate(v),
                             source_bits_per_pixel(route.probe, v, v.width, v.height),
                             v.codec_name, processor_share());
}

// The search's first value's pace as a share of the grid's start's.
double first_pace_share(VideoEncoder enc, double target) {
  const SearchGrid g = search_grid(enc);
  return pace_share_at(g, start_value(g, target));
}

// The wall seconds scoring a second of a probe is expected to take until one is measured.
double route_scoring_pace(const MediaRoute& route) {
  const MediaStream& v = route.video;
  return assumed_scoring_pace(static_cast<double>(v.width) * v.height * stream_rate(v),
                              source_bits_per_pixel(route.probe, v, v.width, v.height),
                              processor_share());
}

// The wall seconds since the engine took the job on (none when the route does not say).
double seconds_before(const MediaRoute& route) {
  if (route.started == std::chrono::steady_clock::time_point{}) return 0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - route.started).count();
}

// "hevcForHdr" when HEVC serves a source meant for H.264 and the plan does not say so already.
std::vector<Note> hdr_notes(const Plan& plan, VideoEncoder enc) {
  std::vector<Note> notes;
  if ((!plan.target_codec || *plan.target_codec == "h264") &&
      (enc == VideoEncoder::libx265 || enc == VideoEncoder::hevc_videotoolbox) &&
      std::find(plan.notes.begin(), plan.notes.end(), Note::hevcForHdr) == plan.notes.end())
    notes.push_back(Note::hevcForHdr);
  return notes;
}

// Whether the output keeps the source's codec and geometry, so keeping the source is an option.
bool same_codec_output(const MediaRoute& route, const std::string& source_codec) {
  const Plan& plan = route.job.plan;
  if (plan.action == PlanAction::compress) return !geometry_changed(route);
  if (plan.action == PlanAction::convert)
    return source_codec == plan.target_codec.value_or("h264") && !geometry_changed(route);
  return false;
}

// The skip (or stream copy) of a source already below its codec's bits-per-pixel threshold.
std::optional<EngineOutcome> already_efficient(const MediaRoute& route, VideoEncoder enc,
                                               const std::string& source_codec,
                                               std::uint32_t width, std::uint32_t height) {
  if (codec_generation(encoder_codec_name(enc)) > codec_generation(source_codec))
    return std::nullopt;
  const auto threshold = efficiency_threshold(source_codec, std::min(width, height));
  if (!threshold) return std::nullopt;
  const auto bpp = source_bits_per_pixel(route.probe, route.video, width, height);
  if (!bpp || *bpp > *threshold) return std::nullopt;
  return skip_or_remux(route, source_codec + " at " + fixed(*bpp, 3) +
                                  " bits per pixel is already efficient (\u2264 " +
                                  fixed(*threshold, 3) + ")");
}

// The stretches the probes encode: the input itself, or the cuts of a long clip.
StopOr<std::vector<VmafSample>> search_samples(const MediaRoute& route, double d,
                                               std::uint32_t width, std::uint32_t height) {
  std::vector<VmafSample> samples;
  const std::vector<SampleWindow> windows =
      route.animated_source ? std::vector<SampleWindow>{} : sample_windows(d);
  if (windows.empty()) {
    VmafSample s;
    s.path = route.input;
    s.label = "whole";
    s.stream_index = route.video.index;
    s.duration = d;
    s.width = width;
    s.height = height;
    s.rate = stream_rate(route.video);
    s.whole = true;
    samples.push_back(std::move(s));
    return samples;
  }
  const double n = static_cast<double>(windows.size());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    auto cut = cut_sample(route, i, windows[i],
                          progress_span(job_report(route.job.progress), Phase::search,
                                        kCutsStart + kCutsShare * i / n,
                                        kCutsStart + kCutsShare * (i + 1) / n));
    if (!cut.ok()) return std::move(cut).error();
    samples.push_back(std::move(cut).value());
  }
  return samples;
}

// Whether a clip is probed on stretches joined into one sample (see part_stretches).
bool joins_stretches(const MediaRoute& route, double d) {
  return !route.animated_source && d > kWholeClipSeconds && d <= 60;
}

// A short clip's stretches over its parts, as raw frames at most kJoinedSampleBytes.
std::vector<SampleWindow> short_stretches(const MediaRoute& route, const PacketListing& listing,
                                          double d) {
  const double per_second = raw_frame_bytes(route.video) * stream_rate(route.video);
  return part_stretches(listing.packets, listing.keyframes, d, stream_rate(route.video),
                        kJoinedSampleBytes / std::max(per_second, 1.0));
}

// The output's predicted share of the original for the samples' encoded bytes: the samples'
// bytes scaled to the whole duration, plus the planned audio.
struct SizePrediction {
  bool whole = false;
  double duration = 0, sample_seconds = 0, audio_bytes = 0, original = 1;

  double ratio(std::uint64_t bytes) const {
    const double video_bytes =
        whole ? static_cast<double>(bytes)
              : std::trunc(duration * static_cast<double>(bytes) / std::max(sample_seconds, 0.001));
    return (video_bytes + audio_bytes) / original;
  }
};

SizePrediction size_prediction(const MediaRoute& route, const std::vector<VmafSample>& samples,
                               double d, std::uint64_t audio_bytes) {
  SizePrediction p;
  p.whole = samples.front().whole;
  p.duration = d;
  for (const VmafSample& s : samples) p.sample_seconds += s.duration;
  p.audio_bytes = static_cast<double>(audio_bytes);
  p.original = static_cast<double>(std::max<std::uint64_t>(route.job.item.size, 1));
  return p;
}

// The final ffmpeg run: a full encode at the picked value for cut samples, else a remux of the
// picked probe's file with the input's other streams.
struct FinalStep {
  Args args;
  std::vector<std::string> paths;
};

StopOr<FinalStep> final_step(const MediaRoute& route, VideoEncoder enc, const VmafProbe& picked,
                             const OutputFilters& filters,
                             const std::vector<AudioTrackPlan>& tracks, bool whole,
                             std::size_t& subtitle_count) {
  const JobContext& job = route.job;
  const MediaStream& v = route.video;
  auto muxer = container_name(job.plan);
  if (!muxer.ok()) return Stop::fail(std::move(muxer).error());
  const FileFormat out = job.plan.target_format;
  auto [subs, sub_count] = subtitle_map_args(route.probe.subtitles, out, whole ? 1 : 0);
  subtitle_count = sub_count;
  FinalStep step;
  Args& a = step.args;
  push_common_args(a);
  if (!whole) {
    push_media_input(a, route.input.string());
    push_flag_value(a, "-map", "0:" + std::to_string(v.index));
    if (!filters.filters.empty()) push_flag_value(a, "-vf", join_filters(filters.filters));
    append(a, build_encoder_args(enc, QualityRate{picked.q}, v, out));
    append(a, keyframe_args(enc));
    append(a, animated_source_args(route, enc));
    append(a, audio_map_args(tracks, 0));
    append(a, subs);
    append(a, output_tail_args(out, 0, *muxer));
    step.paths = {route.input.string(), job.tmp.string()};
  } else {
    const fs::path probe_file = probe_file_name(route.scratch.path(), "whole", picked.q);
    push_media_input(a, probe_file.string());
    push_media_input(a, route.input.string());
    extend_strings(a, {"-map", "0:v:0", "-c:v", "copy"});
    if (hvc1_target(enc, out)) extend_strings(a, {"-tag:v", "hvc1"});
    append(a, audio_map_args(tracks, 1));
    append(a, subs);
    append(a, output_tail_args(out, 1, *muxer));
    step.paths = {probe_file.string(), route.input.string(), job.tmp.string()};
  }
  push_arg(a, job.tmp.string());
  return step;
}

// What the output must show: the encoder's codec, the source's duration (within a frame of a
// variable rate when its frames are `uneven`), the planned tracks and the filtered size.
VerifyExpectations final_expectations(const MediaRoute& route, VideoEncoder enc,
                                      const OutputFilters& filters, double d,
                                      std::size_t audio_tracks, std::size_t subtitle_tracks,
                                      bool uneven) {
  VerifyExpectations x;
  x.codec = std::string(encoder_codec_name(enc));
  x.require_hvc1 = hvc1_target(enc, route.job.plan.target_format);
  if (is_hdr_video(route.video)) x.hdr_min_bits = 10;
  x.duration = d;
  x.frame_tolerance = frame_time_tolerance(
      route, filters.fps_capped ? std::optional(filters.fps) : std::nullopt, uneven);
  x.audio_tracks = audio_tracks;
  x.subtitle_tracks = subtitle_tracks;
  x.size = std::pair{filters.width, filters.height};
  return x;
}

}  // namespace

EngineOutcome encode_with_vmaf_search(const MediaRoute& route, VideoEncoder enc, double target) {
  const JobContext& job = route.job;
  const Recipe& recipe = job.recipe;
  const MediaStream& v = route.video;
  std::vector<Note> notes = hdr_notes(job.plan, enc);
  const auto [dw, dh] = displayed_size(v);
  const OutputFilters filters = build_output_filters(v, dw, dh, recipe.video.max_height,
                                                     recipe.video.max_fps, takes_odd_sides(enc));

  const std::string source_codec = normalise_video_codec(v.codec_name);
  const bool same_codec = same_codec_output(route, source_codec);
  if (same_codec)
    if (auto skipped = already_efficient(route, enc, source_codec, dw, dh)) return *skipped;

  const double d = v.duration && *v.duration > 0 ? *v.duration : route.probe.duration;
  using Clock = std::chrono::steady_clock;
  const bool joined_sample = joins_stretches(route, d);
  const PacketListing listing = joined_sample ? source_packets(route) : PacketListing{};
  const std::vector<SampleWindow> stretches =
      joined_sample ? short_stretches(route, listing, d) : std::vector<SampleWindow>{};
  // A clip whose frames come unevenly (or whose stated rate is wrong): the final step's
  // progress follows its frames, counted by its packets or stated by its container, rather than
  // its seconds at the stated rate. Its stretches are joined at that rate, so the probes' pace
  // is a pace of frames: the final step's work is then `frame_seconds`, its frames at the rate.
  const std::optional<double> own_frames =
      filters.fps_capped ? std::nullopt
                         : uneven_frames(d, stream_rate(v),
                                         !listing.packets.empty()
                                             ? std::optional<double>(listing.packets.size())
                                         : v.nb_frames ? std::optional<double>(*v.nb_frames)
                                                       : std::nullopt);
  const double frame_seconds =
      own_frames && !stretches.empty() ? *own_frames / stream_rate(v) : d;
  // Their share before a share of the clip's time, from the packets' times.
  std::optional<ByteClock> frame_clock;
  if (own_frames && !listing.packets.empty()) {
    std::vector<std::pair<double, std::uint64_t>> each;
    for (const auto& packet : listing.packets) each.emplace_back(packet.first, 1);
    frame_clock.emplace(std::move(each), d, 1.0);
  }

  std::vector<VmafSample> samples;
  std::optional<WorkMeter> meter;
  std::optional<ByteClock> source_bytes;
  bool unlike_parts = false;
  if (!stretches.empty()) {
    const double pixels_a_second = static_cast<double>(v.width) * v.height * stream_rate(v);
    source_bytes.emplace(listing.packets, d, pixels_a_second * kEqualWorkBitsPerPixel / 8);
    unlike_parts = source_bytes->unlike_pieces(stretches);
    // The decode of the stretches is the first of the metered work.
    WorkMeter::Shape shape;
    shape.from = kCutsStart;
    shape.to = kCheckedAt;
    shape.check_seconds = kCheckSeconds;
    shape.sample_seconds = 0;
    for (const SampleWindow& w : stretches) shape.sample_seconds += w.length;
    shape.prepare_seconds = decoded_seconds(stretches, listing.keyframes);
    shape.final_seconds = frame_seconds;
    shape.scored_seconds = unlike_parts ? frame_seconds : 0;  // the output scored over the clip
    // The probes' pace is measured on the stretches: the whole clip's encode costs more a
    // second when the stretches are easier than the rest, as the source's bytes tell. Their
    // start is taken off it.
    shape.final_share = 1 / source_bytes->work_rate(stretches);
    shape.final_work = shape.final_share;
    shape.probe_start_seconds = WorkMeter::kProbeStartSeconds;
    shape.before_seconds = seconds_before(route);
    // The stretches' pace: the clip's, as much harder or easier as their bytes say.
    shape.encode_pace = route_encode_pace(route) * source_bytes->work_rate(stretches);
    shape.first_share = first_pace_share(enc, target);
    shape.measure_pace = route_scoring_pace(route);
    shape.processors = processor_share();
    meter.emplace(job_report(job.progress), shape);
    const auto start = Clock::now();
    double probe_seconds = 0;
    ToolUsage decode_usage;
    auto joined = join_sample(route, stretches,
                              meter->sink(WorkMeter::Run::prepare, shape.prepare_seconds),
                              probe_seconds, decode_usage);
    if (!joined.ok()) return outcome_of(std::move(joined).error());
    // The output's check is one ffprobe run like the sample's.
    meter->expect_check(probe_seconds);
    meter->finished(WorkMeter::Run::prepare, shape.prepare_seconds,
                    std::chrono::duration<double>(Clock::now() - start).count(), decode_usage);
    samples.push_back(std::move(joined).value());
  } else {
    auto sampled = search_samples(route, d, dw, dh);
    if (!sampled.ok()) return outcome_of(std::move(sampled).error());
    samples = std::move(sampled).value();
  }
  const bool whole = samples.front().whole;

  const std::vector<AudioTrackPlan> tracks =
      plan_audio_tracks(route.probe, job.plan, recipe, *route.caps, std::nullopt);
  const SizePrediction predicted =
      size_prediction(route, samples, d, estimated_audio_bytes(tracks, route.probe, d));

  if (!meter) {
    WorkMeter::Shape shape;
    shape.from = kCutsStart + kCutsShare;
    shape.to = kCheckedAt;
    shape.check_seconds = kCheckSeconds;
    shape.sample_seconds = 0;
    for (const VmafSample& s : samples) shape.sample_seconds += s.duration;
    shape.final_seconds = frame_seconds;
    shape.final_remux = whole;
    shape.final_share = final_encode_share(samples.front().duration * samples.front().rate,
                                            processor_share());
    shape.before_seconds = seconds_before(route);
    shape.encode_pace = route_encode_pace(route);
    shape.first_share = first_pace_share(enc, target);
    shape.measure_pace = route_scoring_pace(route);
    meter.emplace(job_report(job.progress), shape);
  }
  SearchState st{route, samples, enc, *meter,
                 source_bytes && source_bytes->valid() ? &*source_bytes : nullptr};
  // Once a probe below the target shows that every pick keeps more than the threshold, the
  // rest of the search cannot change the outcome.
  auto cannot_shrink = [&](const std::vector<VmafProbe>& ps) {
    return same_codec && predicted.ratio(pick_floor_bytes(ps, target)) > kKeepRatio;
  };
  // After each probe, what is left is priced at the pace of the value the search is expected to
  // pick, from the probe closest to it (its frames' pace halves about every step towards lower
  // quality).
  const SearchGrid grid = search_grid(enc);
  std::vector<VmafProbe> so_far;
  auto probe = [&](double q) -> StopOr<VmafProbe> {
    auto p = probe_quality(st, q);
    if (!p.ok()) return p;
    so_far.push_back(*p);
    const double pick = expected_pick(grid, so_far, target);
    const VmafProbe* closest = &so_far.front();
    for (const VmafProbe& o : so_far)
      if (std::abs(o.q - pick) < std::abs(closest->q - pick)) closest = &o;
    if (predicted.sample_seconds > 0)
      meter->expect_pace(
          closest->encode_seconds / predicted.sample_seconds, pace_ratio(grid, closest->q, pick),
          {closest->encode_usage.processor_seconds / predicted.sample_seconds,
           closest->encode_usage.peak_parallelism});
    return p;
  };
  // A still is encoded once, at the search's first value.
  const bool still = is_still(d, stream_rate(v), v.nb_frames);
  auto searched = run_quality_search(grid, target, probe, cannot_shrink, still ? 1 : kMaxProbes);
  if (!searched.ok()) return outcome_of(std::move(searched).error());
  const std::vector<VmafProbe> probes = std::move(searched).value();
  const VmafProbe picked = pick_probe(probes, target);
  // The final encode runs at the picked value: its probe's pace prices it (a lower value costs
  // the encoder more a second than a higher one probed later).
  meter->search_over(predicted.sample_seconds, picked.encode_seconds, picked.encode_usage);
  // The samples cut or decoded for the probes are done with (a joined one holds raw frames):
  // removed now rather than with the scratch folder after the job's last report.
  for (const VmafSample& s : samples)
    if (!s.whole) (void)guarded_remove_file(job.roots, s.path.string());

  const double ratio = std::max(predicted.ratio(picked.bytes),
                                predicted.ratio(pick_floor_bytes(probes, target)));
  if (ratio > kKeepRatio && same_codec)
    return skip_or_remux(route, "predicted " + fixed(ratio * 100.0, 0) +
                                    " % of the source at VMAF " + fixed(picked.score, 1));

  std::size_t subtitle_tracks = 0;
  // A full encode's progress follows the video frames it takes in, less those its look-ahead
  // holds: the audio runs ahead, and the frame count runs ahead by the look-ahead from the
  // start. Those the encoder still holds when the input ends are counted too, so the drain at
  // the end, which ffmpeg reports nothing of, is estimated at the pace.
  // The drain is priced from the picked probe's, in frames at the probe's seconds a frame (at
  // 1080p a full encode's pace a frame came close to the probe's, and the drain's seconds did).
  const double drain_frames =
      priced_drain_frames(encoder_delay_frames(enc), picked.drain_seconds,
                          picked.frames > 0 ? picked.encode_seconds / picked.frames : 0);
  const std::optional<double> frames =
      whole ? std::nullopt
            : std::optional(
                  (own_frames ? *own_frames
                              : d * (filters.fps_capped ? filters.fps : stream_rate(v))) +
                  drain_frames);
  auto encode_final = [&](const VmafProbe& pick) -> StopOr<bool> {
    auto step = final_step(route, enc, pick, filters, tracks, whole, subtitle_tracks);
    if (!step.ok()) return std::move(step).error();
    const auto final_start = Clock::now();
    // A full encode's share done follows the source's work up to its output time rather than
    // the time alone, so a pace measured on easy stretches is not carried over hard ones; its
    // pace and its silent drain at the end are reckoned in that work.
    // Uneven frames are followed as they are done.
    ProgressMap work = whole || own_frames ? ProgressMap{} : source_work(source_bytes, d);
    ProgressMap frames_at;
    if (frame_clock && frame_clock->valid())
      frames_at = [clock = &*frame_clock, d](double f) { return clock->share(f * d); };
    // Through the drain, the output's bytes on disk show how far it has got.
    auto ran = run_ffmpeg(job.tools, job.cancel, step->args, step->paths,
                          meter->sink(WorkMeter::Run::final_step, frame_seconds), d, {}, frames,
                          drain_frames, std::move(work), whole ? fs::path{} : job.tmp,
                          encoder_held_frames(enc), std::move(frames_at));
    if (!ran.ok()) return std::move(ran).error();
    meter->finished(WorkMeter::Run::final_step, frame_seconds,
                    std::chrono::duration<double>(Clock::now() - final_start).count());
    return true;
  };
  // The output of a clip probed on stretches, scored over the whole clip.
  const std::uint32_t width = dw, height = dh;
  auto score_output = [&]() -> StopOr<double> {
    const VmafOptions o =
        output_vmaf_options(v, enc, filters, v.index, width, height, stream_rate(v), 10.0);
    const auto start = Clock::now();
    // Scoring costs the same a frame; decoding the source costs the more the more bytes it
    // holds: the share done follows the frames for the one and the bytes for the other, by
    // their paces.
    ProgressSink sink = meter->sink(WorkMeter::Run::final_score, frame_seconds);
    if (source_bytes && source_bytes->valid())
      sink = [clock = &*source_bytes, d, k = meter->scoring_decode_share(),
              inner = std::move(sink)](double f) {
        inner((1 - k) * clamp01(f) + k * clock->share(clamp01(f) * d));
      };
    // Its progress counts the frames scored.
    auto scored = measure_vmaf(job.tools, job.cancel, job.tmp, route.input, o, {},
                               std::move(sink), frame_seconds);
    if (!scored.ok()) return std::move(scored).error();
    meter->finished(WorkMeter::Run::final_score, frame_seconds,
                    std::chrono::duration<double>(Clock::now() - start).count());
    return scored->mean;
  };

  auto encoded = encode_final(picked);
  if (!encoded.ok()) return outcome_of(std::move(encoded).error());
  double score = picked.score;
  // Stretches over unlike parts stand for the clip but may miss what sets a part apart: the
  // output is then scored over the whole clip, and encoded once more at a higher quality when
  // it falls short. The stretches of a clip found even are taken at their word.
  if (unlike_parts) {
    auto scored = score_output();
    if (!scored.ok()) return outcome_of(std::move(scored).error());
    score = *scored;
    const auto higher = score < target - kScoreTolerance
                            ? step_up_value(search_grid(enc), picked.q, score, target)
                            : std::nullopt;
    if (higher) {
      VmafProbe again = picked;
      again.q = *higher;
      meter->final_again();
      encoded = encode_final(again);
      if (!encoded.ok()) return outcome_of(std::move(encoded).error());
      scored = score_output();
      if (!scored.ok()) return outcome_of(std::move(scored).error());
      score = *scored;
    }
  }

  job.progress.report(Phase::verify, meter->fraction());
  auto verified = verify_output(
      job, final_expectations(route, enc, filters, d, tracks.size(), subtitle_tracks,
                              own_frames.has_value()));
  if (!verified.ok()) return outcome_of(std::move(verified).error());
  job.progress.report(Phase::verify, kCheckedAt);
  return finish_media_outcome(route, score, std::move(notes));
}

}  // namespace qm::media
