/*
 * Builds and runs one ffmpeg command that copies the video stream into the target container, with
 * audio copied, converted losslessly or left out, and then checks the result. Codec and rotation
 * limits are tested before any argument is built, so an impossible copy fails without starting
 * ffmpeg. The track counts and the hvc1 choice made while building the command become the
 * expectations that the output is verified against.
 */
#include "engine/video/remux.h"

#include <algorithm>
#include <cmath>

#include "engine/video/ffmpeg_args.h"
#include "engine/video/ffmpeg_progress.h"
#include "engine/video/run_ffmpeg.h"
#include "engine/video/verify_output.h"
#include "engine/video/vmaf_search.h"
#include "tools/media_input.h"

namespace qm::media {

// MP4 and WebM list what they take, so an unfamiliar codec is refused; MOV and MKV list what they
// do not take, so an unfamiliar codec is let through to ffmpeg.
bool video_copy_accepted(FileFormat target, std::string_view c) {
  auto one_of = [c](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), c) != names.end();
  };
  switch (target) {
    case FileFormat::mp4:
      return one_of({"h264", "hevc", "av1", "vp9", "mpeg4", "mjpeg", "mpeg2video", "mpeg1video"});
    case FileFormat::webm: return one_of({"vp8", "vp9", "av1"});
    case FileFormat::mov:
      return !one_of({"vp8", "vc1", "theora", "dvvideo", "wmv1", "wmv2", "wmv3", "flv1", "rv10",
                      "rv20", "rv30", "rv40"});
    case FileFormat::mkv: return !one_of({"rv10", "rv20", "rv30", "rv40"});
    default: return false;
  }
}

std::optional<std::string_view> lossless_audio_encoder(FileFormat target) {
  switch (target) {
    case FileFormat::mkv: return "flac";
    case FileFormat::mov:
    case FileFormat::mp4: return "alac";
    default: return std::nullopt;
  }
}

EngineOutcome remux_media(const MediaRoute& route) {
  const JobContext& job = route.job;
  const MediaStream& v = route.video;
  const FileFormat target = job.plan.target_format;
  const std::string format(format_name(target));
  if (!video_copy_accepted(target, v.codec_name))
    return EngineFailed{core_error(ErrorCode::unsupported,
                                   v.codec_name + " video cannot be copied into " + format +
                                       " without re-encoding")};
  if (rotation_needs_encode(route))
    return EngineFailed{core_error(ErrorCode::unsupported,
                                   format + " cannot hold the video's rotation without re-encoding")};
  Args a;
  push_common_args(a);
  push_media_input(a, route.input.string());
  // Streams are mapped by their index in the input, not by type, so the stream the probe chose is
  // the one copied even when the file has several video streams.
  push_flag_value(a, "-map", "0:" + std::to_string(v.index));
  push_arg_pair(a, "-c:v", "copy");
  // Apple players expect HEVC under the "hvc1" tag; the same flag is handed to verification below.
  const bool hvc1 = v.codec_name == "hevc" && (target == FileFormat::mp4 ||
                                               target == FileFormat::mov ||
                                               target == FileFormat::m4a);
  if (hvc1) push_arg_pair(a, "-tag:v", "hvc1");

  // Counts output tracks, which is how "-c:a:N" numbers them: input streams 1 and 3 become audio
  // tracks 0 and 1. It stays 0 when audio is removed, and verification then expects no audio.
  std::uint64_t audio_tracks = 0;
  if (job.recipe.video.audio == VideoAudioChoice::remove) {
    push_arg(a, "-an");
  } else {
    for (const AudioStream& s : route.probe.audio) {
      const std::string track = std::to_string(audio_tracks);
      push_flag_value(a, "-map", "0:" + std::to_string(s.index));
      if (container_accepts_audio(target, s.codec_name)) {
        push_arg_pair(a, "-c:a:" + track, "copy");
      } else if (const auto enc = lossless_audio_encoder(target);
                 enc && route.caps->encoders.count(std::string(*enc))) {
        push_arg_pair(a, "-c:a:" + track, *enc);
      } else {
        // One track that can be neither copied nor converted fails the whole job, so a track is
        // not silently dropped. This includes the case where the needed encoder is absent from
        // this ffmpeg.
        return EngineFailed{core_error(ErrorCode::unsupported, s.codec_name +
                                                                   " audio cannot go into " +
                                                                   format + " without loss")};
      }
      ++audio_tracks;
    }
  }
  auto [subs, sub_count] = subtitle_map_args(route.probe.subtitles, target, 0);
  a.insert(a.end(), subs.begin(), subs.end());
  auto muxer = container_name(job.plan);
  if (!muxer.ok()) return EngineFailed{std::move(muxer).error()};
  const Args tail = output_tail_args(target, 0, *muxer);
  a.insert(a.end(), tail.begin(), tail.end());
  push_arg(a, job.tmp.string());

  // The video's own duration is used when positive, else the container's; progress and
  // verification share the value.
  const double d = v.duration && *v.duration > 0 ? *v.duration : route.probe.duration;
  auto ran = run_ffmpeg(job.tools, job.cancel, a, {route.input.string(), job.tmp.string()},
                        progress_span(job_report(job.progress), Phase::encode, 0.05, 0.9), d);
  if (!ran.ok()) return outcome_of(std::move(ran).error());

  job.progress.report(Phase::verify, 0.92);
  VerifyExpectations x;
  x.codec = v.codec_name;
  x.require_hvc1 = hvc1;
  x.duration = d;
  x.frame_tolerance = frame_time_tolerance(route, std::nullopt);
  x.audio_tracks = audio_tracks;
  x.subtitle_tracks = sub_count;
  x.displayed = displayed_size(v);
  auto verified = verify_output(job, x);
  if (!verified.ok()) return outcome_of(std::move(verified).error());
  // No quality score is passed, since the picture was not re-encoded.
  return finish_media_outcome(route, std::nullopt, {});
}

}  // namespace qm::media
