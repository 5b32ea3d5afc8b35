// video_bench [work folder] [seconds] [WxH] [--quality-only] [--trace] [--odd] [--repeats=N]
//             [--mode=smart|smaller] [--seeds=N] [--codec=h264|vp9] [--source=FILE] [--no-engine] [--still]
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
//            "ffmpeg -i in.gif -c:v libx264 -crf 23" (goal: time ≤ 2×);
//   still    one frame of the clip at 1280×720 as an MP4 under smart, against one plain encode
//            at CRF 23 (goal: the job within 2 s).
// The engine runs through a logging wrapper around the ffmpeg on PATH, so the values it chose can
// be read back. Files go into a fresh folder under the work folder, removed at the end.
// --odd compares odd frame sizes with their even neighbours instead, beside the two neighbours
// against each other (the run's noise floor; see odd_sizes); the seconds argument is then each
// clip's length, --seeds=N the grains drawn (3 by default; the ± needs two or more),
// --codec=h264 or --codec=vp9 one codec only, --no-engine leaves out the engine's jobs (the sweep
// alone, for the largest sizes on few processors), --points=N the values swept per clip (3).
// --repeats=N runs each quality route N times, the engine's job and the plain encode one after the
// other each time (the goals read the median ratio); --mode=smart or --mode=smaller runs one.
// --source=FILE runs the quality routes on a copy of that clip instead of a generated one (its
// own size and length; the size argument is then ignored, the seconds only time its progress).
// --still runs the still row alone.
// --trace prints every progress report of the quality route and the start and end of every
// ffmpeg and ffprobe run on standard error, in seconds of the wall clock, to find silent steps.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "engine/video/ffmpeg_args.h"
#include "engine/video/ffmpeg_caps.h"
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

using bench::cpu_now;
using bench::cpu_seconds;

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
  // The job's wall seconds, or -1 unless it ended done (with `kept_ok`, a job that kept the
  // original counts as ended too).
  double run(const fs::path& in, FileFormat from, const Plan& plan, const Recipe& recipe,
             const fs::path& out, bool kept_ok = false) {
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
      if (kept_ok && std::holds_alternative<EngineSkipped>(o)) return s;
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
// even and scored against the source cropped the same way, so its output is the lower
// neighbour's pictures; VP9: encoded at the odd size), first one smart job per clip through the
// engine on the first seed (it must end done), then the bytes at VMAF 95 from a sweep: the clip
// encoded with the engine's filters and encoder arguments at three quality values one step
// apart (--points=N: N) around the one that gives 95, scored as the engine scores (every
// frame), and log bytes read at 95 off a line through as many points nearest 95 (see the slope
// below; every point is printed on standard error). The centre is found on the first seed's odd
// clip (four steps at a time, then the line between the two values around 95); every clip of
// every seed is swept at the same values, one more step at an end while 95 lies outside its
// scores.
// Grain drawn from several seeds: a ratio is the geometric mean over the seeds, with twice its
// standard error (±) and the lowest and highest. Beside the odd rows, the two even neighbours
// against each other, the same content two pixels apart: the noise floor of the same run. On
// grain near VMAF 95 a VMAF point is worth a third to a half of the bytes, so two clips 0.1
// apart at the same value read 3-6 % apart. Goal, per size and codec: bytes per output pixel at
// VMAF 95 at most 5 % above either even neighbour's (H.264: the one it encodes the odd size as;
// costing less is no fault: 33x33 against 32x32); "over 5%" only when the ratio less its ± is
// still over, "not settled" when the ± straddles 1.05. The size argument picks odd sizes
// ("33x33,853x480"; "all": every one).
// Also printed: per pair, the mean ratio of bytes per pixel and the mean VMAF difference at the
// same quality value; for H.264, both pictures' macroblocks (16×16, the last ones padded).
int odd_sizes(Bench& b, const fs::path& dir, int seconds, const std::string& only, int seeds,
              const std::string& only_codec, bool engine_jobs, int points) {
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
    double start, step, top;  // the first value tried, the sweep's step, the highest value
  } routes[] = {{"h264", PlanAction::compress, FileFormat::mkv, "mkv", "h264",
                 media::VideoEncoder::libx264, 26, 1, 51},
                {"vp9", PlanAction::convert, FileFormat::webm, "webm", "vp9",
                 media::VideoEncoder::libvpx_vp9, 36, 2, 63}};
  constexpr double kAt = 95;
  struct Point {
    double vmaf, log_bytes;
  };
  using Sweep = std::map<double, Point>;  // by quality value
  const std::string n = std::to_string(seconds);
  CancelToken never;

  // One encode of `in` at `q` with the engine's filters and encoder arguments, scored as the
  // engine scores.
  auto measure = [&](const fs::path& in, const Route& r, double q) -> std::optional<Point> {
    auto probe = media::probe_media(b.tools, in.string(), never);
    if (!probe.ok() || !probe->video) return std::nullopt;
    const MediaStream& v = *probe->video;
    const media::OutputFilters f = media::build_output_filters(
        v, v.width, v.height, std::nullopt, std::nullopt, media::takes_odd_sides(r.enc));
    const fs::path out = dir / "sweep.mp4";
    std::string cmd = "ffmpeg -hide_banner -nostdin -y -loglevel error -i " +
                      quote(in.string()) + " -map 0:v:0";
    if (!f.filters.empty()) cmd += " -vf " + quote(media::join_filters(f.filters));
    for (const auto& a :
         media::build_encoder_args(r.enc, media::QualityRate{q}, v, FileFormat::mp4))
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
    const auto score =
        media::measure_vmaf(b.tools, never, out, in, o, {}, media::ignore_progress(), seconds);
    if (!score.ok()) return std::nullopt;
    return Point{score->mean, std::log(static_cast<double>(fs::file_size(out)))};
  };
  auto fill = [&](const fs::path& in, const Route& r, Sweep& s, double q) {
    q = std::clamp(q, 0.0, r.top);
    if (s.contains(q)) return true;
    const auto p = measure(in, r, q);
    if (p) s[q] = *p;
    return p.has_value();
  };
  // The value nearest VMAF 95, rounded to the step: four steps at a time from the start until
  // 95 is passed, then the line between the two values around it.
  auto centre = [&](const fs::path& in, const Route& r, Sweep& s) -> std::optional<double> {
    double q = r.start;
    if (!fill(in, r, s, q)) return std::nullopt;
    for (int i = 0; i < 8; ++i) {
      const double next = std::clamp(q + (s[q].vmaf > kAt ? 4 : -4) * r.step, 0.0, r.top);
      if (next == q || !fill(in, r, s, next)) return std::nullopt;
      const double a = s[q].vmaf - kAt, c = s[next].vmaf - kAt;
      if (a * c <= 0) {
        const double t = a == c ? 0.5 : a / (a - c);
        return std::round((q + t * (next - q)) / r.step) * r.step;
      }
      q = next;
    }
    return std::nullopt;
  };
  // The sweep at the values around `mid`, one more step at an end while 95 lies outside its
  // scores (at most four).
  auto sweep_around = [&](const fs::path& in, const Route& r, double mid, Sweep& s) {
    for (int i = 0; i < points; ++i)
      if (!fill(in, r, s, mid + (i - (points - 1) / 2) * r.step)) return false;
    for (int i = 0; i < 4; ++i) {
      double lo = INFINITY, hi = -INFINITY;
      for (const auto& [q, p] : s) lo = std::min(lo, p.vmaf), hi = std::max(hi, p.vmaf);
      if (lo <= kAt && kAt <= hi) break;
      // A higher value gives a lower VMAF.
      const double q = hi < kAt ? s.begin()->first - r.step : s.rbegin()->first + r.step;
      if (q < 0 || q > r.top || !fill(in, r, s, q)) break;
    }
    return true;
  };
  // The `points` points of a sweep nearest VMAF 95: their mean VMAF and log bytes, and their
  // sums of squares and products about those means.
  struct Fit {
    double mx = 0, my = 0, sxx = 0, sxy = 0;
  };
  auto fit = [&](const Sweep& s) {
    std::vector<Point> near;
    for (const auto& [q, p] : s) near.push_back(p);
    std::sort(near.begin(), near.end(), [&](const Point& x, const Point& y) {
      return std::abs(x.vmaf - kAt) < std::abs(y.vmaf - kAt);
    });
    near.resize(std::min<std::size_t>(near.size(), points));
    Fit f;
    for (const Point& p : near) f.mx += p.vmaf, f.my += p.log_bytes;
    f.mx /= std::max<std::size_t>(near.size(), 1), f.my /= std::max<std::size_t>(near.size(), 1);
    for (const Point& p : near)
      f.sxx += (p.vmaf - f.mx) * (p.vmaf - f.mx), f.sxy += (p.vmaf - f.mx) * (p.log_bytes - f.my);
    return f;
  };
  auto blocks = [](int w, int h) { return ((w + 15) / 16) * ((h + 15) / 16); };

  // A ratio over the seeds: the mean of its logs, and twice the standard error of that mean.
  struct Ratio {
    std::vector<double> logs;
    double same_bytes = 0, same_vmaf = 0;  // sums over the values both sweeps hold
    int same_n = 0;
    double mean() const {
      double m = 0;
      for (double l : logs) m += l;
      return logs.empty() ? 0 : m / logs.size();
    }
    double ratio() const { return std::exp(mean()); }
    double twice_se() const {  // in ratio units near the ratio; 0 for one seed
      if (logs.size() < 2) return 0;
      double v = 0;
      for (double l : logs) v += (l - mean()) * (l - mean());
      return 2 * std::sqrt(v / (logs.size() - 1) / logs.size()) * ratio();
    }
    double lowest() const { return std::exp(*std::min_element(logs.begin(), logs.end())); }
    double highest() const { return std::exp(*std::max_element(logs.begin(), logs.end())); }
  };
  auto verdict = [](double ratio, double pm) {
    return ratio <= 1.05 ? "ok" : ratio - pm > 1.05 ? "over 5%" : "not settled";
  };

  int status = 0;
  double worst_goal = 0, worst_goal_pm = 0, worst_floor = 1, worst_floor_pm = 0;
  std::string worst_goal_at = "-", worst_floor_at = "-";
  bool any_over = false, any_unsettled = false;
  std::printf("%-5s %-10s %-26s %15s %14s %-11s %s\n", "codec", "size", "pair (B/px at VMAF 95)",
              "ratio ±2SE", "lowest-highest", "verdict", "same values: B/px, VMAF diff");
  for (const Odd& p : sizes) {
    char size[32];
    std::snprintf(size, sizeof size, "%dx%d", p.w, p.h);
    if (only != "all" && ("," + only + ",").find("," + std::string(size) + ",") == std::string::npos)
      continue;
    const int lo_w = p.w / 2 * 2, lo_h = p.h / 2 * 2, hi_w = (p.w + 1) / 2 * 2,
              hi_h = (p.h + 1) / 2 * 2;
    // All clips are crops of one source (a test pattern made at twice its size, with grain,
    // then halved by area), so they differ only by the rows or columns cut off: scaled each to
    // its own size, the grain of the odd one would be filtered at another ratio. The source is
    // 4:2:0 before the crop ("exact": an odd side is kept), so every clip's chroma is the same
    // samples; a 4:4:4 crop made 4:2:0 by the encoder's conversion resamples an odd side's
    // chroma at another ratio (1919 to 960), which costs VP9 5 % more bytes at 4095x2159.
    // Named by the source too: one even size is a crop of two sources (854x480 of 853x480's and
    // of 854x481's).
    std::vector<fs::path> made;  // removed after the size: a second of 4K is 0.3 GB
    auto make = [&](int w, int h, int seed) {
      const std::string big = std::to_string(hi_w * 2) + "x" + std::to_string(hi_h * 2);
      const fs::path f = dir / ("src-" + std::to_string(w) + "x" + std::to_string(h) + "-of-" +
                                big + "-" + std::to_string(seed) + ".mkv");
      if (fs::exists(f)) return f;
      const bool ok = sh("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=s=" +
                         big + ":r=25:d=" + n + ",noise=alls=8:allf=t:all_seed=" +
                         std::to_string(seed) + ",scale=" + std::to_string(hi_w) + "x" +
                         std::to_string(hi_h) + ":flags=area,format=yuv420p,crop=" +
                         std::to_string(w) + ":" + std::to_string(h) + ":0:0:exact=1 -c:v ffv1 " +
                         quote(f.string()));
      // lavfi's sources, or a crop without "exact", round odd sides down without a word.
      made.push_back(f);
      if (!ok) return fs::path();
      const auto probed = media::probe_media(b.tools, f.string(), never);
      const bool sized = probed.ok() && probed->video &&
                         probed->video->width == static_cast<unsigned>(w) &&
                         probed->video->height == static_cast<unsigned>(h);
      return sized ? f : fs::path();
    };
    for (const Route& r : routes) {
      if (!only_codec.empty() && only_codec != r.name) continue;
      const auto t0 = Clock::now();
      const Plan plan = video_plan(r.action, r.to, r.ext, r.codec);
      const fs::path out = dir / (std::string(".out.") + r.ext);
      // H.264 writes the odd picture cropped to its lower neighbour: the same pixels through
      // the same commands, so that neighbour's figures are the odd one's.
      const bool cropped = !media::takes_odd_sides(r.enc);
      const int ow = cropped ? lo_w : p.w, oh = cropped ? lo_h : p.h;
      // The clips: odd, lower, higher; their output pixels.
      const int px[3] = {ow * oh, lo_w * lo_h, hi_w * hi_h};
      const int dims[3][2] = {{p.w, p.h}, {lo_w, lo_h}, {hi_w, hi_h}};
      std::string engine_text[3] = {"-", "-", "-"};
      // Pairs of clips: odd/lower, odd/higher, lower/higher (the control).
      Ratio ratios[3];
      const int pair[3][2] = {{0, 1}, {0, 2}, {1, 2}};
      bool done = true;
      std::optional<double> mid;
      // Per seed, the three clips' fits (the lower one is the odd one's for H.264).
      std::vector<std::array<Fit, 3>> fits;
      for (int seed = 1; seed <= seeds && done; ++seed) {
        fs::path clip[3];
        Sweep sweep[3];
        for (int c = 0; c < 3 && done; ++c) {
          const bool same = c == 1 && cropped;
          clip[c] = same ? clip[0] : make(dims[c][0], dims[c][1], seed);
          if (clip[c].empty()) {
            done = false;
            break;
          }
          if (seed == 1 && engine_jobs && !same) {
            if (b.run(clip[c], FileFormat::mkv, plan, Recipe{}, out) < 0 || !b.score) {
              done = false;
              break;
            }
            char t[40];
            std::snprintf(t, sizeof t, "%.0f (%.2f)", static_cast<double>(fs::file_size(out)),
                          *b.score);
            engine_text[c] = t;
          }
          if (same) {
            sweep[1] = sweep[0], engine_text[1] = engine_text[0];
            continue;
          }
          if (!mid) mid = centre(clip[0], r, sweep[0]);
          if (!mid || !sweep_around(clip[c], r, *mid, sweep[c])) {
            done = false;
            break;
          }
          for (const auto& [q, pt] : sweep[c])
            std::fprintf(stderr, "%s %dx%d seed %d: %g VMAF %.3f %.0f B\n", r.name, dims[c][0],
                         dims[c][1], seed, q, pt.vmaf, std::exp(pt.log_bytes));
        }
        if (!done) break;
        fits.push_back({fit(sweep[0]), fit(sweep[1]), fit(sweep[2])});
        for (int i = 0; i < 3; ++i) {
          const int a = pair[i][0], c = pair[i][1];
          for (const auto& [q, pa] : sweep[a]) {
            const auto pc = sweep[c].find(q);
            if (pc == sweep[c].end()) continue;
            ratios[i].same_bytes += std::exp(pa.log_bytes - pc->second.log_bytes) * px[c] / px[a];
            ratios[i].same_vmaf += pa.vmaf - pc->second.vmaf;
            ++ratios[i].same_n;
          }
        }
      }
      // One slope of log bytes over VMAF for all the clips of all the seeds (the same content
      // and codec): each clip's line through its own means with that slope. A clip's own slope
      // over a few points a step apart is noisy, and 95 a VMAF point off its mean scales that
      // noise into the bytes; with one slope, two clips' difference at 95 leans on it only by
      // the difference of their mean VMAFs.
      if (done) {
        double sxx = 0, sxy = 0;
        for (const auto& f : fits)
          for (int c = 0; c < 3; ++c)
            if (!(c == 1 && cropped)) sxx += f[c].sxx, sxy += f[c].sxy;
        const double slope = sxx > 1e-9 ? sxy / sxx : 0;
        for (const auto& f : fits)
          for (int i = 0; i < 3; ++i) {
            const Fit &fa = f[pair[i][0]], &fc = f[pair[i][1]];
            const double at_a = fa.my + slope * (kAt - fa.mx), at_c = fc.my + slope * (kAt - fc.mx);
            ratios[i].logs.push_back(at_a - at_c + std::log(static_cast<double>(px[pair[i][1]]) /
                                                            px[pair[i][0]]));
          }
        done = sxx > 1e-9;
      }
      if (!done) {
        std::printf("%-5s %-10s did not end done\n", r.name, size);
        status = 1;
        continue;
      }
      double goal = 0, goal_pm = 0;
      std::string dearer = "-";
      for (int i = 0; i < 3; ++i) {
        const Ratio& q = ratios[i];
        const int a = pair[i][0], c = pair[i][1];
        if (i == 1 && lo_w == hi_w && lo_h == hi_h) continue;
        char name[64];
        if (i < 2) {
          std::snprintf(name, sizeof name, "%dx%d / %dx%d%s", p.w, p.h, dims[c][0], dims[c][1],
                        i == 0 ? (cropped ? "=" : "-") : "+");
        } else {
          std::snprintf(name, sizeof name, "control %dx%d / %dx%d", lo_w, lo_h, hi_w, hi_h);
        }
        const char* v = i == 2 ? "" : verdict(q.ratio(), q.twice_se());
        if (i == 0 && cropped) v = "same pictures";
        if (i == 1 && cropped) v = "= control";
        std::printf("%-5s %-10s %-26s %7.3f ±%5.3f %6.3f-%-6.3f %-13s %.3f, %+.2f", r.name, size,
                    name, q.ratio(), q.twice_se(), q.lowest(), q.highest(), v,
                    q.same_bytes / std::max(q.same_n, 1), q.same_vmaf / std::max(q.same_n, 1));
        if (cropped)
          std::printf("  MBs %d vs %d", blocks(dims[a][0], dims[a][1]),
                      blocks(dims[c][0], dims[c][1]));
        std::printf("\n");
        // H.264's odd output is the lower neighbour's pictures: its row against the higher one
        // is the control's, two even sizes, so its goal is the lower row.
        if (i < 2 && !(cropped && i == 1) && q.ratio() > goal) {
          goal = q.ratio(), goal_pm = q.twice_se();
          dearer = std::to_string(dims[c][0]) + "x" + std::to_string(dims[c][1]);
        }
        if (i == 2 && std::abs(q.ratio() - 1) > std::abs(worst_floor - 1))
          worst_floor = q.ratio(), worst_floor_pm = q.twice_se(),
          worst_floor_at = std::string(r.name) + " " + size;
      }
      const char* v = verdict(goal, goal_pm);
      any_over = any_over || goal - goal_pm > 1.05;
      any_unsettled = any_unsettled || (goal > 1.05 && goal - goal_pm <= 1.05);
      std::printf("%-5s %-10s goal %.3f ±%.3f %s  (odd B/px over %s's, the %s; "
                  "engine odd, lower, higher: %s, %s, %s; values from %g; %.0f s)\n",
                  r.name, size, goal, goal_pm, v, dearer.c_str(),
                  cropped ? "size it is encoded at" : "dearer neighbour", engine_text[0].c_str(),
                  engine_text[1].c_str(), engine_text[2].c_str(), mid.value_or(0),
                  seconds_since(t0));
      if (goal > worst_goal)
        worst_goal = goal, worst_goal_pm = goal_pm,
        worst_goal_at = std::string(r.name) + " " + size;
      std::fflush(stdout);
    }
    for (const fs::path& f : made) {
      std::error_code ec;
      fs::remove(f, ec);
    }
  }
  std::printf("(neighbour: \"=\" the size H.264 encodes the odd one at, \"-\" one less, \"+\" one "
              "more; %d seeds of %d s; ± twice the standard error of the geometric mean)\n",
              seeds, seconds);
  std::printf("noise floor: two even neighbours against each other off 1 by at most %.1f %% "
              "(%.3f ±%.3f, %s)\n",
              std::abs(worst_floor - 1) * 100, worst_floor, worst_floor_pm,
              worst_floor_at.c_str());
  std::printf("goal no odd size over 5 %% more bytes a pixel than either even neighbour at equal "
              "VMAF: worst %.3f ±%.3f (%s) %s\n",
              worst_goal, worst_goal_pm, worst_goal_at.c_str(),
              any_over ? "over 5%" : any_unsettled ? "not settled" : "ok");
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = fs::absolute(argc > 1 ? argv[1] : ".");
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 90;
  const std::string size = argc > 3 ? argv[3] : "1280x720";
  bool quality_only = false, trace = false, odd = false, engine_jobs = true, still_only = false;
  int repeats = 1, seeds = 3, points = 3;
  std::string only_mode, only_codec, given_source;
  for (int i = 4; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--repeats=")) repeats = std::max(std::atoi(arg.c_str() + 10), 1);
    if (arg.starts_with("--mode=")) only_mode = arg.substr(7);
    if (arg.starts_with("--seeds=")) seeds = std::max(std::atoi(arg.c_str() + 8), 1);
    if (arg.starts_with("--points=")) points = std::max(std::atoi(arg.c_str() + 9), 2);
    if (arg.starts_with("--codec=")) only_codec = arg.substr(8);
    if (arg.starts_with("--source=")) given_source = fs::absolute(arg.substr(9)).string();
    quality_only = quality_only || std::string(argv[i]) == "--quality-only";
    trace = trace || std::string(argv[i]) == "--trace";
    odd = odd || std::string(argv[i]) == "--odd";
    still_only = still_only || arg == "--still";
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
      // The tool replaces the shell, so the engine reads the tool's own process times; a
      // watcher notes the run's end when the process is gone or a zombie, with the processor
      // seconds it last read (as "0m{seconds}s 0m0s": user and system), its descriptors closed
      // so the engine sees the tool's pipes end with the tool.
      const std::string note = "echo \"$(date +%s.%N) " + std::string(name);
      w << note << " start $*\" >> " << quote(trace_file.string()) << "\n"
        << "pid=$$\n(cpu=0; while read -r s < /proc/$pid/stat 2>/dev/null; do set -- ${s##*) }; "
           "[ \"$1\" = Z ] && break; cpu=$(( ${12} + ${13} )); sleep 0.05; done; "
        << note << " end 0m$(awk \"BEGIN { printf \\\"%.2f\\\", "
        << "$cpu / $(getconf CLK_TCK) }\")s 0m0s\" >> "
        << quote(trace_file.string()) << ") </dev/null >/dev/null 2>&1 3>&- &\nexec "
        << quote(real) << " \"$@\"\n";
    }
    w.close();
    fs::permissions(dir / "engines" / name, fs::perms::owner_all);
  }

  if (odd) {
    EngineLocator locator;
    locator.engines_dir = dir / "engines";
    Bench b(dir, locator);
    const int status = odd_sizes(b, dir, seconds, argc > 3 ? size : "all", seeds, only_codec,
                                 engine_jobs, points);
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
    if ((!only_mode.empty() && only_mode != mode.name) || still_only) continue;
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

  // A one-frame 1280x720 video under smart: a still, one encode and one score (goal: the job
  // within 2 s), beside one plain encode of it. Made at CRF 15, it is compressed: the job ends
  // with the output's remux and check.
  if (!quality_only) {
    const fs::path still = dir / "still.mp4";
    if (!sh("ffmpeg -hide_banner -loglevel error -nostdin -y -ss 1 -i " + quote(source.string()) +
            " -frames:v 1 -vf scale=1280:720 -an -c:v libx264 -crf 15 -pix_fmt yuv420p " +
            quote(still.string()))) {
      std::fprintf(stderr, "video_bench: could not make the one-frame video\n");
      status = 1;
    } else {
      const fs::path out = dir / ".s.mp4";
      Recipe recipe;
      recipe.quality.mode = QualityMode::smart;
      fs::remove(trace_file);
      // The encoders and filters known, as for every job after a process's first.
      CancelToken never;
      (void)media::ffmpeg_caps(b.engine.caps_cache(), b.tools, never);
      const double es = b.run(still, FileFormat::mp4,
                              video_plan(PlanAction::compress, FileFormat::mp4, "mp4", nullptr),
                              recipe, out, true);
      for (const std::string& l : read_lines(trace_file)) std::fprintf(stderr, "%s\n", l.c_str());
      const auto t0 = Clock::now();
      const bool ok = sh("ffmpeg -hide_banner -nostdin -y -loglevel error -i " +
                         quote(still.string()) + " -c:v libx264 -crf 23 " +
                         quote((dir / "s-plain.mp4").string()));
      const double ps = seconds_since(t0);
      if (es < 0 || !ok) {
        status = 1;
      } else {
        const double eb = static_cast<double>(fs::exists(out) ? fs::file_size(out)
                                                              : fs::file_size(still));
        row("still", eb, static_cast<double>(fs::file_size(dir / "s-plain.mp4")), "1 frame", es,
            ps);
        std::printf("         goal one-frame video <= 2 s: %.2f s, %.2fx the goal (%s)\n", es,
                    es / 2.0, fs::exists(out) ? "compressed" : "original kept");
      }
    }
  }

  // Target size at 40 % of the clip.
  if (!quality_only && !still_only) {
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
  if (!quality_only && !still_only) {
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
