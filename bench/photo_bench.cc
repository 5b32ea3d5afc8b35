// A folder of camera photos under "smart": real photographs over 4 MP (Debian's
// plasma-workspace-wallpapers, those named Altai to Kite, the largest picture of each), written
// as a camera writes them (quality 92, 4:2:0), run through the dispatcher and its real engines
// (queue, lanes and memory budget) at light limit 4.
// Run it on four pinned cores: `taskset -c 0-3 photo_bench [wallpapers folder]`.
// Prints how busy the given cores were (goal >= 0.85), the wall time against a
// `djpeg | cjpeg -quality 80 -optimize -progressive` pipeline over the same files under
// `xargs -P4` on the same cores (goal <= 12x), the processor time per megapixel (goal <= 0.35
// s/Mpx), and each output's reported score against its whole-picture SSIMULACRA2 (goal: within
// 0.2). Debian ships no SSIMULACRA2 tool (libjxl-devtools 0.7 has version 1 only), so the
// whole-picture score is our metric's over every pixel at once; the seven-tile score is printed
// beside it. The run's decodes, encodes and scorings are printed too (thread time summed over
// the lanes, a share of the processor time when the machine is quiet).
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/work_clock.h"
#include "engine/image/jpeg/jpeg_codec.h"
#include "engine/image/still_decode.h"
#include "jobs/job_queue.h"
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

// Keeps every job's result.
class ResultSink : public qm::EventSink {
 public:
  void emit(qm::CoreEvent event) override {
    if (auto* done = std::get_if<qm::JobDoneEvent>(&event)) {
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

bool call(const qm::SharedCore& core, const char* op, json args, json* reply_out = nullptr) {
  auto reply = qm::dispatch(core, op, std::move(args));
  if (!reply.ok()) {
    std::printf("%s: %s\n", op, reply.error().message.c_str());
    return false;
  }
  if (reply_out) *reply_out = *reply;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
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
  const auto start = Clock::now();
  const bool idle = call(core, "start", json::object()) &&
                    qm::wait_until_idle(*core->queue, std::chrono::minutes(60));
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpu_seconds() - cpu_before;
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

  std::printf("%-14s %9s %9s %8s %8s %8s %7s\n", "photo", "source B", "output B", "reported",
              "whole", "tiles", "diff");
  int within = 0, scored = 0;
  double worst = 0;
  for (const json& r : sink->results()) {
    const std::string path = path_of[r.value("id", "")];
    const std::string file = fs::path(path).filename().string();
    const double reported = r.contains("score") ? r["score"].value("value", NAN) : NAN;
    const std::string output_path = r.value("outputPath", "");
    const std::string out = output_path.empty() ? std::string() : read_file(output_path);
    if (out.empty() || !camera.count(file)) {
      std::printf("%-14s %s %s\n", file.c_str(), r.value("state", "").c_str(), r.value("kept", "").c_str());
      continue;
    }
    const auto source = qm::decode_jpeg(camera[file]);
    const auto output = qm::decode_jpeg(out);
    if (!source.ok() || !output.ok()) continue;
    const double whole = qm::ssimulacra2(qm::linear_planes(*source, false, 0.0f),
                                         qm::linear_planes(*output, false, 0.0f));
    const double tiles = *qm::compare_images(qm::prepare_reference(*source), *output, qm::never_cancelled);
    const double diff = reported - whole;
    ++scored;
    within += std::fabs(diff) <= 0.2;
    worst = std::max(worst, std::fabs(diff));
    std::printf("%-14s %9zu %9zu %8.2f %8.2f %8.2f %+7.2f\n", file.c_str(), camera[file].size(),
                out.size(), reported, whole, tiles, diff);
  }
  std::printf("scores: %d of %d reported within 0.2 of the whole picture's (worst %.2f; goal: all)\n",
              within, scored, worst);
  std::printf("cores busy %.2f of %d (goal >= 0.85)\n", cpu / (wall * cores), cores);
  std::printf("wall %.1f s against the cjpeg pipeline's %.2f s: %.1fx (goal <= 12x)\n", wall,
              peer_wall, wall / peer_wall);
  std::printf("processor time %.1f s over %.1f Mpx: %.3f s/Mpx (goal <= 0.35)\n", cpu, megapixels,
              cpu / megapixels);
  std::printf("of it in decodes %.1f s, encodes %.1f s, scoring %.1f s (thread time, summed)\n",
              timed_after[0] - timed_before[0], timed_after[1] - timed_before[1],
              timed_after[2] - timed_before[2]);
  std::printf("peak memory of the run %.0f MiB (%d lanes)\n", double(peak_kb) / 1024.0, kLanes);
  qm::core_exit_work(*core);
  fs::remove_all(dir);
  return 0;
}
