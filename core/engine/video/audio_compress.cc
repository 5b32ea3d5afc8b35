/*
 * Produces one audio file from an audio or video item and checks it before handing it over. It
 * probes the input, picks a stream, decides between copying and encoding, settles how long the
 * result should last, runs ffmpeg into the job's temporary path, and reads that file back. The
 * decision and the expected duration are carried through to the check, so the result is judged
 * against what was asked for. Two helpers that measure a stream's length, by decoding or from its
 * last packets, are also open to other callers.
 */
#include "engine/video/audio_compress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "engine/video/audio_target.h"
#include "engine/video/flac_header.h"
#include "engine/video/ffmpeg_args.h"
#include "engine/video/ffmpeg_progress.h"
#include "engine/video/run_ffmpeg.h"
#include "engine/video/verify_output.h"
#include "fs/guarded_calls.h"
#include "tools/media_input.h"

namespace qm::media {
namespace {

// What the command does with the chosen stream.
struct AudioJob {
  // When set, the target stays at its defaults, and the check compares the output with the
  // source's codec instead.
  bool copy = false;
  AudioTarget target;
};

// Extraction from a video item: copy when the codec can stay, else encode.
std::variant<AudioJob, EngineSkipped> extraction_target(const JobContext& job,
                                                        const MediaProbe& probe,
                                                        const AudioStream& stream) {
  using M = AudioBitrate::Mode;
  const Recipe& recipe = job.recipe;
  // The order of the tests matters. PCM needs no bitrate and returns at once; a matching codec is
  // copied when the recipe keeps the format; only then may lossless mode refuse a lossy target. A
  // source already in the target codec is exempt from that refusal, as it can still end as a copy.
  const std::string target = job.plan.target_codec.value_or("aac");
  if (target == "pcm") return AudioJob{false, AudioTarget{"pcm", AudioBitrate{}, false}};
  const bool same = normalise_audio_codec(stream.codec_name) == target;
  if (same && recipe.audio.format == AudioFormatChoice::keep) return AudioJob{true, {}};
  if (recipe.quality.mode == QualityMode::lossless && is_lossy_audio_target(target) && !same)
    return EngineSkipped{"needsReencode",
                         "lossless mode never encodes " + stream.codec_name + " to " + target};
  // The choice below is made on a cloned plan whose action reflects the codecs, leaving the job's
  // own plan as it was.
  Plan plan = clone_plan(job.plan);
  plan.action = same ? PlanAction::compress : PlanAction::convert;
  auto picked = pick_audio_target(plan, recipe, probe.bit_rate, stream);
  if (auto* t = std::get_if<AudioTarget>(&picked)) return AudioJob{false, std::move(*t)};
  // A skip from the picker does not end an extraction, since the audio still has to leave the
  // video: the same codec is copied, another is encoded below.
  if (same) return AudioJob{true, {}};
  // Encode anyway, never above a lossy source's rate.
  AudioBitrate b = audio_bitrate_for(target, recipe, stream.channels);
  // The stream's own rate is preferred to the whole file's. A 96,500 bit/s source counts as 96
  // kbps, so a 128 kbps target drops to 96. A quality-based target above the source's rate is
  // switched to a fixed rate, because the quality setting alone would not hold it down. Lossless
  // sources and unknown rates leave the target alone. Clamping before the cast keeps a huge rate
  // from wrapping to a small one.
  const auto src = stream.bit_rate ? stream.bit_rate : probe.bit_rate;
  if (!is_lossless_audio_codec(stream.codec_name) && src) {
    const auto src_kbps = static_cast<std::uint32_t>(std::min<std::uint64_t>(*src / 1000, UINT32_MAX));
    if (b.mode == M::kbps) {
      b.kbps = std::min(b.kbps, src_kbps);
    } else if (b.mode == M::vbr_quality && b.kbps > src_kbps) {
      b.mode = M::kbps;
      b.kbps = src_kbps;
    }
  }
  return AudioJob{false, AudioTarget{target, b, false}};
}

}  // namespace

bool is_elementary_stream(std::string_view format_name) {
  // ffprobe's names of the raw-stream demuxers; their duration is estimated from the bit rate.
  static constexpr std::string_view kRaw[] = {"aac", "loas", "mp3", "ac3",  "eac3",
                                              "dts", "truehd", "mlp", "amr"};
  // The whole name must match, so a comma-separated list of container names such as "mov,mp4,m4a"
  // is not a raw stream.
  return std::find(std::begin(kRaw), std::end(kRaw), format_name) != std::end(kRaw);
}

StopOr<std::optional<double>> decoded_duration(const ToolContext& tools, const CancelToken& cancel,
                                               std::string_view path, std::uint64_t index,
                                               double estimate, ProgressSink sink) {
  Args args;
  push_common_args(args);
  push_media_input(args, std::string(path));
  push_flag_value(args, "-map", "0:" + std::to_string(index));
  extend_strings(args, {"-f", "null", "-"});
  auto ran = run_ffmpeg(tools, cancel, args, {std::string(path)}, std::move(sink), estimate);
  if (!ran.ok()) return std::move(ran).error();
  const auto us = ran->last.out_time_us;
  // A run that succeeds without a positive time yields an empty value, which callers can tell from
  // a failed run. Otherwise microseconds become seconds: 2,500,000 gives 2.5.
  if (!us || *us <= 0) return std::optional<double>{};
  return std::optional<double>{double(*us) / 1e6};
}

Expected<std::optional<double>> stream_end_from_packets(const ToolContext& tools,
                                                        std::string_view path,
                                                        std::uint64_t index,
                                                        double container_duration,
                                                        const CancelToken& cancel) {
  char start[64];
  // The interval has a start and nothing after the percent sign, so reading goes on to the end of
  // the file. A 100 s container gives "70.000%", and one shorter than 30 s is read from "0.000%".
  std::snprintf(start, sizeof start, "%.3f%%", std::max(container_duration - 30.0, 0.0));
  QM_ASSIGN_OR_RETURN(nlohmann::json listing,
                      run_ffprobe_json(tools, path,
                                       {"-select_streams", std::to_string(index),
                                        "-read_intervals", start, "-show_entries",
                                        "packet=pts_time,duration_time"},
                                       cancel));
  std::optional<double> end;
  PacketCursor cursor{listing.is_object() && listing.contains("packets") ? &listing["packets"]
                                                                          : nullptr};
  while (const auto t = next_packet_time(cursor)) {
    // The maximum is kept rather than the last packet's end, as packets need not be listed in
    // order of time. A packet without a duration counts by its start.
    const double e = t->pts_time + t->duration_time.value_or(0.0);
    if (!end || e > *end) end = e;
  }
  if (end && !(*end > 0)) end.reset();
  return end;
}

namespace {

// Where the encode and the check of the output start in the job's progress.
constexpr double kEncodeFrom = 0.05, kVerifyFrom = 0.92;
// How far the output's duration may stray from the expected one: this share of it, and never
// less than kDurationSlackSeconds.
constexpr double kDurationSlackShare = 0.001, kDurationSlackSeconds = 0.06;

// The stream: a video item's default audio stream, else the first; null when there is none.
const AudioStream* chosen_stream(const MediaProbe& probe, bool video_item) {
  // Audio items ignore the default flag and take the first stream. The pointer refers into the
  // probe, which must outlive it.
  if (video_item)
    for (const AudioStream& a : probe.audio)
      if (a.is_default) return &a;
  return probe.audio.empty() ? nullptr : &probe.audio.front();
}

// The expected duration: the stream's own, else the end of its packets, else the container's;
// an elementary stream's is measured by decoding it. `own` says whether the stream gave one.
struct ExpectedDuration {
  double seconds = 0;
  bool own = false;
};
StopOr<ExpectedDuration> expected_duration(const JobContext& job, const MediaProbe& probe,
                                           const AudioStream& stream) {
  std::optional<double> own = stream.duration;
  if (!own) {
    auto end = stream_end_from_packets(job.tools, job.item.path, stream.index, probe.duration,
                                       job.cancel);
    // Only cancellation stops the job here. Any other listing error leaves the stream's length
    // unknown, and the container's duration stands in for it.
    if (!end.ok() && end.error().code == ErrorCode::cancelled) return Stop::cancel();
    if (end.ok()) own = *end;
  }
  if (is_elementary_stream(probe.format_name)) {
    // No container holds the duration: the decode measures it.
    auto decoded = decoded_duration(job.tools, job.cancel, job.item.path, stream.index,
                                    own.value_or(probe.duration),
                                    analyze_progress(job_report(job.progress)));
    if (!decoded.ok()) return std::move(decoded).error();
    // The measured time replaces even a duration the stream reported, since for raw streams that
    // figure is an estimate. A decode that fails ends the job, unlike a failed packet listing.
    if (*decoded) own = *decoded;
  }
  // The flag is also true for an end found from packets or by decoding; it is false only when the
  // container's duration had to serve. The floor keeps the expected duration above zero.
  return ExpectedDuration{std::max(own.value_or(probe.duration), 0.001), own.has_value()};
}

// The ffmpeg command line that writes the stream (and an audio item's cover) to job.tmp.
Args audio_args(const JobContext& job, const MediaProbe& probe, const AudioStream& stream,
                const AudioJob& run, bool cover, std::string_view muxer, const FfmpegCaps& caps) {
  const bool video_item = job.item.kind == FileKind::video;
  const FileFormat out_format = job.plan.target_format;
  Args args;
  push_common_args(args);
  push_media_input(args, job.item.path);
  push_flag_value(args, "-map", "0:" + std::to_string(stream.index));
  // The caller sets the flag only when the probe found a cover, so the dereference relies on that.
  // The disposition addresses the first video stream of the output, which is the cover, as the
  // only other mapped stream is audio.
  if (cover) {
    push_flag_value(args, "-map", "0:" + std::to_string(probe.cover->index));
    extend_strings(args, {"-c:v", "copy", "-disposition:v:0", "attached_pic"});
  }
  extend_strings(args, {"-map_metadata", "0", "-map_chapters", "0"});
  // Copying the global metadata would also carry over the brand tags of a video container; an
  // empty value removes each one.
  if (video_item)
    extend_strings(args, {"-vn", "-sn", "-dn", "-metadata", "major_brand=", "-metadata",
                          "minor_version=", "-metadata", "compatible_brands="});
  if (run.copy) {
    extend_strings(args, {"-c:a", "copy"});
    if (out_format == FileFormat::mp3) extend_strings(args, {"-id3v2_version", "3"});
  } else {
    const Args enc = audio_encoder_args(run.target.codec, run.target.bitrate, stream, caps.encoders);
    args.insert(args.end(), enc.begin(), enc.end());
  }
  // The container is named outright, so it does not depend on the temporary file's extension. The
  // path comes last because ffmpeg applies the options before it to that output.
  push_flag_value(args, "-f", std::string(muxer));
  push_arg(args, job.tmp.string());
  return args;
}

// What the check reads back from the written file.
struct WrittenAudio {
  std::string codec;
  double duration = 0;
  bool picture = false;  // a video stream or a cover
  bool cover = false;
};

// A FLAC file read from its own header (no ffprobe start); none when the header does not give
// the stream's length, and the probe then reads it.
std::optional<WrittenAudio> read_written_flac(const JobContext& job) {
  auto file = guarded_open(job.roots, job.tmp.string());
  if (!file.ok()) return std::nullopt;
  const int fd = file->get();
  // The reader borrows the descriptor, which stays open as long as the file object above lives. A
  // short read returns fewer bytes, and an error or end of file returns an empty string.
  const auto header = read_flac_header([fd](std::uint64_t at, std::size_t n) {
    std::string b(n, '\0');
    const ssize_t got = ::pread(fd, b.data(), n, static_cast<off_t>(at));
    b.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return b;
  });
  if (!header || !header->duration()) return std::nullopt;
  return WrittenAudio{"flac", *header->duration(), header->picture, header->picture};
}

StopOr<WrittenAudio> read_written(const JobContext& job) {
  if (job.plan.target_format == FileFormat::flac)
    if (auto flac = read_written_flac(job)) return *flac;
  auto out_probe = probe_media(job.tools, job.tmp.string(), job.cancel);
  if (!out_probe.ok()) {
    const CoreError& e = out_probe.error();
    // Cancellation is passed on as such, so that a user's stop is not reported as a bad output.
    // Other probe errors count as a failed check.
    if (e.code == ErrorCode::cancelled) return Stop::cancel();
    return verify_failed("the output does not decode: " + std::string(error_code_name(e.code)) +
                         ": " + e.message);
  }
  const MediaProbe& out = *out_probe;
  if (out.audio.empty()) return verify_failed("the output has no audio stream");
  const AudioStream& got = out.audio.front();
  return WrittenAudio{got.codec_name, got.duration.value_or(out.duration),
                      out.video.has_value() || out.cover.has_value(), out.cover.has_value()};
}

// Reads the written file back: one audio stream of the expected codec and duration, no
// picture left in extracted audio, the cover kept.
std::optional<Stop> check_output(const JobContext& job, const AudioStream& stream,
                                 const AudioJob& run, const ExpectedDuration& expected, bool cover) {
  const bool video_item = job.item.kind == FileKind::video;
  auto written = read_written(job);
  if (!written.ok()) return std::move(written).error();
  const WrittenAudio& got = *written;
  if (run.copy) {
    if (normalise_audio_codec(got.codec) != normalise_audio_codec(stream.codec_name))
      return verify_failed("expected a copy of " + stream.codec_name + ", got " + got.codec);
  } else if (!audio_codec_matches(run.target.codec, got.codec)) {
    return verify_failed("expected " + run.target.codec + ", got " + got.codec);
  }
  const double d = expected.seconds;
  const double actual = got.duration;
  // The fixed slack rules up to 60 s and the share beyond it: 10 s allows 0.06 s, 300 s allows 0.3
  // s.
  const double tolerance = std::max(d * kDurationSlackShare, kDurationSlackSeconds);
  const bool too_long = actual - d > tolerance;
  // A video's container can outlast its audio, so a short extraction is accepted when only the
  // container's duration was known. Output that runs too long is refused in every case.
  const bool too_short = d - actual > tolerance && (!video_item || expected.own);
  if (too_long || too_short)
    return verify_failed("duration " + fixed3(actual) + " s, expected " + fixed3(d) +
                         " s (\u00B1 " + fixed3(tolerance) + ")");
  if (video_item && got.picture) return verify_failed("the extracted audio still has a picture");
  if (cover && !got.cover) return verify_failed("the cover art was lost");
  return std::nullopt;
}

// The skip of an output in the source's own format that is no smaller than the source (a
// FLAC file already packed harder): the original stays, with the reason.
std::optional<EngineSkipped> not_smaller(const JobContext& job, const AudioJob& run) {
  // Conversions and copies are kept whatever their size. An equal size counts as not smaller, and
  // if the size cannot be read the output is kept.
  if (job.plan.action != PlanAction::compress || run.copy) return std::nullopt;
  auto meta = guarded_metadata(job.roots, job.tmp.string());
  if (!meta.ok() || meta->size < job.item.size) return std::nullopt;
  return EngineSkipped{"alreadyMinimal", "re-encoded as " + run.target.codec + " it is " +
                                             std::to_string(meta->size) + " bytes, not below the "
                                             "source's " + std::to_string(job.item.size)};
}

}  // namespace

EngineOutcome audio_compress(const JobContext& job, CapsCache& cache) {
  job.progress.report(Phase::analyze, 0.0);
  auto caps = ffmpeg_caps(cache, job.tools, job.cancel);
  if (!caps.ok()) return outcome_of(Stop::fail(std::move(caps).error()));
  auto probed = probe_media(job.tools, job.item.path, job.cancel);
  if (!probed.ok()) return outcome_of(Stop::fail(std::move(probed).error()));
  const MediaProbe& probe = *probed;
  const bool video_item = job.item.kind == FileKind::video;

  const AudioStream* stream = chosen_stream(probe, video_item);
  if (!stream) {
    const std::string message = job.item.name + " has no audio stream";
    // A silent video is a normal case and is skipped, while an audio item without audio is a
    // failure.
    if (video_item) return EngineSkipped{"noAudio", message};
    return EngineFailed{core_error(ErrorCode::unsupported, message)};
  }

  AudioJob run;
  if (video_item) {
    auto t = extraction_target(job, probe, *stream);
    if (auto* skip = std::get_if<EngineSkipped>(&t)) return std::move(*skip);
    run = std::move(std::get<AudioJob>(t));
  } else {
    // Audio items leave the copy flag false, so they are encoded or skipped, never copied. The
    // picker's skip is final here, unlike in an extraction.
    auto t = pick_audio_target(job.plan, job.recipe, probe.bit_rate, *stream);
    if (auto* skip = std::get_if<EngineSkipped>(&t)) return std::move(*skip);
    run.target = std::move(std::get<AudioTarget>(t));
  }

  const FileFormat out_format = job.plan.target_format;
  const auto muxer = muxer_name(out_format);
  // Checked before the expected duration is worked out, because that step may decode the whole
  // input.
  if (!muxer)
    return EngineFailed{core_error(
        ErrorCode::unsupported, "cannot write " + std::string(format_name(out_format)) + " audio")};

  auto expected = expected_duration(job, probe, *stream);
  if (!expected.ok()) return outcome_of(std::move(expected).error());

  job.progress.report(Phase::encode, kEncodeFrom);
  // A cover is carried only for audio items, and only when the output format accepts its codec.
  // The same flag drives both the command and the check, so a cover that was left out on purpose
  // is not reported as lost.
  const bool cover = !video_item && probe.cover && carries_cover(out_format, probe.cover->codec_name);
  const Args args = audio_args(job, probe, *stream, run, cover, *muxer, **caps);
  auto ran = run_ffmpeg(job.tools, job.cancel, args, {job.item.path, job.tmp.string()},
                        audio_encode_progress(job_report(job.progress)), expected->seconds);
  if (!ran.ok()) return outcome_of(std::move(ran).error());

  job.progress.report(Phase::verify, kVerifyFrom);
  // The check precedes the size comparison, so a broken output fails the job even when it would
  // have been dropped for its size.
  if (auto stop = check_output(job, *stream, run, *expected, cover)) return outcome_of(std::move(*stop));
  if (auto kept = not_smaller(job, run)) return std::move(*kept);

  EngineDone done;
  done.output = job.tmp;
  done.ext = job.plan.target_ext;
  done.changed = run.target.changed;  // false for copies
  done.format = out_format;
  return done;
}

}  // namespace qm::media
