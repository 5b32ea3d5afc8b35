// audio_bench [work folder]
//
// The audio engine's job against one plain ffmpeg command with the same encoder arguments, on a
// generated 10-minute stereo FLAC source, for AAC, MP3, Opus and FLAC targets. Prints the output
// bytes ratio (engine / plain; goal 1.00 ± 0.01), the wall-time ratio and the processor-time
// ratio (the engine's probe and verification overhead: one ffprobe of the source, one of the
// output; goal ≤ 1.2), each time the best of three alternating runs. Uses ffmpeg and ffprobe
// from PATH. The files go into a
// fresh folder under the work folder (default: the current folder), removed at the end.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/video/audio_target.h"
#include "engine/video/ffmpeg_args.h"
#include "engine/video/media_engines.h"
#include "engine/video/media_probe.h"
#include "jobs/job_context.h"
#include "jobs/job_queue.h"

#include "bench_common.h"

namespace {

namespace fs = std::filesystem;
using namespace qm;
using bench::Clock;
using bench::quote;
using bench::seconds_since;

using bench::cpu_now;

struct Target {
  const char* name;
  PlanAction action;
  FileFormat format;
  const char* ext;
  const char* codec;
};

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = fs::absolute(argc > 1 ? argv[1] : ".");
  const fs::path dir = work / ("audio-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "data");
  const fs::path source = dir / "source.flac";
  std::printf("making a 10-minute stereo source...\n");
  const std::string make = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                           "'anoisesrc=d=600:c=pink:a=0.1' -f lavfi -i 'sine=f=440:d=600' "
                           "-filter_complex '[0][1]amix=inputs=2,aformat=channel_layouts=stereo' "
                           "-c:a flac " + quote(source.string());
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "audio_bench: ffmpeg could not make the source\n");
    return 1;
  }

  auto roots = std::make_shared<AllowedRoots>();
  if (!add_allowed_root(*roots, dir.string()).ok()) return 1;
  EngineLocator locator = engine_locator_new();
  locator.engines_dir.reset();
  ToolContext tools = tool_context_new(locator, roots);
  JobEnvironment env{tools, backup_store_new(dir / "data" / "backups", roots), dir / "scratch",
                     roots, nullptr, open_journal(dir / "data", roots)};
  auto queue = std::make_shared<JobQueue>(std::move(env), 1);
  media::AudioEngine engine;

  Item item;
  item.id = "i1";
  item.path = source.string();
  item.name = source.filename().string();
  item.dir = dir.string();
  item.kind = FileKind::audio;
  item.format = FileFormat::flac;
  item.size = fs::file_size(source);
  Recipe recipe;
  CancelToken cancel;
  auto probe = media::probe_media(tools, source.string(), cancel);
  auto caps = media::ffmpeg_caps(engine.caps_cache(), tools, cancel);
  if (!probe.ok() || !caps.ok() || probe->audio.empty()) {
    std::fprintf(stderr, "audio_bench: ffprobe or ffmpeg failed\n");
    return 1;
  }

  const Target targets[] = {
      {"aac", PlanAction::convert, FileFormat::m4a, "m4a", "aac"},
      {"mp3", PlanAction::convert, FileFormat::mp3, "mp3", "mp3"},
      {"opus", PlanAction::convert, FileFormat::opus, "opus", "opus"},
      {"flac", PlanAction::compress, FileFormat::flac, "flac", "flac"},
  };
  std::printf("%-5s %12s %12s %8s %9s %9s %8s %9s %9s %8s\n", "codec", "engine B", "plain B",
              "bytes", "engine s", "plain s", "time", "engine c", "plain c", "cpu");
  int status = 0;
  for (const Target& t : targets) {
    Plan plan;
    plan.id = "i1";
    plan.action = t.action;
    plan.engine = "audio";
    plan.target_format = t.format;
    plan.target_ext = t.ext;
    plan.target_codec = t.codec;

    const fs::path out = dir / (std::string(".engine.") + t.ext);
    const fs::path scratch = dir / "scratch" / "job";
    ProgressReporter progress(queue, "i1", Clock::now());
    const JobContext ctx{item, plan, recipe, out, scratch, cancel, progress, *roots, tools};
    // Wall and processor seconds of one run; wall −1 when it failed.
    struct Took {
      double wall, cpu;
    };
    auto run_engine = [&]() -> Took {
      const auto e0 = Clock::now();
      const double c0 = cpu_now();
      const EngineOutcome outcome = engine.compress(ctx);
      const double s = seconds_since(e0);
      return {std::holds_alternative<EngineDone>(outcome) ? s : -1.0, cpu_now() - c0};
    };

    // The plain command: the same stream, metadata and encoder arguments, no probe or check.
    auto picked = media::pick_audio_target(plan, recipe, probe->bit_rate, probe->audio[0]);
    const auto& target = std::get<media::AudioTarget>(picked);
    const auto enc = media::audio_encoder_args(target.codec, target.bitrate, probe->audio[0],
                                               (*caps)->encoders);
    const fs::path plain = dir / (std::string("plain.") + t.ext);
    std::string cmd = "ffmpeg -hide_banner -nostdin -y -loglevel error -i " +
                      quote(source.string()) + " -map 0:0 -map_metadata 0 -map_chapters 0";
    for (const auto& a : enc) cmd += " " + quote(a);
    cmd += " -f " + std::string(*media::muxer_name(t.format)) + " " + quote(plain.string());
    auto run_plain = [&]() -> Took {
      const auto p0 = Clock::now();
      const double c0 = cpu_now();
      const bool ok = std::system(cmd.c_str()) == 0;
      return {ok ? seconds_since(p0) : -1.0, cpu_now() - c0};
    };
    double engine_s = 1e300, plain_s = 1e300, engine_c = 1e300, plain_c = 1e300;
    bool failed = false;
    for (int rep = 0; rep < 3 && !failed; ++rep) {
      const Took e = run_engine();
      const Took p = run_plain();
      failed = e.wall < 0 || p.wall < 0;
      engine_s = std::min(engine_s, e.wall);
      plain_s = std::min(plain_s, p.wall);
      engine_c = std::min(engine_c, e.cpu);
      plain_c = std::min(plain_c, p.cpu);
    }
    if (failed) {
      std::fprintf(stderr, "audio_bench: the %s job or its plain command failed\n", t.name);
      status = 1;
      continue;
    }
    const auto eb = fs::file_size(out);
    const auto pb = fs::file_size(plain);
    std::printf("%-5s %12ju %12ju %8.3f %9.2f %9.2f %8.3f %9.2f %9.2f %8.3f\n", t.name,
                static_cast<uintmax_t>(eb), static_cast<uintmax_t>(pb),
                static_cast<double>(eb) / static_cast<double>(pb), engine_s, plain_s,
                engine_s / plain_s, engine_c, plain_c, engine_c / plain_c);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
