/*
 * Measures how a folder of generated office packages goes through the application's job queue
 * compared with each package on its own. The packages are built first, then a copy of each runs
 * alone through a fresh core, and last the originals run together through another. An event sink
 * collects the job results, which are matched to files by path. The times alone set a limit for
 * each job in the folder, and the processor time shows how busy the cores were kept. The runs
 * alone must come first, because the folder run overwrites the originals.
 */
#include "office_folder.h"

#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_common.h"
#include "jobs/job_queue.h"
#include "office_packages.h"
#include "platform/free_memory.h"
#include "quillmark/core.h"
#include "quillmark/engines.h"
#include "quillmark/events.h"
#include "service/core.h"
#include "tools/engine_locator.h"

namespace qm::bench {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Both the queue's limit and the divisor for a lane's share of the processors, so changing it
// moves the time limits as well.
constexpr int kLanes = 4;
constexpr int kPackages = 20;

// Keeps finished jobs' results and ignores other events. Both methods take the lock, and results
// returns a copy, so a caller can walk it while further events arrive.
class DoneSink : public EventSink {
 public:
  void emit(CoreEvent event) override {
    if (auto* done = std::get_if<JobDoneEvent>(&event)) {
      std::lock_guard lock(mutex_);
      results_.push_back(done->result);
    }
  }
  std::vector<json> results() {
    std::lock_guard lock(mutex_);
    return results_;
  }

 private:
  std::mutex mutex_;
  std::vector<json> results_;
};

// Busy and total time (in clock ticks) of the processors in `set`, from /proc/stat.
std::pair<double, double> processors_busy(const cpu_set_t& set) {
  std::ifstream stat("/proc/stat");
  double busy = 0, total = 0;
  for (std::string line; std::getline(stat, line);) {
    int cpu = -1;
    unsigned long long f[8] = {};
    // Eight counters follow the processor's number. Guest time is not read, as the kernel already
    // counts it in user time.
    if (std::sscanf(line.c_str(), "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &f[0], &f[1], &f[2], &f[3],
                    &f[4], &f[5], &f[6], &f[7]) != 9 || cpu < 0 || !CPU_ISSET(cpu, &set))
      continue;
    for (const unsigned long long v : f) total += double(v);
    busy += double(f[0] + f[1] + f[2] + f[5] + f[6] + f[7]);  // all but idle and iowait
  }
  // The counters run from boot, so only the difference between two calls is meaningful.
  return {busy, total};
}

struct Run {
  // Stays false on every early return, so callers check it before using the figures.
  bool ok = false;
  double wall = 0;
  double cpu = 0;
  double all_busy = 0;  // the share of the given processors' time anything ran on them
  std::map<std::string, json> by_path;  // each job's result by its file's path
};

// `paths` through a fresh core at kLanes lanes, from the start to the idle queue.
Run run_paths(const fs::path& dir, const std::vector<fs::path>& paths) {
  Run run;
  auto sink = std::make_shared<DoneSink>();
  // Data and cache lie under the run's own folder, so a run alone leaves nothing in the cache that
  // the folder run uses.
  auto made = core_new(CoreSetup{(dir / "data").string(), (dir / "cache").string(), engine_locator_new(), sink,
                                 make_engines(dir / "cache" / "scratch")});
  if (!made.ok()) {
    std::printf("core: %s\n", made.error().message.c_str());
    return run;
  }
  const SharedCore core = std::move(made).value();
  json listed = json::array();
  for (const fs::path& p : paths) listed.push_back(p.string());
  auto items = dispatch(core, "itemsAdd", json{{"paths", listed}});
  auto limit = dispatch(core, "lightLimitSet", json{{"limit", kLanes}});
  auto list = dispatch(core, "itemsList", json::object());
  if (!items.ok() || !limit.ok() || !list.ok()) {
    std::printf("the core refused the packages\n");
    return run;
  }
  // Results name a job by its id, so the ids are tied to paths from the list, read after the
  // packages were added.
  std::map<std::string, std::string> path_of;
  for (const json& item : list->value("items", json::array())) path_of[item.value("id", "")] = item.value("path", "");
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  const auto [busy0, total0] = processors_busy(set);
  const double cpu0 = cpu_now();
  const auto t0 = Clock::now();
  // Waits only if the start was accepted, for an hour at most.
  run.ok = dispatch(core, "start", json::object()).ok() && wait_until_idle(*core->queue, std::chrono::minutes(60));
  run.wall = seconds_since(t0);
  run.cpu = cpu_now() - cpu0;
  const auto [busy1, total1] = processors_busy(set);
  // If busy ticks grow by 3400 while the total grows by 4000, the share is 0.85. No elapsed tick
  // gives 0 instead of a division by zero.
  run.all_busy = total1 > total0 ? (busy1 - busy0) / (total1 - total0) : 0;
  for (const json& r : sink->results()) run.by_path[path_of[r.value("id", "")]] = r;
  core_exit_work(*core);
  return run;
}

}  // namespace

// Returns 0 when both goals are met, 2 when one is missed, and 1 when a package could not be made
// or a run did not finish.
int office_folder_row(const fs::path& work) {
  set_allocator_policy();  // the application's
  cpu_set_t set;
  CPU_ZERO(&set);
  // If the affinity cannot be read, one processor per lane is assumed.
  const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : kLanes;
  std::printf("== Office folder: %d packages with large photos and PNGs, %d lanes, %d processors given ==\n",
              kPackages, kLanes, cores);
  if (cores != kLanes) std::printf("(run it under taskset -c 2-5 for the goals' setting)\n");
  const fs::path dir = work / ("office-folder-" + std::to_string(::getpid()));
  fs::create_directories(dir / "folder");

  // Four photos as quality 95 JPEGs, two as PNGs and two screenshots, shared out over the packages.
  std::vector<std::string> jpegs, pngs;
  for (unsigned i = 0; i < 4; ++i) {
    const int w = 2400 + 400 * int(i), h = w * 2 / 3;
    jpegs.push_back(jpeg_of(w, h, photo_pixels(w, h, 11 + i), 95.0f));
  }
  // Photos land at indexes 0 and 2, screenshots at 1 and 3.
  for (unsigned i = 0; i < 2; ++i) {
    const int w = 1400 + 400 * int(i), h = w * 2 / 3;
    pngs.push_back(png_of(w, h, photo_pixels(w, h, 21 + i)));
    pngs.push_back(screenshot_png(2560, 1600, 31 + i));
  }
  static const char* kKinds[] = {"docx", "pptx", "xlsx"};
  std::vector<fs::path> packages;
  std::vector<uintmax_t> sizes;
  // Package 7 is a pptx (7 % 3 = 1) with JPEG 3 (7 % 4) and PNG 2 (7 / 3 % 4). The pattern repeats
  // after 12 packages, which then differ by the last argument, i.
  for (int i = 0; i < kPackages; ++i) {
    const std::string kind = kKinds[i % 3];
    const auto entries = package_entries(
        kind, {{"image1.jpeg", jpegs[size_t(i) % 4]}, {"image2.png", pngs[size_t(i / 3) % 4]}}, unsigned(i));
    const fs::path file = dir / "folder" / ("package" + std::to_string(i) + "." + kind);
    if (!zip_entries(dir / "src" / std::to_string(i), file, entries, "-6", false)) {
      std::printf("zip failed\n");
      return 1;
    }
    packages.push_back(file);
    // Taken now, because the folder run replaces the files.
    sizes.push_back(fs::file_size(file));
  }

  // Each alone, from a copy: the run places its output over the file.
  std::vector<Run> alone;
  for (int i = 0; i < kPackages; ++i) {
    const fs::path own = dir / "alone" / std::to_string(i);
    fs::create_directories(own);
    const fs::path copy = own / packages[size_t(i)].filename();
    fs::copy_file(packages[size_t(i)], copy);
    alone.push_back(run_paths(own, {copy}));
    if (!alone.back().ok || alone.back().by_path.count(copy.string()) == 0) {
      std::printf("%s alone did not finish\n", copy.filename().c_str());
      return 1;
    }
    // Moves the result from the copy's path to the original's, the key used for the lookup in the
    // table below.
    alone.back().by_path = {{packages[size_t(i)].string(), alone.back().by_path[copy.string()]}};
  }
  const Run folder = run_paths(dir, packages);
  if (!folder.ok) {
    std::printf("the folder's run did not finish\n");
    return 1;
  }

  const double lane_processors = double(cores) / kLanes;
  std::printf("%-16s %10s %8s %8s %9s %8s %8s %6s %s\n", "package", "bytes", "alone s", "procs", "limit s",
              "folder s", "ratio", "state", "");
  int over = 0;
  double worst = 0;
  for (int i = 0; i < kPackages; ++i) {
    const std::string path = packages[size_t(i)].string();
    const json& a = alone[size_t(i)].by_path[path];
    const auto in_folder = folder.by_path.find(path);
    const double alone_s = a.value("durationMs", 0.0) / 1e3;
    // Average processors in use: 25 s of processor time over 10 s of wall time gives 2.5. With one
    // processor per lane and a job time of 10 s, the limit is 2 * 10 * 2.5 = 50 s.
    const double procs = alone[size_t(i)].wall > 0 ? alone[size_t(i)].cpu / alone[size_t(i)].wall : 0;
    // Twice its time alone, scaled by the processors it kept busy alone over its lane's.
    const double limit_s = 2 * alone_s * procs / lane_processors;
    const double folder_s = in_folder == folder.by_path.end() ? 0 : in_folder->second.value("durationMs", 0.0) / 1e3;
    // A job taking 40 s in the folder against a limit of 50 s gives 0.8; above 1 it counts as
    // over.
    const double ratio = limit_s > 0 ? folder_s / limit_s : 0;
    over += ratio > 1.0;
    worst = std::max(worst, ratio);
    std::printf("%-16s %10llu %8.2f %8.2f %9.2f %8.2f %8.2f %6s %s\n", packages[size_t(i)].filename().c_str(),
                (unsigned long long)sizes[size_t(i)],
                alone_s, procs, limit_s, folder_s, ratio,
                in_folder == folder.by_path.end() ? "?" : in_folder->second.value("state", "").c_str(),
                ratio > 1.0 ? "over" : "");
  }
  // With 352 s of processor time over 100 s on 4 cores this is 0.88. It leaves out unrelated
  // processes, which all_busy includes.
  const double busy = folder.cpu / (folder.wall * cores);
  std::printf("folder: wall %.1f s, processor time %.1f s: cores busy %.2f of %d (goal >= 0.85); the processors "
              "were busy %.2f of the time with every process's work\n", folder.wall, folder.cpu, busy, cores, folder.all_busy);
  double load[3] = {};
  if (getloadavg(load, 3) == 3) std::printf("load average %.1f %.1f %.1f\n", load[0], load[1], load[2]);
  std::printf("jobs over twice their time alone scaled by their share: %d of %d, worst %.2f of the limit "
              "(goal: none over 1.00)\n", over, kPackages, worst);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return busy >= 0.85 && over == 0 ? 0 : 2;
}

}  // namespace qm::bench
