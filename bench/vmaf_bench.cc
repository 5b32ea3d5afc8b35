// vmaf_bench REF DIST [--frames]: the pooled VMAF of DIST against REF (and the per-frame rows
// with --frames), decoded as measure_vmaf decodes them.
// vmaf_bench (no arguments): the golden rows of the reference tool (../shared/fixtures/vmaf, or
// QM_VMAF_GOLDEN) with ours − golden per case, then the speed at 1920x1080 over 10 s: scoring
// and decoding through the engine ÷ the same ffmpeg decode to a null output, on one thread and
// on all cores.
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

int pair(const fs::path& ref, const fs::path& dist, bool frames) {
  Env e;
  auto o = options_for(e, ref);
  if (!o) {
    std::fprintf(stderr, "vmaf_bench: cannot probe %s\n", ref.c_str());
    return 1;
  }
  auto r = score(e, ref, dist, *o, vmaf_threads());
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
  return 0;
}

int golden(Env& e, const fs::path& dir) {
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
      const auto& gf = g["frames"][f.index];
      worst = std::max(worst, std::abs(f.vmaf - gf["vmaf"].get<double>()));
      const double ours[6] = {f.features.adm2,   f.features.motion2, f.features.vif[0],
                              f.features.vif[1], f.features.vif[2],  f.features.vif[3]};
      const char* keys[6] = {"integer_adm2",       "integer_motion2",    "integer_vif_scale0",
                             "integer_vif_scale1", "integer_vif_scale2", "integer_vif_scale3"};
      for (int k = 0; k < 6; ++k)
        worst_feature = std::max(worst_feature, std::abs(ours[k] - gf[keys[k]].get<double>()));
    }
    const double gm = g["pooled"]["vmaf"]["mean"].get<double>();
    std::printf("%-22s %7zu %11.6f %11.6f %+9.6f %12.6f %12.6f\n", name.c_str(), r->frames.size(),
                r->pooled.mean, gm, r->pooled.mean - gm, worst, worst_feature);
    if (worst > 0.1 || std::abs(r->pooled.mean - gm) > 0.05) status = 1;
  }
  return status;
}

int speed(Env& e) {
  const fs::path dir = fs::temp_directory_path() / "qm-vmaf-bench";
  fs::create_directories(dir);
  const fs::path ref = dir / "ref.mp4", dist = dir / "dist.mp4";
  if (!fs::exists(dist)) {
    std::printf("making a 10 s 1920x1080 pair...\n");
    if (sh("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=s=1920x1080:r=30:d=10"
           " -vf noise=alls=8:allf=t -c:v libx264 -preset veryfast -crf 14 " + ref.string()) != 0 ||
        sh("ffmpeg -hide_banner -loglevel error -nostdin -y -i " + ref.string() +
           " -c:v libx264 -preset veryfast -crf 30 " + dist.string()) != 0)
      return 1;
  }
  auto o = options_for(e, ref);
  if (!o) return 1;
  const std::string graph = vmaf_filter_graph(*o);
  const double child0 = cpu_seconds(RUSAGE_CHILDREN);
  auto t0 = std::chrono::steady_clock::now();
  sh("ffmpeg -hide_banner -loglevel error -nostdin -y -i " + dist.string() + " -i " +
     ref.string() + " -lavfi '" + graph + "' -fps_mode passthrough -f null -");
  const double decode = seconds_since(t0);
  const double child1 = cpu_seconds(RUSAGE_CHILDREN), self1 = cpu_seconds(RUSAGE_SELF);
  t0 = std::chrono::steady_clock::now();
  auto one = score(e, ref, dist, *o, 1);
  const double single = seconds_since(t0);
  const double child2 = cpu_seconds(RUSAGE_CHILDREN), self2 = cpu_seconds(RUSAGE_SELF);
  const unsigned n = vmaf_threads();
  t0 = std::chrono::steady_clock::now();
  auto all = score(e, ref, dist, *o, n);
  const double many = seconds_since(t0);
  if (!one.ok() || !all.ok()) return 1;
  std::printf("1920x1080, %zu frames: decode to null %.2f s; decode + score on 1 thread %.2f s "
              "(%.2fx decode), on %u threads %.2f s (%.2fx decode)\n",
              one->frames.size(), decode, single, single / decode, n, many, many / decode);
  const double s1 = single - decode, sn = many - decode;
  std::printf("scoring part: 1 thread %.2f s, %u threads %.2f s, scaling %.2f of linear\n", s1,
              n, sn, s1 / (sn * n));
  // CPU time, less sensitive to other work on the machine than the wall clock.
  std::printf("CPU time: decode to null %.2f s; with scoring: ffmpeg %.2f s + scorer %.2f s "
              "(%.2fx decode)\n",
              child1 - child0, child2 - child1, self2 - self1,
              (child2 - child1 + self2 - self1) / (child1 - child0));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3)
    return pair(fs::absolute(argv[1]), fs::absolute(argv[2]),
                argc > 3 && std::string(argv[3]) == "--frames");
  Env e;
  const char* env = std::getenv("QM_VMAF_GOLDEN");
  const fs::path dir = env ? fs::path(env) : fs::path(QM_SOURCE_DIR) / ".." / "shared/fixtures/vmaf";
  const int g = golden(e, dir);
  const int s = speed(e);
  return g != 0 ? g : s;
}
