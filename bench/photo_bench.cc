// A folder of camera photos under "smart": real photographs over 4 MP (Debian's
// plasma-workspace-wallpapers, those named Altai to Kite, the largest picture of each), written
// as a camera writes them (quality 92, 4:2:0), run through the dispatcher and its real engines
// (queue, lanes and memory budget) at light limit 4.
// Run it on four pinned cores: `taskset -c 0-3 photo_bench [wallpapers folder]`.
// Prints how busy the given cores were (goal >= 0.85), the wall time against a
// `djpeg | cjpeg -quality 80 -optimize -progressive` pipeline over the same files under
// `xargs -P4` on the same cores (goal <= 12x; also against the fastest of three runs of it), the
// processor time per megapixel (goal <= 0.35 s/Mpx), and each output's reported score against
// its whole-picture SSIMULACRA2 (goal: within 0.2): ours over every pixel at once, and the
// reference tool's (libjxl's `ssimulacra2`, from QM_SSIMULACRA2 or PATH) on the same two JPEG
// files; the seven-tile score is printed beside them, and the outputs' bytes in all against the
// sources'.
// Per pair it also prints the processor time of the reference tool (a process: reading and
// decoding both JPEG files, then its metric; up to four at once, each its own time) against
// ours on this thread (decoding both files with libjpeg, then prepare_whole_reference and
// compare_images; the metric alone is the second ratio), goal <= 0.4x. The run's decodes,
// encodes and scorings are printed too (thread time summed over the lanes, a share of the
// processor time when the machine is quiet), and per photo its job's processor time. The tail
// (from the end of the job that leaves fewer jobs than lanes) is printed with how busy the cores
// were there and the lane-seconds left idle.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/work_clock.h"
#include "engine/image/jpeg/jpeg_codec.h"
#include "engine/image/still_decode.h"
#include "jobs/job_queue.h"
#include "platform/free_memory.h"
#include "quality/metric.h"
#include "quillmark/core.h"
#include "quillmark/engines.h"
#include "quillmark/events.h"
#include "service/core.h"
#include "support/plain_jpeg.h"
#include "tools/engine_locator.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kLanes = 4;

struct Photo {
  std::string name;
  fs::path file;
  uint64_t pixels = 0;
};

// The largest picture of each wallpaper from Altai to Kite, over 4 MP.
std::vector<Photo> find_photos(const fs::path& folder) {
  std::vector<Photo> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name < "Altai" || name > "Kite") continue;
    Photo best{name, {}, 0};
    for (const auto& f : fs::directory_iterator(entry.path() / "contents" / "images", ec)) {
      unsigned w = 0, h = 0;
      if (std::sscanf(f.path().stem().string().c_str(), "%ux%u", &w, &h) != 2) continue;
      if (uint64_t{w} * h > best.pixels) best = {name, f.path(), uint64_t{w} * h};
    }
    if (best.pixels > 4'000'000) out.push_back(best);
  }
  std::sort(out.begin(), out.end(), [](const Photo& a, const Photo& b) { return a.name < b.name; });
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The kernel's share of it (page faults, mappings given back).
double system_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_stime.tv_sec) + double(u.ru_stime.tv_usec) / 1e6;
}

double thread_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Keeps every job's result, and the processor time of the thread that reports it: each job runs
// on a thread of its own and reports its end there, so that is the job's time.
class ResultSink : public qm::EventSink {
 public:
  void emit(qm::CoreEvent event) override {
    if (auto* done = std::get_if<qm::JobDoneEvent>(&event)) {
      const double ms = thread_ms();
      const Ended ended{Clock::now(), cpu_seconds()};
      std::lock_guard lock(mutex_);
      results_.push_back(done->result);
      job_ms_.push_back(ms);
      ended_.push_back(ended);
    }
  }
  // When each job ended, in order, with the process's processor time then.
  struct Ended {
    Clock::time_point at;
    double cpu = 0;
  };
  std::vector<Ended> ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  std::vector<json> results() {
    std::lock_guard lock(mutex_);
    return results_;
  }
  std::vector<double> job_ms() {
    std::lock_guard lock(mutex_);
    return job_ms_;
  }

 private:
  std::mutex mutex_;
  std::vector<json> results_;
  std::vector<double> job_ms_;
  std::vector<Ended> ended_;
};

bool call(const qm::SharedCore& core, const char* op, json args, json* reply_out = nullptr) {
  auto reply = qm::dispatch(core, op, std::move(args));
  if (!reply.ok()) {
    std::printf("%s: %s\n", op, reply.error().message.c_str());
    return false;
  }
  if (reply_out) *reply_out = *reply;
  return true;
}

// One pair for the reference tool: its score (NaN when it failed) and processor time.
struct ToolRun {
  fs::path source, output;
  double score = NAN;
  double cpu_ms = 0;
};

// Runs `tool source output` for every pair, up to `at_once` at a time, each child's processor
// time (user + system) taken from its own rusage.
void run_reference_tool(const std::string& tool, std::vector<ToolRun>& runs, const fs::path& dir,
                        int at_once) {
  std::map<pid_t, size_t> running;
  size_t next = 0;
  const auto out_of = [&](size_t i) { return dir / ("tool-" + std::to_string(i) + ".txt"); };
  while (next < runs.size() || !running.empty()) {
    while (next < runs.size() && int(running.size()) < at_once) {
      const std::string out = out_of(next).string();
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
      const std::string a = runs[next].source.string(), b = runs[next].output.string();
      char* argv[] = {const_cast<char*>(tool.c_str()), const_cast<char*>(a.c_str()),
                      const_cast<char*>(b.c_str()), nullptr};
      pid_t pid = 0;
      const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ);
      posix_spawn_file_actions_destroy(&actions);
      if (rc == 0) running[pid] = next;
      ++next;
    }
    if (running.empty()) continue;
    int status = 0;
    rusage use{};
    const pid_t pid = wait4(-1, &status, 0, &use);
    if (pid <= 0) break;
    const auto it = running.find(pid);
    if (it == running.end()) continue;
    ToolRun& run = runs[it->second];
    run.cpu_ms = double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1e3 +
                 double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e3;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      std::istringstream lines(read_file(out_of(it->second)));
      for (std::string l; std::getline(lines, l);)
        if (!l.empty()) run.score = std::strtod(l.c_str(), nullptr);
    }
    running.erase(it);
  }
}

}  // namespace

int main(int argc, char** argv) {
  qm::set_allocator_policy();  // the application's, so that the run's times are its own
  const fs::path wallpapers = argc > 1 ? argv[1] : "/usr/share/wallpapers";
  const std::vector<Photo> photos = find_photos(wallpapers);
  if (photos.empty()) {
    std::printf("no photographs under %s (apt-get install plasma-workspace-wallpapers)\n",
                wallpapers.c_str());
    return 1;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : kLanes;
  std::printf("== Photo folder: %zu photographs, light limit %d, %d cores given ==\n", photos.size(),
              kLanes, cores);
  if (cores != kLanes) std::printf("(run it under taskset -c 0-3 for the goals' setting)\n");

  std::string tmpl = (fs::temp_directory_path() / "qm-photo-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  fs::create_directories(dir / "in");
  fs::create_directories(dir / "cjpeg");
  double megapixels = 0;
  std::map<std::string, std::string> camera;  // file name → the camera JPEG's bytes
  for (const Photo& p : photos) {
    auto decoded = qm::decode_still(read_file(p.file), true, {});
    if (!decoded.ok()) {
      std::printf("%s: %s\n", p.name.c_str(), decoded.error().message.c_str());
      continue;
    }
    qm::RgbaImage image = decoded->image;
    if (!image.bits8()) image = qm::RgbaImage{qm::pixels_to_8bit(image), image.width, image.height, image.grey};
    const std::string jpeg = qm::test::plain_jpeg(image, {.quality = 92});
    const std::string file = p.name + ".jpg";
    std::ofstream(dir / "in" / file, std::ios::binary) << jpeg;
    camera[file] = jpeg;
    megapixels += double(image.width) * image.height / 1e6;
  }

  // The peer: every file through djpeg | cjpeg, four at once on the same cores.
  const std::string pipeline = "cd '" + (dir / "in").string() +
                               "' && ls *.jpg | xargs -P4 -I{} sh -c 'djpeg {} | cjpeg -quality 80 "
                               "-optimize -progressive > ../cjpeg/{}'";
  const auto peer_start = Clock::now();
  const int peer_rc = std::system(pipeline.c_str());
  const double peer_wall = std::chrono::duration<double>(Clock::now() - peer_start).count();
  if (peer_rc != 0) std::printf("the cjpeg pipeline failed (%d)\n", peer_rc);
  // Twice more: on a shared machine one run may be slowed, and the fastest is the steadier measure.
  double peer_fastest = peer_wall;
  for (int again = 0; again < 2 && peer_rc == 0; ++again) {
    const auto from = Clock::now();
    if (std::system(pipeline.c_str()) != 0) break;
    peer_fastest = std::min(peer_fastest, std::chrono::duration<double>(Clock::now() - from).count());
  }

  auto sink = std::make_shared<ResultSink>();
  auto made = qm::core_new(qm::CoreSetup{(dir / "data").string(), (dir / "cache").string(),
                                         qm::engine_locator_new(), sink,
                                         qm::make_engines(dir / "cache" / "scratch")});
  if (!made.ok()) {
    std::printf("core: %s\n", made.error().message.c_str());
    return 1;
  }
  const qm::SharedCore core = std::move(made).value();
  json listed;
  std::map<std::string, std::string> path_of;  // item id → path
  if (!call(core, "itemsAdd", json{{"paths", {(dir / "in").string()}}}) ||
      !call(core, "lightLimitSet", json{{"limit", kLanes}}) ||
      !call(core, "itemsList", json::object(), &listed))
    return 1;
  for (const json& item : listed.value("items", json::array()))
    path_of[item.value("id", "")] = item.value("path", "");
  const auto timed = [] {
    return std::array<double, 3>{
        std::chrono::duration<double>(qm::timed_work(qm::TimedWork::decode)).count(),
        std::chrono::duration<double>(qm::timed_work(qm::TimedWork::encode)).count(),
        std::chrono::duration<double>(qm::timed_work(qm::TimedWork::score)).count()};
  };
  const std::array<double, 3> timed_before = timed();
  const double cpu_before = cpu_seconds();
  const double system_before = system_seconds();
  const auto start = Clock::now();
  const bool idle = call(core, "start", json::object()) &&
                    qm::wait_until_idle(*core->queue, std::chrono::minutes(60));
  const auto end = Clock::now();
  const double cpu_end = cpu_seconds();
  const double wall = std::chrono::duration<double>(end - start).count();
  const double cpu = cpu_end - cpu_before;
  const double system = system_seconds() - system_before;
  const std::array<double, 3> timed_after = timed();
  if (!idle) {
    std::printf("the run did not finish\n");
    return 1;
  }
  // The process's peak so far: the run's jobs at once, over the bench's own few megabytes.
  long peak_kb = 0;
  {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmHWM:", 0) == 0) peak_kb = std::atol(line.c_str() + 6);
  }

  // Ours first, one pair after another on this thread; then the reference tool on the same files.
  struct Row {
    std::string file;
    size_t source_bytes = 0, output_bytes = 0;
    double reported = NAN, whole = NAN, tiles = NAN;
    double decode_ms = 0, metric_ms = 0;
    double job_s = 0, megapixels = 0;  // the job's processor time
  };
  std::vector<Row> rows;
  std::vector<ToolRun> tool_runs;
  const std::vector<json> results = sink->results();
  const std::vector<double> job_ms = sink->job_ms();
  for (size_t n = 0; n < results.size(); ++n) {
    const json& r = results[n];
    const std::string path = path_of[r.value("id", "")];
    const std::string file = fs::path(path).filename().string();
    Row row{file};
    row.reported = r.contains("score") ? r["score"].value("value", NAN) : NAN;
    const std::string output_path = r.value("outputPath", "");
    const std::string out = output_path.empty() ? std::string() : read_file(output_path);
    if (out.empty() || !camera.count(file)) {
      std::printf("%-14s %s %s\n", file.c_str(), r.value("state", "").c_str(), r.value("kept", "").c_str());
      continue;
    }
    const double t0 = thread_ms();
    const auto source = qm::decode_jpeg(camera[file]);
    const auto output = qm::decode_jpeg(out);
    const double t1 = thread_ms();
    if (!source.ok() || !output.ok()) continue;
    row.whole = *qm::compare_images(qm::prepare_whole_reference(*source), *output, qm::never_cancelled);
    const double t2 = thread_ms();
    row.tiles = *qm::compare_images(qm::prepare_reference(*source), *output, qm::never_cancelled);
    row.decode_ms = t1 - t0;
    row.metric_ms = t2 - t1;
    row.job_s = job_ms[n] / 1e3;
    row.megapixels = double(source->width) * source->height / 1e6;
    row.source_bytes = camera[file].size();
    row.output_bytes = out.size();
    // The run may have written its output over the file it read: both go apart for the tool.
    const fs::path kept_source = dir / "tool" / ("source-" + file);
    const fs::path kept_output = dir / "tool" / ("output-" + file);
    fs::create_directories(kept_output.parent_path());
    std::ofstream(kept_source, std::ios::binary) << camera[file];
    std::ofstream(kept_output, std::ios::binary) << out;
    tool_runs.push_back(ToolRun{kept_source, kept_output});
    rows.push_back(row);
  }
  const char* tool_env = std::getenv("QM_SSIMULACRA2");
  const std::string tool = tool_env && *tool_env ? tool_env : "ssimulacra2";
  run_reference_tool(tool, tool_runs, dir, kLanes);

  // diff: reported less whole, and less the tool's; ratio: ours (decoding and metric) and the
  // metric alone, against the tool's processor time.
  std::printf("%-14s %9s %9s %6s %6s %8s %8s %8s %8s %7s %7s %8s %8s %8s %6s %6s\n", "photo", "source B",
              "output B", "job s", "s/Mpx", "reported", "whole", "tool", "tiles", "diff", "diff", "tool ms", "ours ms",
              "metric", "ratio", "metric");
  int within = 0, scored = 0, tool_scored = 0, tool_within = 0;
  double worst = 0, tool_worst = 0, worst_ratio = 0, worst_metric_ratio = 0;
  double sum_tool = 0, sum_ours = 0, sum_metric = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const ToolRun& t = tool_runs[i];
    const double diff = row.reported - row.whole;
    ++scored;
    within += std::fabs(diff) <= 0.2;
    worst = std::max(worst, std::fabs(diff));
    const bool tool_ok = std::isfinite(t.score);
    const double ours_ms = row.decode_ms + row.metric_ms;
    if (tool_ok) {
      const double d = row.reported - t.score;
      ++tool_scored;
      tool_within += std::fabs(d) <= 0.2;
      tool_worst = std::max(tool_worst, std::fabs(d));
      sum_tool += t.cpu_ms;
      sum_ours += ours_ms;
      sum_metric += row.metric_ms;
      worst_ratio = std::max(worst_ratio, ours_ms / t.cpu_ms);
      worst_metric_ratio = std::max(worst_metric_ratio, row.metric_ms / t.cpu_ms);
    }
    std::printf("%-14s %9zu %9zu %6.2f %6.3f %8.2f %8.2f %8.2f %8.2f %+7.2f %+7.2f %8.0f %8.0f %8.0f %6.3f %6.3f\n",
                row.file.c_str(), row.source_bytes, row.output_bytes, row.job_s, row.job_s / row.megapixels,
                row.reported, row.whole, t.score,
                row.tiles, diff, row.reported - t.score, t.cpu_ms, ours_ms, row.metric_ms,
                tool_ok ? ours_ms / t.cpu_ms : NAN,
                tool_ok ? row.metric_ms / t.cpu_ms : NAN);
  }
  std::printf("scores: %d of %d reported within 0.2 of our whole-picture score (worst %.2f; goal: all)\n",
              within, scored, worst);
  size_t source_total = 0, output_total = 0;
  for (const Row& row : rows) source_total += row.source_bytes, output_total += row.output_bytes;
  std::printf("output bytes %zu of the sources' %zu: %.4f\n", output_total, source_total,
              source_total ? double(output_total) / double(source_total) : NAN);
  if (tool_scored == 0) {
    std::printf("reference tool: not measured (no \"%s\"; set QM_SSIMULACRA2)\n", tool.c_str());
  } else {
    std::printf("scores: %d of %d reported within 0.2 of the reference tool's (worst %.2f; goal: all)\n",
                tool_within, tool_scored, tool_worst);
    std::printf("metric processor time against the reference tool's, per pair (goal <= 0.4x): "
                "%.3fx with decoding (worst %.3fx), %.3fx the metric alone (worst %.3fx)\n",
                sum_ours / sum_tool, worst_ratio, sum_metric / sum_tool, worst_metric_ratio);
  }
  std::printf("cores busy %.2f of %d (goal >= 0.85)\n", cpu / (wall * cores), cores);
  std::printf("wall %.1f s against the cjpeg pipeline's %.2f s: %.1fx (goal <= 12x)\n", wall,
              peer_wall, wall / peer_wall);
  std::printf("against the fastest of three cjpeg runs (%.2f s): %.1fx\n", peer_fastest, wall / peer_fastest);
  // The run's tail: once the job that leaves fewer jobs than lanes has ended, nothing waits and
  // lanes fall idle but for what is lent to the last jobs.
  if (const auto ended = sink->ended(); ended.size() >= size_t{kLanes}) {
    const auto& from = ended[ended.size() - kLanes];
    const double tail = std::chrono::duration<double>(end - from.at).count();
    const double busy = cpu_end - from.cpu;
    std::printf("tail (the last %d jobs) %.2f s of the wall, cores busy %.2f of %d there: %.2f lane-seconds idle\n",
                kLanes - 1, tail, tail > 0 ? busy / (tail * cores) : 0.0, cores, std::max(0.0, tail * cores - busy));
  }
  std::printf("processor time %.1f s over %.1f Mpx: %.3f s/Mpx (goal <= 0.35), %.1f s of it in the kernel\n",
              cpu, megapixels, cpu / megapixels, system);
  std::printf("of it in decodes %.1f s, encodes %.1f s, scoring %.1f s (thread time, summed)\n",
              timed_after[0] - timed_before[0], timed_after[1] - timed_before[1],
              timed_after[2] - timed_before[2]);
  std::printf("peak memory of the run %.0f MiB (%d lanes)\n", double(peak_kb) / 1024.0, kLanes);
  qm::core_exit_work(*core);
  fs::remove_all(dir);
  return 0;
}
