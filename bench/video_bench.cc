// video_bench [work folder] [seconds] [WxH] [--quality-only] [--trace] [--odd] [--repeats=N]
//             [--mode=smart|smaller] [--seeds=N] [--codec=h264|vp9] [--source=FILE] [--no-engine]
//   The two quality goals: "video_bench DIR 15 1280x720 --quality-only" and
//   "video_bench DIR 600 1920x1080 --quality-only" (a clip over 60 s is searched on 3 to 6 cuts
//   of 8 s, so a shorter long clip, e.g. 120 s, spends a larger share on its probes).
//
// The video engine against plain ffmpeg commands in the same run, on a generated clip (90 s at
// 1280×720 by default; over a minute, a 30 s piece repeated) with motion, grain and AAC:
//   smart, smaller  each quality route against one encode with its encoder arguments at the CRF
//            its search picked (goals: bytes ≤ 1.01×; CPU time, the engine's own scoring
//            included, ≤ 3× for smart and ≤ 2× for smaller on 10-20 s clips at 720p and 1080p;
//            no wait over 2 s between two progress reports; the time left the queue's formula
//            gives within 2× of the truth from 10 % of the job on, printed too at each tenth);
//   target   40 % of the clip's bytes against one two-pass encode at the route's final bit rate
//            (goals: output ÷ target 0.92 to 1.0, time ≤ 3.5×);
//   gif      a GIF made from 10 s of the clip at 480×270 with uneven delays, to MP4, against
//            "ffmpeg -i in.gif -c:v libx264 -crf 23" (goal: time ≤ 2×).
// The engine runs through a logging wrapper around the ffmpeg on PATH, so the values it chose can
// be read back. Files go into a fresh folder under the work folder, removed at the end.
// --odd compares odd frame sizes with their even neighbours instead (see odd_sizes); the
// seconds argument is then each clip's length, --seeds=N the grains drawn (3 by default),
// --codec=h264 or --codec=vp9 one codec only, --no-engine leaves out the engine's jobs (the sweep
// alone, for the largest sizes on few processors).
// --repeats=N runs each quality route N times, the engine's job and the plain encode one after the
// other each time (the goals read the median ratio); --mode=smart or --mode=smaller runs one.
// --source=FILE runs the quality routes on a copy of that clip instead of a generated one (its
// own size and length; the size argument is then ignored, the seconds only time its progress).
// --trace prints every progress report of the quality route and the start and end of every
// ffmpeg and ffprobe run on standard error, in seconds of the wall clock, to find silent steps.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <utility>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "engine/video/ffmpeg_args.h"
#include "engine/video/media_engines.h"
#include "engine/video/media_probe.h"
#include "engine/video/vmaf_quality.h"
#include "jobs/job_context.h"
#include "jobs/job_queue.h"
#include "tools/engine_locator.h"

#include "bench_common.h"

namespace {

namespace fs = std::filesystem;
using namespace qm;
using bench::Clock;
using bench::quote;
using bench::seconds_since;

bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// CPU seconds (user + system) of this process (RUSAGE_SELF) or its waited-for children.
double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double cpu_now() { return cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN); }

std::string which(const char* tool) {
  const std::string cmd = std::string("command -v ") + tool;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096] = {};
  if (p && std::fgets(buf, sizeof buf, p)) {
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    ::pclose(p);
    return s;
  }
  if (p) ::pclose(p);
  return {};
}

std::vector<std::string> read_lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The word after `flag` in the last logged line holding both `flag` and `also`.
std::string last_value(const std::vector<std::string>& lines, const std::string& flag,
                       const std::string& also) {
  std::string value;
  for (const std::string& l : lines) {
    if (l.find(also) == std::string::npos) continue;
    const auto at = l.find(" " + flag + " ");
    if (at == std::string::npos) continue;
    std::istringstream rest(l.substr(at + flag.size() + 2));
    rest >> value;
  }
  return value;
}

// The CRF of the final run: the probe file a whole clip's remux copies, else the last "-crf".
std::string picked_value(const std::vector<std::string>& lines) {
  const std::string probe = "enc-whole-";
  std::string remuxed;
  for (const std::string& l : lines) {
    const auto at = l.find(probe);
    if (l.find("-c:v copy") == std::string::npos || at == std::string::npos) continue;
    const auto from = at + probe.size();
    remuxed = l.substr(from, l.find(".mp4", from) - from);
  }
  return remuxed.empty() ? last_value(lines, "-crf", "-crf") : remuxed;
}

// The values the search probed, in order: the "-crf" of every probe encode (written to
// "enc-{label}-{crf}.mp4" with "-an -sn -dn"), each value once for cut samples.
std::string probed_values(const std::vector<std::string>& lines) {
  std::string out;
  std::string last;
  for (const std::string& l : lines) {
    if (l.find("-an -sn -dn") == std::string::npos || l.find("enc-") == std::string::npos) continue;
    const std::string crf = last_value({l}, "-crf", "-crf");
    if (crf == last) continue;
    last = crf;
    out += (out.empty() ? "" : " ") + crf;
  }
  return out;
}

// Passes an engine's progress reports on and keeps the longest wait between two of them (from
// the job's start to the first, and from the last to the end included).
class GapMeter : public JobProgress {
 public:
  GapMeter(JobProgress& inner, Clock::time_point start, fs::path trace)
      : inner_(inner), start_(start), last_(start), trace_(std::move(trace)) {}
  void report(Phase phase, double fraction) override {
    lap();
    if (!trace_.empty())
      std::ofstream(trace_, std::ios::app)
          << std::fixed << wall_seconds() << " report " << static_cast<int>(phase) << ' '
          << fraction << '\n';
    fraction_ = fraction;
    reports_.emplace_back(std::chrono::duration<double>(Clock::now() - start_).count(), fraction);
    inner_.report(phase, fraction);
  }
  // The worst factor between the time left the queue's formula gives at a report (elapsed ×
  // (1 − f) ÷ f) and the time that was really left, over the reports from `from` on, for a job
  // that took `total` seconds; and the fraction where it was worst.
  std::pair<double, double> worst_time_left(double total, double from) const {
    double worst = 1, at = 0;
    for (const auto& [t, f] : reports_) {
      if (f < from || f <= 0 || total - t < 0.5) continue;  // the last half second is noise
      const double said = t * (1 - f) / f, truth = total - t;
      const double factor = std::max(said / truth, truth / std::max(said, 1e-9));
      if (factor > worst) worst = factor, at = f;
    }
    return {worst, at};
  }
  // The same factor at the first report from each tenth of the job on (0.1 to 0.9) and from
  // 0.95 and 0.99, as "0.1 1.49x 0.2 1.04x ...".
  std::string time_left_by_fraction(double total) const {
    std::string out;
    std::size_t i = 0;
    for (const double from : {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 0.95, 0.99}) {
      while (i < reports_.size() && reports_[i].second < from) ++i;
      if (i == reports_.size()) break;
      const auto [t, f] = reports_[i];
      if (total - t < 0.5) break;
      const double said = t * (1 - f) / f, truth = total - t;
      char cell[48];
      std::snprintf(cell, sizeof cell, "%s%.2f %.2fx", out.empty() ? "" : " ", from,
                    std::max(said / truth, truth / std::max(said, 1e-9)));
      out += cell;
    }
    return out;
  }
  // The job's start and end in the trace (the time after the last report counts as time left).
  void note(const char* what) const {
    if (!trace_.empty())
      std::ofstream(trace_, std::ios::app) << std::fixed << wall_seconds() << ' ' << what << '\n';
  }
  void lap() {
    const auto now = Clock::now();
    const double gap = std::chrono::duration<double>(now - last_).count();
    if (gap > longest_) longest_ = gap, longest_before_ = fraction_;
    last_ = now;
  }
  double longest() const { return longest_; }
  double longest_after_fraction() const { return longest_before_; }

 private:
  static double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  JobProgress& inner_;
  Clock::time_point start_, last_;
  std::vector<std::pair<double, double>> reports_;  // seconds since the start, fraction
  fs::path trace_;  // empty: no trace
  double fraction_ = 0, longest_ = 0, longest_before_ = 0;
};

struct Bench {
  fs::path dir;
  SharedRoots roots = std::make_shared<AllowedRoots>();
  ToolContext tools;
  SharedJobQueue queue;
  media::VideoEngine engine;

  explicit Bench(fs::path d, const EngineLocator& locator)
      : dir(std::move(d)), engine(dir / "cache" / "scratch") {
    (void)add_allowed_root(*roots, dir.string());
    tools = tool_context_new(locator, roots);
    JobEnvironment env{tools, backup_store_new(dir / "data" / "backups", roots),
                       dir / "cache" / "scratch", roots, nullptr, open_journal(dir / "data", roots)};
    queue = std::make_shared<JobQueue>(std::move(env), 1);
  }

  double longest_gap = 0, longest_gap_after = 0;  // of the last run's progress reports
  std::pair<double, double> time_left{1, 0};       // worst factor from 10 % on, and where
  std::string time_left_by_fraction;               // the factor at each tenth of the job
  std::optional<double> score;                     // the last run's VMAF
  fs::path trace;  // the trace file, or empty

  // Runs one job; the seconds it took, or −1 when it did not end done.
  double run(const fs::path& in, FileFormat from, const Plan& plan, const Recipe& recipe,
             const fs::path& out) {
    Item item;
    item.id = "i1";
    item.path = in.string();
    item.name = in.filename().string();
    item.dir = in.parent_path().string();
    item.kind = from == FileFormat::gif ? FileKind::image : FileKind::video;
    item.format = from;
    item.size = fs::file_size(in);
    CancelToken cancel;
    ProgressReporter progress(queue, "i1", Clock::now());
    const auto t0 = Clock::now();
    GapMeter meter(progress, t0, trace);
    meter.note("began");
    const fs::path scratch = dir / "cache" / "scratch" / "job";
    const JobContext ctx{item, plan, recipe, out, scratch, cancel, meter, *roots, tools};
    const EngineOutcome o = engine.compress(ctx);
    const double s = seconds_since(t0);
    meter.note("returned");
    meter.lap();
    longest_gap = meter.longest();
    longest_gap_after = meter.longest_after_fraction();
    time_left = meter.worst_time_left(s, 0.1);
    time_left_by_fraction = meter.time_left_by_fraction(s);
    score.reset();
    if (const auto* d = std::get_if<EngineDone>(&o); d && d->score) score = d->score->value;
    if (!std::holds_alternative<EngineDone>(o)) {
      std::fprintf(stderr, "video_bench: the engine job did not end done (%zu)\n", o.index());
      if (const auto* f = std::get_if<EngineFailed>(&o))
        std::fprintf(stderr, "  %s\n", f->error.message.c_str());
      if (const auto* k = std::get_if<EngineSkipped>(&o))
        std::fprintf(stderr, "  %s\n", k->message.value_or("").c_str());
      return -1;
    }
    return s;
  }
};

Plan video_plan(PlanAction action, FileFormat to, const char* ext, const char* codec) {
  Plan p;
  p.id = "i1";
  p.action = action;
  p.engine = "video";
  p.target_format = to;
  p.target_ext = ext;
  if (codec) p.target_codec = codec;
  return p;
}

void row(const char* name, double eb, double pb, const char* bytes_label, double es, double ps) {
  std::printf("%-8s %12.0f %12.0f %-16s %8.3f %9.2f %9.2f %8.3f\n", name, eb, pb, bytes_label,
              eb / pb, es, ps, es / ps);
}

// --odd: each odd size against its two even neighbours (one pixel less and one more on each odd
// side), the same content: crops of one grainy test pattern. For each codec (H.264: cropped to
// even and scored against the source cropped the same way, so its output has the lower
// neighbour's size; VP9: encoded at the odd size), first one smart job per clip through the
// engine on the first seed (it must end done), then the bytes at VMAF 95 from a sweep: the clip
// encoded at five quality values with the engine's filters and encoder arguments and scored as
// the engine scores, every frame, log bytes read at 95 off the least-squares parabola through
// the sweep's (VMAF, log bytes). One smooth curve through all five points, rather than the
// segment around 95, keeps nearly equal sweeps nearly equal: reading between the two points
// around 95 jumps when 95 falls in another segment, by a fifth on grain. A search's pick may
// land anywhere within its ±0.5 of the target, which on a few seconds of grain moves the bytes
// by a third, so the goal reads the sweep, and on grain drawn from several seeds (the ratio
// their geometric mean, with the lowest and highest). Goal, one ratio per size and codec: bytes
// per output pixel at VMAF 95 at most 5 % above either even neighbour's (costing less is no
// fault: 33x33 against 32x32). The size argument picks odd sizes ("33x33,853x480"; "all": every
// one).
// Per output pixel, an H.264 picture and its neighbour can differ by their macroblocks (16×16,
// the last ones padded): both counts are printed. So are the mean ratio of bytes per pixel and
// the mean VMAF difference at the same quality value over the sweep.
int odd_sizes(Bench& b, const fs::path& dir, int seconds, const std::string& only, int seeds,
              const std::string& only_codec, bool engine_jobs) {
  struct Odd {
    int w, h;
  } sizes[] = {{33, 33},     {161, 91},    {479, 853},   {639, 479},  {853, 480},
               {854, 481},   {1279, 719},  {1919, 1079}, {4095, 2159}};
  struct Route {
    const char* name;
    PlanAction action;
    FileFormat to;
    const char* ext;
    const char* codec;
    media::VideoEncoder enc;
    double q[5];
  } routes[] = {{"h264", PlanAction::compress, FileFormat::mkv, "mkv", "h264",
                 media::VideoEncoder::libx264, {20, 23, 26, 29, 32}},
                {"vp9", PlanAction::convert, FileFormat::webm, "webm", "vp9",
                 media::VideoEncoder::libvpx_vp9, {24, 30, 36, 42, 48}}};
  constexpr double kAt = 95;
  int status = 0;
  // Over the sizes: the farthest from 1 against the lower and the higher neighbour, against the
  // closer of the two, and the most above either (an odd size costing more a pixel).
  double worst_lower = 0, worst_upper = 0, worst_closer = 0, worst_above = 0;
  // Per size and codec, the goal's ratio: the highest bytes per pixel of the odd size over either
  // neighbour's, and the worst of these over the sizes.
  double worst_goal = 0;
  std::string worst_goal_at = "-";
  std::printf("%-6s %-11s %-11s %-22s %-22s %12s %12s %s\n", "codec", "size", "neighbour",
              "engine odd B (VMAF)", "engine even B (VMAF)", "odd B @95", "even B @95",
              "B/px odd/even (geometric mean of the seeds, lowest-highest)");
  const std::string n = std::to_string(seconds);
  CancelToken never;
  // The sweep's points in the order of r.q (VMAF, log bytes), kept for the same-value comparison.
  std::vector<std::pair<double, double>> swept;
  // Bytes at VMAF 95 on the sweep's least-squares parabola of log bytes over VMAF, or none.
  auto bytes_at_95 = [&](const fs::path& in, const Route& r) -> std::optional<double> {
    auto probe = media::probe_media(b.tools, in.string(), never);
    if (!probe.ok() || !probe->video) return std::nullopt;
    const MediaStream& v = *probe->video;
    const media::OutputFilters f = media::build_output_filters(
        v, v.width, v.height, std::nullopt, std::nullopt, media::takes_odd_sides(r.enc));
    std::vector<std::pair<double, double>> points;  // VMAF, log bytes
    for (double q : r.q) {
      const fs::path out = dir / "sweep.mp4";
      std::string cmd = "ffmpeg -hide_banner -nostdin -y -loglevel error -i " +
                        quote(in.string()) + " -map 0:v:0";
      if (!f.filters.empty()) cmd += " -vf " + quote(media::join_filters(f.filters));
      for (const auto& a : media::build_encoder_args(r.enc, media::QualityRate{q}, v,
                                                     FileFormat::mp4))
        cmd += " " + quote(a);
      for (const auto& a : media::keyframe_args(r.enc)) cmd += " " + quote(a);
      cmd += " -an -f mp4 " + quote(out.string());
      if (!sh(cmd)) return std::nullopt;
      media::VmafOptions o;
      o.reference_index = v.index;
      o.width = f.width;
      o.height = f.height;
      o.pix_fmt = "yuv420p";
      o.reference_prefix = media::reference_filters(f);
      const auto score = media::measure_vmaf(b.tools, never, out, in, o, {},
                                             media::ignore_progress(), seconds);
      if (!score.ok()) return std::nullopt;
      points.emplace_back(score->mean, std::log(static_cast<double>(fs::file_size(out))));
    }
    swept = points;
    // Normal equations of y = c0 + c1 x + c2 x², x centred on 95.
    double m[3][4] = {};
    for (const auto& [vx, y] : points) {
      const double x = vx - kAt, pw[5] = {1, x, x * x, x * x * x, x * x * x * x};
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) m[i][j] += pw[i + j];
        m[i][3] += pw[i] * y;
      }
    }
    for (int c = 0; c < 3; ++c) {
      int piv = c;
      for (int i = c + 1; i < 3; ++i)
        if (std::abs(m[i][c]) > std::abs(m[piv][c])) piv = i;
      std::swap(m[c], m[piv]);
      if (std::abs(m[c][c]) < 1e-12) return std::nullopt;
      for (int i = 0; i < 3; ++i) {
        if (i == c) continue;
        const double k = m[i][c] / m[c][c];
        for (int j = c; j < 4; ++j) m[i][j] -= k * m[c][j];
      }
    }
    return std::exp(m[0][3] / m[0][0]);  // the parabola at x = 0
  };
  auto blocks = [](int w, int h) { return ((w + 15) / 16) * ((h + 15) / 16); };
  for (const Odd& p : sizes) {
    char size[32];
    std::snprintf(size, sizeof size, "%dx%d", p.w, p.h);
    if (only != "all" && ("," + only + ",").find("," + std::string(size) + ",") == std::string::npos)
      continue;
    const int lo_w = p.w / 2 * 2, lo_h = p.h / 2 * 2, hi_w = (p.w + 1) / 2 * 2,
              hi_h = (p.h + 1) / 2 * 2;
    // All clips are crops of one source (a test pattern made at twice its size, with grain,
    // then halved by area), so they differ only by the rows or columns cut off: scaled each to
    // its own size, the grain of the odd one would be filtered at another ratio.
    auto make = [&](int w, int h, int seed) {
      const fs::path f = dir / ("src-" + std::to_string(w) + "x" + std::to_string(h) + "-" +
                                std::to_string(seed) + ".mkv");
      if (fs::exists(f)) return f;
      const std::string big = std::to_string(hi_w * 2) + "x" + std::to_string(hi_h * 2);
      const bool ok = sh("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=s=" +
                         big + ":r=25:d=" + n + ",noise=alls=8:allf=t:all_seed=" +
                         std::to_string(seed) + ",scale=" + std::to_string(hi_w) + "x" +
                         std::to_string(hi_h) + ":flags=area,format=yuv444p,crop=" +
                         std::to_string(w) + ":" + std::to_string(h) + ":0:0 -c:v libx264 -qp 0 " +
                         quote(f.string()));
      // A crop of 4:2:0 frames, or lavfi's sources, round odd sides down without a word.
      if (!ok) return fs::path();
      const auto probed = media::probe_media(b.tools, f.string(), never);
      const bool sized = probed.ok() && probed->video &&
                         probed->video->width == static_cast<unsigned>(w) &&
                         probed->video->height == static_cast<unsigned>(h);
      return sized ? f : fs::path();
    };
    for (const Route& r : routes) {
      if (!only_codec.empty() && only_codec != r.name) continue;
      const Plan plan = video_plan(r.action, r.to, r.ext, r.codec);
      const fs::path out = dir / (std::string(".out.") + r.ext);
      // Per pixel of the output: H.264 writes the odd picture cropped to even.
      const bool cropped = !media::takes_odd_sides(r.enc);
      const int ow = cropped ? lo_w : p.w, oh = cropped ? lo_h : p.h;
      struct Side {
        int w, h;
        char ran[40] = "-";
        double log_sum = 0, lowest = INFINITY, highest = 0, bytes = 0, same_bytes = 0,
               same_vmaf = 0;
        int same_n = 0;
      } sides[2] = {{lo_w, lo_h}, {hi_w, hi_h}};
      char odd_ran[40] = "-";
      bool done = true;
      double odd_bytes = 0;
      for (int seed = 1; seed <= seeds && done; ++seed) {
        const fs::path odd = make(p.w, p.h, seed);
        if (odd.empty()) {
          done = false;
          break;
        }
        // One engine job per clip, on the first seed's.
        auto engine_job = [&](const fs::path& in, char* into) {
          if (!engine_jobs) return true;
          if (b.run(in, FileFormat::mkv, plan, Recipe{}, out) < 0 || !b.score) return false;
          std::snprintf(into, 40, "%.0f (%.2f)", static_cast<double>(fs::file_size(out)),
                        *b.score);
          return true;
        };
        if (seed == 1 && !engine_job(odd, odd_ran)) done = false;
        const auto o95 = bytes_at_95(odd, r);
        const auto odd_swept = swept;
        if (!o95) {
          done = false;
          break;
        }
        odd_bytes += *o95;
        for (Side& sd : sides) {
          // H.264's odd encode is its lower neighbour's, the same pixels through the same
          // commands: that neighbour's figures are the odd one's.
          const bool same = cropped && sd.w == ow && sd.h == oh;
          const fs::path even = same ? odd : make(sd.w, sd.h, seed);
          if (even.empty() || (seed == 1 && !same && !engine_job(even, sd.ran))) {
            done = false;
            break;
          }
          if (same) std::snprintf(sd.ran, sizeof sd.ran, "%s", odd_ran);
          if (same) swept = odd_swept;
          const auto e95 = same ? o95 : bytes_at_95(even, r);
          if (!e95) {
            done = false;
            break;
          }
          const double per_px = (*o95 / (ow * oh)) / (*e95 / (sd.w * sd.h));
          sd.log_sum += std::log(per_px);
          sd.lowest = std::min(sd.lowest, per_px), sd.highest = std::max(sd.highest, per_px);
          sd.bytes += *e95;
          // At each swept value: bytes per pixel odd ÷ even, and VMAF odd − even.
          for (std::size_t i = 0; i < odd_swept.size() && i < swept.size(); ++i) {
            sd.same_bytes += std::exp(odd_swept[i].second - swept[i].second) * (sd.w * sd.h) /
                             (ow * oh);
            sd.same_vmaf += odd_swept[i].first - swept[i].first;
            ++sd.same_n;
          }
        }
      }
      if (!done) {
        std::printf("%-6s %-11s did not end done\n", r.name, size);
        status = 1;
        continue;
      }
      double closer = INFINITY, goal = 0;
      char dearer[40] = "-";
      for (int i = 0; i < 2; ++i) {
        const Side& sd = sides[i];
        if (i == 1 && sd.w == sides[0].w && sd.h == sides[0].h) continue;
        const double per_px = std::exp(sd.log_sum / seeds);
        double& worst = i == 0 ? worst_lower : worst_upper;
        worst = std::max(worst, std::abs(per_px - 1));
        closer = std::min(closer, std::abs(per_px - 1));
        worst_above = std::max(worst_above, per_px - 1);
        if (per_px > goal) {
          goal = per_px;
          std::snprintf(dearer, sizeof dearer, "%dx%d", sd.w, sd.h);
        }
        char nb[40];
        std::snprintf(nb, sizeof nb, "%dx%d%s", sd.w, sd.h, i == 0 ? (cropped ? "=" : "-") : "+");
        std::printf("%-6s %-11s %-11s %-22s %-22s %12.0f %12.0f %8.3f (%.3f-%.3f) %8s", r.name,
                    size, nb, odd_ran, sd.ran, odd_bytes / seeds, sd.bytes / seeds, per_px,
                    sd.lowest, sd.highest, per_px <= 1.05 ? "ok" : "over 5%");
        std::printf("  same value: B/px %.3f, VMAF %+.2f", sd.same_bytes / std::max(sd.same_n, 1),
                    sd.same_vmaf / std::max(sd.same_n, 1));
        if (cropped)
          std::printf("  MBs %d vs %d", blocks(ow, oh), blocks(sd.w, sd.h));
        std::printf("\n");
      }
      worst_closer = std::max(worst_closer, closer);
      // H.264's odd pictures are its lower neighbour's: against the higher one, its ratio is
      // that of two even sizes of nearly the same content, which x264 codes a fifth apart
      // either way on a second of grain (852x480 against 854x480 at one CRF: from 1.8 VMAF
      // lower to 0.9 higher over eight seeds, at the same bytes), so read it over many seeds.
      const std::string note = cropped ? "; the odd output is " + std::to_string(ow) + "x" +
                                             std::to_string(oh) + "'s own pictures"
                                       : "";
      std::printf("%-6s %-11s goal %.3f %s  (odd B/px over %s's, the dearer neighbour, at VMAF "
                  "95%s)\n",
                  r.name, size, goal, goal <= 1.05 ? "ok" : "over 5%", dearer, note.c_str());
      if (goal > worst_goal) worst_goal = goal, worst_goal_at = std::string(r.name) + " " + size;
      std::fflush(stdout);
    }
  }
  std::printf("(neighbour: \"=\" the size H.264 encodes the odd one at, \"-\" one less, \"+\" one "
              "more; %d seeds of %d s)\n", seeds, seconds);
  std::printf("spread: odd B/px off the even neighbour's at VMAF 95 by at most %.1f %% "
              "against the lower neighbour, %.1f %% against the higher\n",
              worst_lower * 100, worst_upper * 100);
  // An H.264 picture of 33x33 is coded as 32x32, 4 macroblocks, and 34x34 as 9 of which 5 are
  // mostly padding: against the closer neighbour, and the most an odd size costs over either.
  std::printf("spread: each odd size off its closer even neighbour by at most %.1f %%; "
              "above either neighbour: worst %+.1f %%\n",
              worst_closer * 100, worst_above * 100);
  // H.264 encodes an odd size as its lower neighbour, the same pixels: its ratio against that
  // one is 1 by construction, and against the higher one is a comparison of two even sizes.
  std::printf("goal no odd size over 5 %% more bytes a pixel than either even neighbour at equal "
              "VMAF: worst %.3f (%s) %s\n",
              worst_goal, worst_goal_at.c_str(), worst_goal <= 1.05 ? "ok" : "over 5%");
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = fs::absolute(argc > 1 ? argv[1] : ".");
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 90;
  const std::string size = argc > 3 ? argv[3] : "1280x720";
  bool quality_only = false, trace = false, odd = false, engine_jobs = true;
  int repeats = 1, seeds = 3;
  std::string only_mode, only_codec, given_source;
  for (int i = 4; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--repeats=")) repeats = std::max(std::atoi(arg.c_str() + 10), 1);
    if (arg.starts_with("--mode=")) only_mode = arg.substr(7);
    if (arg.starts_with("--seeds=")) seeds = std::max(std::atoi(arg.c_str() + 8), 1);
    if (arg.starts_with("--codec=")) only_codec = arg.substr(8);
    if (arg.starts_with("--source=")) given_source = fs::absolute(arg.substr(9)).string();
    quality_only = quality_only || std::string(argv[i]) == "--quality-only";
    trace = trace || std::string(argv[i]) == "--trace";
    odd = odd || std::string(argv[i]) == "--odd";
    engine_jobs = engine_jobs && arg != "--no-engine";
  }
  const fs::path dir = work / ("video-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "engines");
  const std::string ffmpeg = which("ffmpeg"), ffprobe = which("ffprobe");
  if (ffmpeg.empty() || ffprobe.empty()) {
    std::fprintf(stderr, "video_bench: ffmpeg and ffprobe must be on PATH\n");
    return 1;
  }
  // The wrappers; with --trace they note each run's start and end in the trace file.
  const fs::path trace_file = dir / "engines" / "trace";
  for (const auto& [name, real] : {std::pair{"ffmpeg", ffmpeg}, std::pair{"ffprobe", ffprobe}}) {
    if (!trace && std::string(name) == "ffprobe") {
      fs::create_symlink(real, dir / "engines" / name);
      continue;
    }
    std::ofstream w(dir / "engines" / name);
    w << "#!/bin/sh\n";
    if (std::string(name) == "ffmpeg") w << "echo \"$*\" >> \"$(dirname \"$0\")/log\"\n";
    if (!trace) {
      w << "exec " << quote(real) << " \"$@\"\n";
    } else {
      // The run's end notes its processor time (the shell's children: user and system).
      const std::string note = "echo \"$(date +%s.%N) " + std::string(name);
      const std::string times = quote(trace_file.string() + ".times") + ".$$";
      w << note << " start $*\" >> " << quote(trace_file.string()) << "\n"
        << quote(real) << " \"$@\"\nrc=$?\ntimes > " << times << "\n"
        << note << " end $(tail -n 1 " << times << ")\" >> " << quote(trace_file.string())
        << "\nrm -f " << times << "\nexit $rc\n";
    }
    w.close();
    fs::permissions(dir / "engines" / name, fs::perms::owner_all);
  }

  if (odd) {
    EngineLocator locator;
    locator.engines_dir = dir / "engines";
    Bench b(dir, locator);
    const int status = odd_sizes(b, dir, seconds, argc > 3 ? size : "all", seeds, only_codec,
                                 engine_jobs);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return status;
  }

  // A clip over a minute repeats a 30 s piece by stream copy: encoding minutes of grain at
  // 1080p would take longer than the measurement itself.
  // A given clip is copied into the work folder, the one folder the engine may read.
  const fs::path source =
      dir / (given_source.empty() ? "source.mp4" : "source" + fs::path(given_source).extension().string());
  if (!given_source.empty()) fs::copy_file(given_source, source);
  const int piece_seconds = seconds > 60 ? 30 : seconds;
  const fs::path piece = seconds > 60 ? dir / "piece.mp4" : source;
  if (given_source.empty())
    std::printf("making a %d s %s clip with motion, grain and AAC...\n", seconds, size.c_str());
  const std::string n = std::to_string(piece_seconds);
  if (given_source.empty() &&
      (!sh("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=s=" + size +
           ":r=30:d=" + n + " -f lavfi -i sine=f=440:d=" + n +
           " -vf noise=alls=10:allf=t+u -c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p "
           "-c:a aac -b:a 160k -shortest " + quote(piece.string())) ||
       (piece != source &&
        !sh("ffmpeg -hide_banner -loglevel error -nostdin -y -stream_loop -1 -i " +
            quote(piece.string()) + " -t " + std::to_string(seconds) + " -c copy " +
            quote(source.string()))))) {
    std::fprintf(stderr, "video_bench: could not make the clip\n");
    return 1;
  }
  EngineLocator locator;
  locator.engines_dir = dir / "engines";
  Bench b(dir, locator);
  if (trace) b.trace = trace_file;
  const fs::path log = dir / "engines" / "log";
  int status = 0;
  std::printf("%-8s %12s %12s %-16s %8s %9s %9s %8s\n", "route", "engine B", "plain B", "", "bytes",
              "engine s", "plain s", "time");

  // Quality routes: smart (VMAF 95) and smaller (VMAF 91), each run `repeats` times: the
  // engine's job, then one plain encode at the CRF it picked, one after the other on the same
  // cores, so both see the same load. The goals read the median of the ratios.
  struct Mode {
    const char* name;
    QualityMode mode;
    double cpu_goal;
  };
  for (const Mode& mode : {Mode{"smart", QualityMode::smart, 3.0},
                           Mode{"smaller", QualityMode::smaller, 2.0}}) {
    if (!only_mode.empty() && only_mode != mode.name) continue;
    std::vector<double> cpu_ratios, time_left;
    double worst_left_at = 0, longest_gap = 0, longest_gap_after = 0;
    for (int rep = 0; rep < repeats; ++rep) {
      fs::remove(log);
      fs::remove(trace_file);
      const fs::path out = dir / ".q.mp4";
      Recipe recipe;
      recipe.quality.mode = mode.mode;
      const double ec0 = cpu_now();
      const double es = b.run(source, FileFormat::mp4,
                              video_plan(PlanAction::compress, FileFormat::mp4, "mp4", nullptr),
                              recipe, out);
      const double ecpu = cpu_now() - ec0;
      // The value the search picked: a clip scored whole ends by remuxing that probe's file
      // (enc-whole-{crf}.mp4), a sampled one with a full encode at it.
      const std::string crf = picked_value(read_lines(log));
      for (const std::string& l : read_lines(trace_file)) std::fprintf(stderr, "%s\n", l.c_str());
      std::printf("%s probes (crf): %s\n", mode.name, probed_values(read_lines(log)).c_str());
      // Printed before the plain encode, which takes as long as the engine's final step.
      std::printf("engine: %.1f CPU s, %.1f s, %ju B, VMAF %.2f\n", ecpu, es,
                  static_cast<uintmax_t>(es < 0 ? 0 : fs::file_size(out)), b.score.value_or(0));
      std::fflush(stdout);
      if (es < 0 || crf.empty()) {
        status = 1;
        break;
      }
      CancelToken never;
      auto probe = media::probe_media(b.tools, source.string(), never);
      // The output's own VMAF against the whole source, every frame (the search saw
      // stretches): once per mode.
      if (rep == 0) {
        media::VmafOptions o;
        o.reference_index = probe->video->index;
        o.width = probe->video->width;
        o.height = probe->video->height;
        o.pix_fmt = "yuv420p";
        const auto whole = media::measure_vmaf(b.tools, never, out, source, o, {},
                                               media::ignore_progress(), seconds);
        if (whole.ok())
          std::printf("         output VMAF over the whole clip, every frame: %.2f (target %s)\n",
                      whole->mean, mode.mode == QualityMode::smart ? "95" : "91");
      }
      const auto enc = media::build_encoder_args(media::VideoEncoder::libx264,
                                                 media::QualityRate{std::stod(crf)},
                                                 *probe->video, FileFormat::mp4);
      std::string cmd = "ffmpeg -hide_banner -nostdin -y -loglevel error -i " +
                        quote(source.string()) + " -map 0:v:0";
      for (const auto& a : enc) cmd += " " + quote(a);
      cmd += " -map 0:a? -c:a copy -movflags +faststart -f mp4 " +
             quote((dir / "q-plain.mp4").string());
      const auto t0 = Clock::now();
      const double pc0 = cpu_now();
      const bool ok = sh(cmd);
      const double pcpu = cpu_now() - pc0;
      const double ps = seconds_since(t0);
      if (!ok) {
        status = 1;
        break;
      }
      row(mode.name, fs::file_size(out), fs::file_size(dir / "q-plain.mp4"),
          ("crf " + crf).c_str(), es, ps);
      std::printf("         bytes %.3fx one encode; CPU %.2fx (engine %.1f s, one encode %.1f s); "
                  "time left worst %.2fx (at %.3f)\n",
                  static_cast<double>(fs::file_size(out)) /
                      static_cast<double>(fs::file_size(dir / "q-plain.mp4")),
                  ecpu / pcpu, ecpu, pcpu, b.time_left.first, b.time_left.second);
      std::printf("         time left against the truth by fraction: %s\n",
                  b.time_left_by_fraction.c_str());
      std::fflush(stdout);
      cpu_ratios.push_back(ecpu / pcpu);
      time_left.push_back(b.time_left.first);
      if (b.time_left.first >= *std::max_element(time_left.begin(), time_left.end()))
        worst_left_at = b.time_left.second;
      if (b.longest_gap > longest_gap)
        longest_gap = b.longest_gap, longest_gap_after = b.longest_gap_after;
    }
    if (cpu_ratios.empty()) continue;
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      const std::size_t n = v.size();
      return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    };
    const auto [lo, hi] = std::minmax_element(cpu_ratios.begin(), cpu_ratios.end());
    std::printf("         goal %s CPU <= %.0fx one encode at the same CRF (10-20 s clips): "
                "median %.2fx of %zu runs (%.2f-%.2f; %d s %s)\n",
                mode.name, mode.cpu_goal, median(cpu_ratios), cpu_ratios.size(), *lo, *hi,
                seconds, size.c_str());
    std::printf("         goal no gap over 2 s between progress reports (idle machine): "
                "longest %.2f s (after %.3f)\n",
                longest_gap, longest_gap_after);
    std::printf("         goal time left within 2x of the truth from 10 %%: worst %.2fx "
                "(at %.3f) over %zu runs, median of the runs' worst %.2fx\n",
                *std::max_element(time_left.begin(), time_left.end()), worst_left_at,
                time_left.size(), median(time_left));
  }

  // Target size at 40 % of the clip.
  if (!quality_only) {
    fs::remove(log);
    const fs::path out = dir / ".t.mp4";
    Recipe r;
    r.quality.mode = QualityMode::custom;
    const std::uint64_t target = fs::file_size(source) * 4 / 10;
    r.quality.target_bytes = target;
    const double es = b.run(source, FileFormat::mp4,
                            video_plan(PlanAction::compress, FileFormat::mp4, "mp4", "h264"), r, out);
    const auto lines = read_lines(log);
    std::string pass2;
    for (const std::string& l : lines)
      if (l.find("-pass 2") != std::string::npos) pass2 = l;
    const std::string kbps = last_value(lines, "-b:v", "-pass 2");
    if (es < 0 || kbps.empty()) {
      status = 1;
    } else {
      // The same two passes by hand at the final rate, with the route's filters and scale.
      std::string vf = last_value(lines, "-vf", "-pass 2");
      const std::string src = quote(source.string());
      const std::string passlog = quote((dir / "plainpass").string());
      const std::string common = "ffmpeg -hide_banner -nostdin -y -loglevel error -i " + src +
                                 " -map 0:v:0 " + (vf.empty() ? "" : "-vf " + quote(vf) + " ") +
                                 "-c:v libx264 -preset slow -b:v " + kbps + " -maxrate " +
                                 std::to_string(std::stoul(kbps) * 3 / 2) + "k -bufsize " +
                                 std::to_string(std::stoul(kbps) * 2) + "k -passlogfile " + passlog +
                                 " -pix_fmt yuv420p -profile:v high ";
      const auto t0 = Clock::now();
      const bool ok = sh(common + "-pass 1 -an -f null -") &&
                      sh(common + "-pass 2 -map 0:a -c:a aac -b:a 128k -f mp4 " +
                         quote((dir / "t-plain.mp4").string()));
      const double ps = seconds_since(t0);
      if (!ok) {
        status = 1;
      } else {
        row("target", fs::file_size(out), fs::file_size(dir / "t-plain.mp4"), ("b:v " + kbps).c_str(),
            es, ps);
        std::printf("         output / target %.3f (target %ju bytes)\n",
                    static_cast<double>(fs::file_size(out)) / static_cast<double>(target),
                    static_cast<uintmax_t>(target));
      }
    }
  }

  // GIF to MP4.
  if (!quality_only) {
    const fs::path gif = dir / "uneven.gif";
    if (!sh("ffmpeg -hide_banner -loglevel error -nostdin -y -t 10 -i " + quote(source.string()) +
            " -vf \"fps=10,scale=480:270,setpts='(N*0.1+0.04*mod(N,2))/TB'\" -fps_mode passthrough " +
            quote(gif.string()))) {
      std::fprintf(stderr, "video_bench: could not make the GIF\n");
      status = 1;
    } else {
      const fs::path out = dir / ".g.mp4";
      const double es = b.run(gif, FileFormat::gif,
                              video_plan(PlanAction::convert, FileFormat::mp4, "mp4", "h264"),
                              Recipe{}, out);
      const auto t0 = Clock::now();
      const bool ok = sh("ffmpeg -hide_banner -nostdin -y -loglevel error -i " + quote(gif.string()) +
                         " -c:v libx264 -crf 23 " + quote((dir / "g-plain.mp4").string()));
      const double ps = seconds_since(t0);
      if (es < 0 || !ok) status = 1;
      else row("gif", fs::file_size(out), fs::file_size(dir / "g-plain.mp4"), "", es, ps);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
