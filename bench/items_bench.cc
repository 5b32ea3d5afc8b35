// items_bench [work folder] [--adds-only]
//
// Adding a tree of 10,000 small files (PNG, JPEG, text, a few folders) through the dispatcher,
// up to the reply's JSON text the shell sends, against a plain baseline over the same files on
// the same number of threads (stat plus a 64 KiB head read each); then re-planning 10,000 and
// 20,000 items; then 60 short clips probed one by one, by an ffprobe run each and through the
// media probe child (found beside the program or at the top of the build), on one thread.
// Prints the times and their ratios.
// The tree goes into a fresh folder under the work folder (default: the current folder), which
// should be on a real disk, and is removed at the end. With --adds-only, only the add and its
// baseline are measured, three times each. The baseline's threads run at the niceness of the
// add's probe threads, and each figure comes with the processor time the process used, which
// other load on the core does not change. The process runs under the application's allocator
// policy.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>



#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/image_fixtures.h"
#include "quillmark/core.h"
#include "platform/background_priority.h"
#include "platform/free_memory.h"
#include "probe/probe.h"
#include "service/core.h"
#include "service/items_add.h"
#include "service/replan.h"
#include "tools/tool_context.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 10000;
constexpr std::size_t kHead = 65536;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The process's processor time so far (user and system, every thread), in seconds.
double cpu_seconds() {
  rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Wall and processor seconds of one measured step.
struct Took {
  double wall = 0;
  double cpu = 0;
};

template <typename F>
Took measure(F&& step) {
  const double cpu0 = cpu_seconds();
  const auto start = Clock::now();
  step();
  return Took{seconds_since(start), cpu_seconds() - cpu0};
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// 10,000 files in 25 folders (some nested): 45 % PNG, 45 % JPEG, 10 % text.
std::vector<fs::path> make_tree(const fs::path& root) {
  std::vector<std::string> pngs, jpegs;
  for (int v = 0; v < 4; ++v) {
    pngs.push_back(qm::test::make_png(32 + v * 16, 32 + v * 8, PNG_FORMAT_RGB));
    jpegs.push_back(qm::test::make_jpeg(48 + v * 16, 32 + v * 16));
  }
  std::vector<fs::path> folders;
  for (int a = 0; a < 5; ++a) {
    const fs::path top = root / ("album " + std::to_string(a));
    folders.push_back(top);
    for (int b = 0; b < 4; ++b) folders.push_back(top / ("day " + std::to_string(b)));
  }
  for (const fs::path& f : folders) fs::create_directories(f);
  std::vector<fs::path> files;
  files.reserve(kFiles);
  for (int n = 0; n < kFiles; ++n) {
    const fs::path& folder = folders[n % folders.size()];
    const int kind = n % 20;
    fs::path path;
    if (kind < 9) {
      path = folder / ("IMG_" + std::to_string(n) + ".png");
      write_bytes(path, pngs[n % pngs.size()]);
    } else if (kind < 18) {
      path = folder / ("IMG_" + std::to_string(n) + ".jpg");
      write_bytes(path, jpegs[n % jpegs.size()]);
    } else {
      path = folder / ("notes " + std::to_string(n) + ".txt");
      write_bytes(path, "note " + std::to_string(n) + "\n");
    }
    files.push_back(std::move(path));
  }
  return files;
}

// stat plus a 64 KiB head read per file, on `threads` threads.
double baseline(const std::vector<fs::path>& files, unsigned threads) {
  const auto start = Clock::now();
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> bytes{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      qm::lower_to_background();
      std::vector<char> buf(kHead);
      for (std::size_t i = next++; i < files.size(); i = next++) {
        struct stat st {};
        if (stat(files[i].c_str(), &st) != 0) continue;
        const int fd = open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        const ssize_t got = read(fd, buf.data(), buf.size());
        if (got > 0) bytes += static_cast<std::uint64_t>(got);
        close(fd);
      }
    });
  }
  for (std::thread& t : pool) t.join();
  return seconds_since(start);
}

qm::SharedCore make_core(const fs::path& work) {
  auto core = qm::core_new(qm::CoreSetup{(work / "data").string(), (work / "cache").string(), {},
                                         {}, {}});
  if (!core.ok()) {
    std::fprintf(stderr, "core: %s\n", core.error().message.c_str());
    std::exit(1);
  }
  return std::move(core).value();
}

// The add as the application answers it: the reply's JSON text, which `text` takes.
double add_tree(const qm::SharedCore& core, const fs::path& tree, std::string* text) {
  const auto start = Clock::now();
  auto reply = qm::dispatch_text(core, "itemsAdd", nlohmann::json{{"paths", {tree.string()}}});
  const double secs = seconds_since(start);
  if (!reply.ok()) {
    std::fprintf(stderr, "itemsAdd: %s\n", reply.error().message.c_str());
    std::exit(1);
  }
  *text = std::move(reply).value();
  return secs;
}

// The items of a reply, counted outside the measured add.
std::size_t count_items(const std::string& text) { return nlohmann::json::parse(text).size(); }

// The file probe alone over the same files and threads (the tree is already admitted).
double probe_only(const qm::Core& core, const std::vector<fs::path>& files, unsigned threads) {
  std::vector<qm::ProbeTask> tasks;
  tasks.reserve(files.size());
  for (std::size_t n = 0; n < files.size(); ++n)
    tasks.push_back(qm::ProbeTask{files[n].string(), std::string("p").append(std::to_string(n)),
                                  "r0", files[n].filename().string()});  // as a walk finds them
  std::vector<qm::Item> results(tasks.size());
  std::atomic<std::size_t> next{0};
  const qm::CancelToken whole;
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      qm::lower_to_background();
      qm::scan_probe_worker(tasks, next, results, *core.roots, core.tools, whole);
    });
  for (std::thread& t : pool) t.join();
  return seconds_since(start);
}

// `count` items spread over the tree's folders, re-planned in beside mode (a free-name search
// and a folder listing per folder).
double replan(const qm::AllowedRoots& roots, const std::vector<fs::path>& files,
              std::size_t count) {
  qm::CoreState state;
  state.recipe.output.mode = qm::OutputMode::beside;
  state.items.reserve(count);
  for (std::size_t n = 0; n < count; ++n) {
    const fs::path& source = files[n % files.size()];
    qm::Item item;
    item.id = std::string("i").append(std::to_string(n));
    item.name = std::string("copy ")
                    .append(std::to_string(n / files.size()))
                    .append(" ")
                    .append(source.filename().string());
    item.dir = source.parent_path().string();
    item.path = (source.parent_path() / item.name).string();
    item.ext = qm::extension_of(item.name);
    item.format = item.ext == "png" ? qm::FileFormat::png
                  : item.ext == "jpg" ? qm::FileFormat::jpeg
                                      : qm::FileFormat::unknown;
    item.kind = qm::format_kind(item.format);
    item.supported = item.format != qm::FileFormat::unknown;
    item.size = 1000;
    state.item_index[item.id] = n;
    state.items.push_back(std::move(item));
  }
  const auto start = Clock::now();
  qm::replan_items(roots, state);
  const double secs = seconds_since(start);
  if (state.plans.size() != count) std::fprintf(stderr, "replan: missing plans\n");
  return secs;
}

// 60 short clips (copies of a video with sound and of a sound file) under `folder`.
std::vector<fs::path> make_clips(const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path video = folder / "clip.mp4", sound = folder / "song.m4a";
  const std::string ff = "ffmpeg -nostdin -v error -y ";
  if (std::system((ff + "-f lavfi -i testsrc=size=320x240:rate=25:duration=2 -f lavfi -i "
                        "sine=duration=2 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest '" +
                   video.string() + "'").c_str()) != 0 ||
      std::system((ff + "-f lavfi -i sine=duration=2 -c:a aac '" + sound.string() + "'").c_str()) != 0)
    return {};
  std::vector<fs::path> clips;
  for (int n = 0; n < 60; ++n) {
    const fs::path& from = n % 2 ? sound : video;
    const fs::path to = folder / ("c" + std::to_string(n) + from.extension().string());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    clips.push_back(to);
  }
  return clips;
}

// Probes every clip on this thread, through `media` when given; the items' JSON in `out`.
double probe_clips(const qm::Core& core, const qm::ToolContext& tools,
                   const std::vector<fs::path>& clips, qm::MediaProbeChild* media,
                   std::vector<nlohmann::json>& out) {
  const qm::CancelToken whole;
  out.clear();
  const auto start = Clock::now();
  for (std::size_t n = 0; n < clips.size(); ++n)
    out.push_back(qm::item_to_json(qm::probe_file(*core.roots, tools, "m" + std::to_string(n),
                                                  clips[n].string(), whole,
                                                  qm::kMediaProbeTimeout, media)));
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  qm::set_allocator_policy();  // the application's, so that the figures are its own
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::current_path();
  const bool adds_only = argc > 2 && std::string_view(argv[2]) == "--adds-only";
  std::string tmpl = (base / "items-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path work = fs::canonical(tmpl);
  const fs::path tree = work / "tree";

  auto t0 = Clock::now();
  const std::vector<fs::path> files = make_tree(tree);
  std::printf("generated %zu files in %.2f s under %s\n", files.size(), seconds_since(t0),
              tree.c_str());

  const unsigned threads = qm::probe_thread_count(files.size());
  baseline(files, threads);  // warms the page cache for both measurements

  const qm::SharedCore core = make_core(work);
  // One probe pass first, so that neither figure carries the process's first-use costs.
  (void)qm::add_allowed_root(*core->roots, tree.string());
  probe_only(*core, files, threads);
  std::string reply;
  const Took add = measure([&] { add_tree(core, tree, &reply); });
  std::size_t added = count_items(reply);
  const Took plain = measure([&] { baseline(files, threads); });
  const Took probe = measure([&] { probe_only(*core, files, threads); });
  std::printf("threads: %u\n", threads);
  std::printf("itemsAdd: %zu items in %.3f s (processor %.3f s)\n", added, add.wall, add.cpu);
  std::printf("baseline (stat + 64 KiB head read): %.3f s (processor %.3f s)\n", plain.wall,
              plain.cpu);
  std::printf("ratio itemsAdd / baseline: %.2f, processor time %.2f (goal: at most 2)\n",
              add.wall / plain.wall, add.cpu / plain.cpu);
  std::printf("of which the file probe alone takes: %.3f s (%.2f x baseline), processor %.2f x\n",
              probe.wall, probe.wall / plain.wall, probe.cpu / plain.cpu);

  if (adds_only) {
    // Two more adds, each into a fresh core, beside a baseline each.
    for (int round = 2; round <= 3; ++round) {
      const qm::SharedCore again = make_core(work / ("round" + std::to_string(round)));
      (void)qm::add_allowed_root(*again->roots, tree.string());
      const Took a = measure([&] { add_tree(again, tree, &reply); });
      if (count_items(reply) != added) std::fprintf(stderr, "itemsAdd %d: other items\n", round);
      const Took b = measure([&] { baseline(files, threads); });
      std::printf("itemsAdd %d: %.3f s, baseline %.3f s, ratio %.2f; processor %.3f / %.3f s, "
                  "ratio %.2f\n",
                  round, a.wall, b.wall, a.wall / b.wall, a.cpu, b.cpu, a.cpu / b.cpu);
    }
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
  }

  qm::AllowedRoots roots;
  (void)qm::add_allowed_root(roots, work.string());
  replan(roots, files, 2000);  // warm-up
  const double r10 = replan(roots, files, 10000);
  const double r20 = replan(roots, files, 20000);
  std::printf("re-plan 10,000 items: %.3f s\n", r10);
  std::printf("re-plan 20,000 items: %.3f s\n", r20);
  std::printf("ratio 20,000 / 10,000: %.2f (near 2: no quadratic step)\n", r20 / r10);

  const std::vector<fs::path> clips = make_clips(work / "clips");
  if (clips.empty()) {
    std::printf("media probe: no clips (ffmpeg failed)\n");
  } else {
    (void)qm::add_allowed_root(*core->roots, (work / "clips").string());
    std::error_code exe_ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", exe_ec);
    const fs::path beside = exe.parent_path().parent_path() / std::string(qm::kMediaProbeChildName);
    // The tools on PATH (Debian's ffprobe), the child beside this program or at the build's top.
    const qm::ToolContext tools = qm::tool_context_new(qm::engine_locator_new(), core->roots);
    qm::MediaProbeChild found(tools);
    std::optional<qm::MediaProbeChild> at_top;
    if (!found.uses_child()) at_top.emplace(tools, beside);
    qm::MediaProbeChild& media = at_top ? *at_top : found;
    std::vector<nlohmann::json> by_ffprobe, by_child;
    probe_clips(*core, tools, {clips.front()}, nullptr, by_ffprobe);  // first-use costs
    const double ffprobe_secs = probe_clips(*core, tools, clips, nullptr, by_ffprobe);
    const double child_secs = probe_clips(*core, tools, clips, &media, by_child);
    std::printf("media probe of %zu clips, one thread: ffprobe each %.3f s, the child %.3f s "
                "(%llu start)\n", clips.size(), ffprobe_secs, child_secs,
                static_cast<unsigned long long>(media.child_starts()));
    std::printf("ratio child / ffprobe: %.3f (goal: well under 1), items the same: %s\n",
                child_secs / ffprobe_secs, by_child == by_ffprobe ? "yes" : "NO");
  }

  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
