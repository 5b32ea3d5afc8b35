// vmaf_bench REF DIST [--frames] [--subsample=N]: the pooled VMAF of DIST against REF (and the
// per-frame rows with --frames), decoded as measure_vmaf decodes them, with the CPU seconds of
// the decode (ffmpeg) and of the scoring (this process).
// vmaf_bench (no arguments): the golden rows of the reference tool (../shared/fixtures/vmaf, or
// QM_VMAF_GOLDEN, and its small/ folder) with ours − golden per case, then the speed at 1280x720
// and 1920x1080 over 10 s in CPU time: decoding and scoring through the engine on one scoring
// thread ÷ a plain decode of both streams, the scorer's own time per frame and pixel against the
// decode's, and ÷ the reference tool ("vmaf" on PATH, fed y4m) when there is one. With
// QM_VMAF_FFMPEG (an ffmpeg with the libvmaf filter; QM_VMAF_MODEL the model file a libvmaf 1.x
// filter needs), also ours ÷ that filter's CPU time, and small pictures (17x17 to 65x33) frame by
// frame against it.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/video/media_probe.h"
#include "engine/video/vmaf_quality.h"
#include "fs/allowed_roots.h"
#include "tools/engine_locator.h"

namespace fs = std::filesystem;
using namespace qm;
using namespace qm::media;

namespace {

struct Env {
  SharedRoots roots = std::make_shared<AllowedRoots>();
  ToolContext tools;
  CancelToken never;
  Env() {
    (void)add_allowed_root(*roots, "/");
    tools = tool_context_new(engine_locator_new(), roots);
  }
};

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// The comparison options measure_vmaf's callers use: the reference's displayed size, 8-bit
// unless the reference is deeper.
std::optional<VmafOptions> options_for(Env& e, const fs::path& ref) {
  auto probed = probe_media(e.tools, ref.string(), e.never);
  if (!probed.ok() || !probed->video) return std::nullopt;
  VmafOptions o;
  o.reference_index = probed->video->index;
  std::tie(o.width, o.height) = displayed_size(*probed->video);
  o.pix_fmt = probed->video->bit_depth > 8 ? "yuv420p10le" : "yuv420p";
  return o;
}

StopOr<vmaf::ScoreResult> score(Env& e, const fs::path& ref, const fs::path& dist,
                                const VmafOptions& o, unsigned threads) {
  return score_vmaf(e.tools, e.never, dist, ref, o, ignore_progress(), 10.0, threads);
}

// CPU seconds (user + system) of this process (`who` RUSAGE_SELF) or of its waited-for
// children (RUSAGE_CHILDREN).
double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

int pair(const fs::path& ref, const fs::path& dist, bool frames, unsigned subsample) {
  Env e;
  auto o = options_for(e, ref);
  if (!o) {
    std::fprintf(stderr, "vmaf_bench: cannot probe %s\n", ref.c_str());
    return 1;
  }
  o->n_subsample = subsample;
  const double child0 = cpu_seconds(RUSAGE_CHILDREN), self0 = cpu_seconds(RUSAGE_SELF);
  auto r = score(e, ref, dist, *o, vmaf_threads());
  const double child = cpu_seconds(RUSAGE_CHILDREN) - child0, self = cpu_seconds(RUSAGE_SELF) - self0;
  if (!r.ok()) {
    std::fprintf(stderr, "vmaf_bench: scoring failed\n");
    return 1;
  }
  if (frames)
    for (const auto& f : r->frames)
      std::printf("%5llu adm2 %.6f motion2 %.6f vif %.6f %.6f %.6f %.6f vmaf %.6f\n",
                  static_cast<unsigned long long>(f.index), f.features.adm2, f.features.motion2,
                  f.features.vif[0], f.features.vif[1], f.features.vif[2], f.features.vif[3],
                  f.vmaf);
  std::printf("vmaf mean %.6f min %.6f harmonic mean %.6f (%zu frames)\n", r->pooled.mean,
              r->pooled.min, r->pooled.harmonic_mean, r->frames.size());
  std::fprintf(stderr, "CPU seconds: decode (ffmpeg) %.3f, scoring %.3f, %llu frames read\n", child,
               self, static_cast<unsigned long long>(r->frames_read));
  return 0;
}

// The golden rows of `dir` (its cases.tsv and per case NAME.json, features per frame directly
// or under "metrics", as the tool's versions write them), ours − golden per case; fails past
// `frame_goal` on any frame's VMAF or 0.05 on a mean.
int golden(Env& e, const fs::path& dir, double frame_goal) {
  std::ifstream cases(dir / "cases.tsv");
  if (!cases) {
    std::fprintf(stderr, "vmaf_bench: no golden rows in %s\n", dir.c_str());
    return 1;
  }
  std::printf("%-22s %7s %11s %11s %9s %12s %12s\n", "case", "frames", "ours mean", "golden",
              "ours-gold", "worst frame", "worst feature");
  std::string line;
  int status = 0;
  while (std::getline(cases, line)) {
    const std::string name = line.substr(0, line.find('\t'));
    if (name.empty()) continue;
    fs::path dist = dir / (name + ".dist.mp4");
    if (!fs::exists(dist)) dist = dir / (name + ".dist.webm");
    auto o = options_for(e, dir / (name + ".ref.mkv"));
    std::ifstream gin(dir / (name + ".json"));
    nlohmann::json g;
    gin >> g;
    if (!o) return 1;
    auto r = score(e, dir / (name + ".ref.mkv"), dist, *o, vmaf_threads());
    if (!r.ok() || r->frames.size() != g["frames"].size()) {
      std::printf("%-22s failed\n", name.c_str());
      status = 1;
      continue;
    }
    double worst = 0, worst_feature = 0;
    for (const auto& f : r->frames) {
      const auto& frame = g["frames"][f.index];
      const auto& gf = frame.contains("metrics") ? frame["metrics"] : frame;
      worst = std::max(worst, std::abs(f.vmaf - gf["vmaf"].get<double>()));
      const double ours[6] = {f.features.adm2,   f.features.motion2, f.features.vif[0],
                              f.features.vif[1], f.features.vif[2],  f.features.vif[3]};
      const char* keys[6] = {"integer_adm2",       "integer_motion2",    "integer_vif_scale0",
                             "integer_vif_scale1", "integer_vif_scale2", "integer_vif_scale3"};
      for (int k = 0; k < 6; ++k)
        worst_feature = std::max(worst_feature, std::abs(ours[k] - gf[keys[k]].get<double>()));
    }
    const auto& pooled = g[g.contains("pooled") ? "pooled" : "pooled_metrics"];
    const double gm = pooled["vmaf"]["mean"].get<double>();
    std::printf("%-22s %7zu %11.6f %11.6f %+9.6f %12.6f %12.6f\n", name.c_str(), r->frames.size(),
                r->pooled.mean, gm, r->pooled.mean - gm, worst, worst_feature);
    if (worst > frame_goal || std::abs(r->pooled.mean - gm) > 0.05) status = 1;
  }
  std::printf("goal every frame within %.2f of the golden rows of %s: %s\n", frame_goal,
              dir.filename().c_str(), status == 0 ? "met" : "missed");
  return status;
}

// CPU seconds of `cmd` run by the shell (its waited-for children).
double child_cpu(const std::string& cmd, bool* ok = nullptr) {
  const double before = cpu_seconds(RUSAGE_CHILDREN);
  const int rc = sh(cmd);
  if (ok) *ok = rc == 0;
  return cpu_seconds(RUSAGE_CHILDREN) - before;
}

// The reference tool's CPU time on the same pair, given as y4m as it reads it: its y4m decode
// and scoring on one thread. None when no "vmaf" program is on PATH.
std::optional<double> reference_cpu(const fs::path& dir, const fs::path& ref, const fs::path& dist) {
  if (sh("command -v vmaf >/dev/null 2>&1") != 0) return std::nullopt;
  const fs::path ry = dir / "ref.y4m", dy = dir / "dist.y4m";
  if (!fs::exists(dy) &&
      (sh("ffmpeg -hide_banner -loglevel error -nostdin -y -i " + ref.string() +
          " -pix_fmt yuv420p -f yuv4mpegpipe " + ry.string()) != 0 ||
       sh("ffmpeg -hide_banner -loglevel error -nostdin -y -i " + dist.string() +
          " -pix_fmt yuv420p -f yuv4mpegpipe " + dy.string()) != 0))
    return std::nullopt;
  bool ok = false;
  const double cpu = child_cpu("vmaf -r " + ry.string() + " -d " + dy.string() +
                                   " --threads 1 -q -o /dev/null",
                               &ok);
  if (!ok) return std::nullopt;
  return cpu;
}

// One size's speed over 10 s at 30 frames a second, in CPU seconds: a plain decode of both
// streams, the same decode through the comparison's filters, and decoding and scoring through
// the engine on one scoring thread (ffmpeg's part and the scorer's); per frame and pixel too.
int speed_at(Env& e, int w, int h) {
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  const fs::path dir = fs::temp_directory_path() / "qm-vmaf-bench";
  fs::create_directories(dir);
  const bool big = w == 1920 && h == 1080;  // the pair tool_speed reads too
  const fs::path ref = dir / (big ? "ref.mp4" : "ref-" + size + ".mp4");
  const fs::path dist = dir / (big ? "dist.mp4" : "dist-" + size + ".mp4");
  if (!fs::exists(dist)) {
    std::printf("making a 10 s %s pair...\n", size.c_str());
    if (sh("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=s=" + size +
           ":r=30:d=10 -vf noise=alls=8:allf=t -c:v libx264 -preset veryfast -crf 14 " +
           ref.string()) != 0 ||
        sh("ffmpeg -hide_banner -loglevel error -nostdin -y -i " + ref.string() +
           " -c:v libx264 -preset veryfast -crf 30 " + dist.string()) != 0)
      return 1;
  }
  auto o = options_for(e, ref);
  if (!o) return 1;
  o->rate = 30;
  const double decode = child_cpu("ffmpeg -hide_banner -loglevel error -nostdin -y -i " +
                                  dist.string() + " -i " + ref.string() +
                                  " -map 0:v -map 1:v -f null -");
  const double graph = child_cpu("ffmpeg -hide_banner -loglevel quiet -nostdin -y -i " +
                                 dist.string() + " -i " + ref.string() + " -lavfi '" +
                                 vmaf_filter_graph(*o) + "' -fps_mode passthrough -f null -");
  const double child1 = cpu_seconds(RUSAGE_CHILDREN), self1 = cpu_seconds(RUSAGE_SELF);
  auto t0 = std::chrono::steady_clock::now();
  auto one = score(e, ref, dist, *o, 1);
  const double single = seconds_since(t0);
  const double ffmpeg_cpu = cpu_seconds(RUSAGE_CHILDREN) - child1;
  const double scorer_cpu = cpu_seconds(RUSAGE_SELF) - self1;
  const unsigned n = vmaf_threads();
  t0 = std::chrono::steady_clock::now();
  auto all = score(e, ref, dist, *o, n);
  const double many = seconds_since(t0);
  if (!one.ok() || !all.ok()) return 1;
  const double ours = ffmpeg_cpu + scorer_cpu;
  const double frames = static_cast<double>(one->frames.size());
  const double per = 1e9 / (frames * w * h);  // seconds to ns per frame and pixel
  std::printf("%s, %.0f frames, CPU seconds: plain decode of both streams %.2f; decode "
              "through the comparison filters %.2f; decode + score on 1 thread %.2f (ffmpeg "
              "%.2f + scorer %.2f)\n",
              size.c_str(), frames, decode, graph, ours, ffmpeg_cpu, scorer_cpu);
  std::printf("  per frame and pixel: scorer %.2f ns, plain decode of the pair %.2f ns "
              "(scorer / decode %.2fx)\n",
              scorer_cpu * per, decode * per, scorer_cpu / decode);
  std::printf("  wall seconds: decode + score on 1 thread %.2f, on %u threads %.2f\n", single,
              n, many);
  std::printf("  goal decode + score <= 2.0x a plain decode: %.2fx\n", ours / decode);
  if (const auto ref_cpu = reference_cpu(dir, ref, dist))
    std::printf("  goal decode + score <= 1.2x the reference tool (y4m, 1 thread, %.2f s): %.2fx\n",
                *ref_cpu, ours / *ref_cpu);
  else
    std::printf("  goal decode + score <= 1.2x the reference tool: not measured (no \"vmaf\" "
                "program on PATH)\n");
  return 0;
}

int speed(Env& e) {
  const int a = speed_at(e, 1280, 720);
  const int b = speed_at(e, 1920, 1080);
  return a != 0 ? a : b;
}

// An ffmpeg whose "libvmaf" filter scores `dist` against `ref` (QM_VMAF_FFMPEG; QM_VMAF_MODEL
// names the model file a libvmaf 1.x filter needs), writing its XML log to `log`; the per-frame
// "adm2" and "vmaf" values (or "integer_adm2"), none when it fails. `cpu` gets its CPU seconds.
std::optional<std::vector<std::pair<double, double>>> tool_frames(const fs::path& ref,
                                                                  const fs::path& dist,
                                                                  const fs::path& log,
                                                                  double* cpu = nullptr) {
  const char* tool = std::getenv("QM_VMAF_FFMPEG");
  if (!tool) return std::nullopt;
  const char* model = std::getenv("QM_VMAF_MODEL");
  const std::string options =
      (model ? "model_path=" + std::string(model) : std::string("model=version=vmaf_v0.6.1")) +
      ":n_threads=1:log_fmt=xml:log_path=" + log.string();
  bool ok = false;
  const double c = child_cpu(
      std::string(tool) + " -hide_banner -loglevel error -nostdin -i " + dist.string() + " -i " +
          ref.string() +
          " -lavfi '[0:v]settb=1/1000,setpts=N,format=yuv420p[d];[1:v]settb=1/1000,setpts=N,"
          "format=yuv420p[r];[d][r]libvmaf=" + options + "' -f null - >/dev/null 2>&1",
      &ok);
  if (cpu) *cpu = c;
  if (!ok) return std::nullopt;
  std::ifstream in(log);
  std::vector<std::pair<double, double>> rows;
  auto value = [](const std::string& line, const std::string& key) -> std::optional<double> {
    const auto at = line.find(" " + key + "=\"");
    if (at == std::string::npos) return std::nullopt;
    return std::atof(line.c_str() + at + key.size() + 3);
  };
  for (std::string line; std::getline(in, line);) {
    if (line.find("<frame ") == std::string::npos) continue;
    auto adm = value(line, "adm2");
    if (!adm) adm = value(line, "integer_adm2");
    const auto vmaf = value(line, "vmaf");
    if (adm && vmaf) rows.emplace_back(*adm, *vmaf);
  }
  return rows;
}

// Small pictures, ours against the tool of QM_VMAF_FFMPEG per frame: a grainy test pattern made
// at four times the size and scaled down (odd sizes through "scale=", as lavfi sources round
// them), 20 frames, against x264 CRF 30 of it (4:4:4 where 4:2:0 takes no odd side).
int small_sizes(Env& e) {
  if (!std::getenv("QM_VMAF_FFMPEG")) {
    std::printf("small sizes against a libvmaf tool: not measured (set QM_VMAF_FFMPEG to an "
                "ffmpeg with the libvmaf filter)\n");
    return 0;
  }
  const fs::path dir = fs::temp_directory_path() / "qm-vmaf-bench-small";
  fs::create_directories(dir);
  std::printf("%-8s %6s %14s %14s %14s %14s\n", "size", "frames", "adm2 mean", "adm2 worst",
              "vmaf mean", "vmaf worst");
  double worst_adm = 0;
  int status = 0;
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{
           {17, 17}, {31, 31}, {32, 32}, {33, 33}, {35, 35}, {36, 36}, {65, 33}, {320, 240}}) {
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    const fs::path ref = dir / ("ref-" + size + ".mkv"), dist = dir / ("dist-" + size + ".mkv");
    const std::string src = "testsrc2=s=" + std::to_string(w * 4) + "x" + std::to_string(h * 4) +
                            ":r=25,scale=" + size + ":flags=area,noise=alls=6:allf=t";
    const std::string chroma = w % 2 || h % 2 ? "yuv444p" : "yuv420p";
    if (sh("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i '" + src +
           "' -frames:v 20 -pix_fmt " + chroma + " -c:v ffv1 " + ref.string()) != 0 ||
        sh("ffmpeg -hide_banner -loglevel error -nostdin -y -i " + ref.string() +
           " -c:v libx264 -crf 30 -pix_fmt " + chroma + " " + dist.string()) != 0)
      return 1;
    auto o = options_for(e, ref);
    if (!o) return 1;
    o->pix_fmt = "yuv420p";
    auto ours = score(e, ref, dist, *o, 1);
    const auto tool = tool_frames(ref, dist, dir / ("log-" + size + ".xml"));
    if (!ours.ok() || !tool || tool->size() != ours->frames.size()) {
      std::printf("%-8s failed\n", size.c_str());
      status = 1;
      continue;
    }
    double adm_sum = 0, adm_worst = 0, vmaf_sum = 0, vmaf_worst = 0;
    for (std::size_t i = 0; i < tool->size(); ++i) {
      const double da = ours->frames[i].features.adm2 - (*tool)[i].first;
      const double dv = ours->frames[i].vmaf - (*tool)[i].second;
      adm_sum += da;
      vmaf_sum += dv;
      if (std::abs(da) > std::abs(adm_worst)) adm_worst = da;
      if (std::abs(dv) > std::abs(vmaf_worst)) vmaf_worst = dv;
    }
    const double n = static_cast<double>(tool->size());
    worst_adm = std::max(worst_adm, std::abs(adm_worst));
    std::printf("%-8s %6zu %+14.6f %+14.6f %+14.3f %+14.3f\n", size.c_str(), tool->size(),
                adm_sum / n, adm_worst, vmaf_sum / n, vmaf_worst);
  }
  std::printf("goal ADM within 0.01 of the tool per frame from 17x17: worst %.6f\n", worst_adm);
  return status;
}

// Ours (decode + score on one thread) against the tool of QM_VMAF_FFMPEG (decode + its libvmaf
// filter on one thread) on the 10 s 1080p pair of `speed`.
void tool_speed(Env& e) {
  if (!std::getenv("QM_VMAF_FFMPEG")) return;
  const fs::path dir = fs::temp_directory_path() / "qm-vmaf-bench";
  const fs::path ref = dir / "ref.mp4", dist = dir / "dist.mp4";
  auto o = options_for(e, ref);
  if (!o) return;
  const double child1 = cpu_seconds(RUSAGE_CHILDREN), self1 = cpu_seconds(RUSAGE_SELF);
  auto one = score(e, ref, dist, *o, 1);
  const double ours = cpu_seconds(RUSAGE_CHILDREN) - child1 + cpu_seconds(RUSAGE_SELF) - self1;
  double tool_cpu = 0;
  const auto rows = tool_frames(ref, dist, dir / "tool.xml", &tool_cpu);
  if (!one.ok() || !rows) return;
  std::printf("goal decode + score <= 1.0x the QM_VMAF_FFMPEG tool's processor time (1 thread, "
              "%.2f s): %.2fx (ours %.2f s)\n",
              tool_cpu, ours / tool_cpu, ours);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3) {
    bool frames = false;
    unsigned subsample = 1;
    for (int i = 3; i < argc; ++i) {
      const std::string arg = argv[i];
      frames = frames || arg == "--frames";
      if (arg.starts_with("--subsample=")) subsample = std::max(std::atoi(arg.c_str() + 12), 1);
    }
    return pair(fs::absolute(argv[1]), fs::absolute(argv[2]), frames, subsample);
  }
  Env e;
  const char* env = std::getenv("QM_VMAF_GOLDEN");
  const fs::path dir = env ? fs::path(env) : fs::path(QM_SOURCE_DIR) / ".." / "shared/fixtures/vmaf";
  const int g = golden(e, dir, 0.1) | golden(e, dir / "small", 0.01);
  const int s = speed(e);
  tool_speed(e);
  const int t = small_sizes(e);
  return g != 0 ? g : s != 0 ? s : t;
}
