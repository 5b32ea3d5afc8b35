// The perceptual metric on its own: with two picture files (PNG or JPEG) it prints that pair's
// score as its last line (`--whole` first scores the whole picture at any size). Without
// arguments it measures, on one thread:
//   - the largest difference from the reference scores of tests/fixtures/ssimulacra2, with the
//     vector code and with the portable code;
//   - per pair of photo-like pictures (up to 12 MP, written as PNG): the processor time of the
//     reference tool (`ssimulacra2`, libjxl's, from QM_SSIMULACRA2 or PATH) against ours, both as
//     a process reading the same two files (decode, prepare, compare) and in process
//     (prepare_reference + compare_images on decoded pictures), with both scores;
//   - compare_images on a generated 2268 × 1512 photo-like pair in ms/Mpx, beside libjpeg's
//     decoding that pair from JPEG (per probe against a prepared reference, and preparing plus one
//     probe);
//   - compare_images at 8000 × 6000 against 2000 × 2001 (prepare_reference printed apart).
// `--speed [rounds [case]]` measures only the metric's processor time per megapixel, the least
// of `rounds` (default 5), of the cases whose name holds `case` (all without it): reference
// preparation and one probe against the prepared reference, on a 2268 × 1512 pair (whole,
// blurs kept), a 4032 × 3024 pair scored whole (as a verdict does) and the seven tiles of that
// pair (as a search's probes do).
// `--blur [rounds]` measures the blur alone.
// Run it pinned (taskset -c N); the children it starts inherit the pinning.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/image/png/png_encode.h"
#include "engine/image/still_decode.h"
#include "imagesource/raster/png_decode.h"
#include "jobs/spare_lanes.h"
#include "quality/metric.h"
#include "quality/recursive_gaussian.h"
#include "support/plain_jpeg.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string s;
  if (!in) return s;
  in.seekg(0, std::ios::end);
  s.resize(size_t(std::max<std::streamoff>(in.tellg(), 0)));
  in.seekg(0);
  in.read(s.data(), std::streamsize(s.size()));
  return s;
}

qm::Expected<qm::RgbaImage> load(const std::string& path) {
  const std::string bytes = read_all(path);
  if (bytes.starts_with("\x89PNG")) return qm::decode_png(bytes);
  auto d = qm::decode_still(bytes, false);
  if (!d.ok()) return std::move(d).error();
  return std::move(d->image);
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Smooth gradients, soft shapes and fine noise: a stand-in for a photograph.
qm::RgbaImage photo_like(uint32_t w, uint32_t h, uint32_t seed) {
  qm::Bits8 s(size_t{w} * h * 4);
  uint32_t v = seed;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      v = v * 1664525u + 1013904223u;
      const double fx = double(x) / w, fy = double(y) / h;
      const double base = 0.5 + 0.25 * std::sin(fx * 9.0 + fy * 4.0) + 0.15 * std::cos(fy * 17.0 - fx * 3.0);
      const double blob = std::exp(-((fx - 0.6) * (fx - 0.6) + (fy - 0.4) * (fy - 0.4)) * 30.0);
      const double noise = (double((v >> 24) & 0xFF) - 127.5) / 255.0 * 0.08;
      uint8_t* p = &s[(size_t{y} * w + x) * 4];
      auto to8 = [](double c) { return static_cast<uint8_t>(std::clamp(c, 0.0, 1.0) * 255.0 + 0.5); };
      p[0] = to8(base + 0.3 * blob + noise);
      p[1] = to8(base * 0.8 + 0.1 * blob + noise);
      p[2] = to8(1.0 - base * 0.7 + noise);
      p[3] = 255;
    }
  return qm::RgbaImage{std::move(s), w, h, false};
}

// A copy one step off in every colour sample; alpha stays opaque.
void flip_colour_bits(qm::RgbaImage& img) {
  auto& s = std::get<qm::Bits8>(img.pixels);
  for (size_t i = 0; i < s.size(); ++i)
    if (i % 4 != 3) s[i] = static_cast<uint8_t>(s[i] ^ 1);
}

std::string encode_jpeg(const qm::RgbaImage& img, int quality) {
  return qm::test::plain_jpeg(img, {.quality = quality});
}

qm::RgbaImage decode_jpeg(const std::string& bytes) {
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&d, TRUE);
  d.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&d);
  qm::Bits8 px(size_t{d.output_width} * d.output_height * 4);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = &px[size_t{d.output_scanline} * d.output_width * 4];
    jpeg_read_scanlines(&d, &row, 1);
  }
  qm::RgbaImage img{std::move(px), d.output_width, d.output_height, false};
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return img;
}

template <class F>
double best_ms(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t = Clock::now();
    f();
    best = std::min(best, ms_since(t));
  }
  return best;
}

int golden_check(bool portable) {
  qm::set_metric_portable_math(portable);
  const fs::path dir = fs::path(QM_SOURCE_DIR) / "tests/fixtures/ssimulacra2";
  std::ifstream table(dir / "scores.tsv");
  std::string line;
  std::getline(table, line);
  double worst = 0.0;
  std::string worst_pair;
  while (std::getline(table, line)) {
    std::istringstream f(line);
    std::string a, b;
    double expected = 0;
    f >> a >> b >> expected;
    auto ia = load((dir / a).string());
    auto ib = load((dir / b).string());
    if (!ia.ok() || !ib.ok()) {
      std::printf("cannot read %s / %s\n", a.c_str(), b.c_str());
      return 1;
    }
    const double got = *qm::compare_images(qm::prepare_reference(*ia), *ib, qm::never_cancelled);
    if (std::getenv("QM_BENCH_VERBOSE")) std::printf("%-28s %-36s %10.4f %10.4f %+.4f\n", a.c_str(), b.c_str(), got, expected, got - expected);
    if (std::fabs(got - expected) > worst) {
      worst = std::fabs(got - expected);
      worst_pair = a + " / " + b;
    }
  }
  std::printf("largest |ours - golden| (%s code): %.4f (%s), limit 0.05\n",
              portable ? "portable" : "vector", worst, worst_pair.c_str());
  qm::set_metric_portable_math(false);
  return 0;
}

double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Runs a program to its end: its processor time (user + system, ms) and its last output line,
// or none when it could not run or failed.
struct ChildRun {
  double cpu_ms = 0;
  std::string last_line;
};
std::optional<ChildRun> run_child(const std::vector<std::string>& args) {
  const fs::path out = fs::temp_directory_path() / ("metric_bench_" + std::to_string(getpid()) + ".out");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  int status = 0;
  rusage use{};
  if (wait4(pid, &status, 0, &use) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  ChildRun run;
  run.cpu_ms = (use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1e3 +
               (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e3;
  std::istringstream lines(read_all(out));
  for (std::string l; std::getline(lines, l);)
    if (!l.empty()) run.last_line = l;
  fs::remove(out);
  return run;
}

// A photo-like picture and a JPEG of it at `quality`, decoded; written as PNG for both tools.
void reference_tool_pairs(const char* self) {
  const char* env = std::getenv("QM_SSIMULACRA2");
  const std::string tool = env && *env ? env : "ssimulacra2";
  struct Size {
    uint32_t w, h;
    int quality;
  };
  const fs::path dir = fs::temp_directory_path() / ("metric_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  double worst_ratio = 0.0;
  bool measured = true;
  for (const Size& size : {Size{1024, 768, 50}, Size{2268, 1512, 60}, Size{4032, 3024, 75}}) {
    const double mpx = size.w * double(size.h) / 1e6;
    const auto src = photo_like(size.w, size.h, size.w);
    const auto cand = decode_jpeg(encode_jpeg(src, size.quality));
    const fs::path a = dir / "a.png", b = dir / "b.png";
    std::ofstream(a, std::ios::binary) << *qm::encode_png(src);
    std::ofstream(b, std::ios::binary) << *qm::encode_png(cand);
    // In process: the reference prepared whole (the tool scores the whole picture), one probe.
    double prepare = 1e300, probe = 1e300, score = 0;
    for (int i = 0; i < 2; ++i) {
      const double t0 = cpu_ms();
      const auto ref = qm::prepare_whole_reference(src);
      const double t1 = cpu_ms();
      score = *qm::compare_images(ref, cand, qm::never_cancelled);
      const double t2 = cpu_ms();
      prepare = std::min(prepare, t1 - t0);
      probe = std::min(probe, t2 - t1);
    }
    // As processes, side by side: the tool, then ours, twice.
    double tool_ms = 1e300, ours_ms = 1e300;
    std::string tool_score = "-", ours_score = "-";
    for (int i = 0; i < 2; ++i) {
      if (auto r = run_child({tool, a.string(), b.string()})) {
        tool_ms = std::min(tool_ms, r->cpu_ms);
        tool_score = r->last_line;
      }
      if (auto r = run_child({self, "--whole", a.string(), b.string()})) {
        ours_ms = std::min(ours_ms, r->cpu_ms);
        ours_score = r->last_line;
      }
    }
    std::printf("%ux%u (%.2f Mpx, JPEG q%d): prepare_reference %.1f ms (%.1f ms/Mpx), "
                "compare_images %.1f ms (%.1f ms/Mpx), score %.4f\n",
                size.w, size.h, mpx, size.quality, prepare, prepare / mpx, probe, probe / mpx, score);
    if (tool_ms == 1e300) {
      measured = false;
      std::printf("  reference tool: not measured (no \"%s\"; set QM_SSIMULACRA2)\n", tool.c_str());
      continue;
    }
    std::printf("  reference tool %.0f ms (score %s); ours as a process %.0f ms (score %s)\n",
                tool_ms, tool_score.c_str(), ours_ms, ours_score.c_str());
    const double ratio = (prepare + probe) / tool_ms;
    worst_ratio = std::max(worst_ratio, ratio);
    std::printf("  goal metric processor time <= 0.4x the reference tool's: %.3fx in process, "
                "%.3fx as a process (with PNG decoding)\n", ratio, ours_ms / tool_ms);
  }
  fs::remove_all(dir);
  if (measured)
    std::printf("goal metric processor time <= 0.4x the reference tool's per pair: worst %.3fx\n",
                worst_ratio);
}

void speed() {
  const uint32_t w = 2268, h = 1512;
  const double mpx = w * double(h) / 1e6;
  const auto src = photo_like(w, h, 1);
  const std::string jpeg_a = encode_jpeg(src, 92);
  const std::string jpeg_b = encode_jpeg(src, 60);
  const auto cand = decode_jpeg(jpeg_b);
  const double decode = best_ms(3, [&] {
    (void)decode_jpeg(jpeg_a);
    (void)decode_jpeg(jpeg_b);
  });
  qm::MetricReference ref;
  // A job's reference is dropped before the next job prepares its own.
  const double prepare = best_ms(3, [&] {
    ref = qm::MetricReference{};
    ref = qm::prepare_reference(src);
  });
  const double probe = best_ms(3, [&] { (void)qm::compare_images(ref, cand, qm::never_cancelled); });
  std::printf("2268x1512: decode pair (libjpeg) %.1f ms (%.1f ms/Mpx)\n", decode, decode / mpx);
  std::printf("2268x1512: prepare_reference %.1f ms, compare_images %.1f ms (%.1f ms/Mpx)\n", prepare, probe, probe / mpx);
  std::printf("  probe / decode = %.2f (limit 10), (prepare + probe) / decode = %.2f (limit 15)\n",
              probe / decode, (prepare + probe) / decode);

  const auto big = photo_like(8000, 6000, 2);
  auto big_b = big;
  flip_colour_bits(big_b);
  const auto mid = photo_like(2000, 2001, 3);
  auto mid_b = mid;
  flip_colour_bits(mid_b);
  qm::MetricReference rbig, rmid;
  const double prep_big = best_ms(1, [&] { rbig = qm::prepare_reference(big); });
  const double prep_mid = best_ms(1, [&] { rmid = qm::prepare_reference(mid); });
  const double cmp_big = best_ms(3, [&] { (void)qm::compare_images(rbig, big_b, qm::never_cancelled); });
  const double cmp_mid = best_ms(3, [&] { (void)qm::compare_images(rmid, mid_b, qm::never_cancelled); });
  std::printf("prepare_reference: 8000x6000 %.1f ms, 2000x2001 %.1f ms\n", prep_big, prep_mid);
  std::printf("compare_images: 8000x6000 %.1f ms, 2000x2001 %.1f ms, ratio %.2f (limit 1.5)\n", cmp_big,
              cmp_mid, cmp_big / cmp_mid);

  // A run's last job alone: the queue lends its idle lanes (three of four) to the job's scoring.
  const auto photo = photo_like(4032, 3024, 4);
  const auto photo_b = decode_jpeg(encode_jpeg(photo, 75));
  const auto process_ms = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
  };
  for (const bool whole : {true, false}) {
    double ms[2] = {}, cpu[2] = {};
    for (const unsigned lent : {0u, 3u}) {
      qm::set_spare_lanes(lent);
      qm::MetricReference r;
      const double prep = best_ms(3, [&] {
        r = qm::MetricReference{};
        r = whole ? qm::prepare_whole_reference(photo) : qm::prepare_reference(photo);
      });
      const double cmp = best_ms(3, [&] { (void)qm::compare_images(r, photo_b, qm::never_cancelled); });
      ms[lent ? 1 : 0] = prep + cmp;
      // The processor time of five more compares, over all threads.
      const double before = process_ms();
      for (int i = 0; i < 5; ++i) (void)qm::compare_images(r, photo_b, qm::never_cancelled);
      cpu[lent ? 1 : 0] = (process_ms() - before) / 5;
    }
    qm::set_spare_lanes(0);
    std::printf("4032x3024 %s, prepare + compare: alone %.1f ms, with 3 idle lanes lent %.1f ms: %.2fx; "
                "a compare's processor time %.1f ms alone, %.1f ms lent\n",
                whole ? "whole" : "tiles", ms[0], ms[1], ms[0] / ms[1], cpu[0], cpu[1]);
  }
}

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int speed_only(int rounds, const char* only) {
  struct Case {
    const char* name;
    uint32_t w, h;
    bool whole;
  };
  for (const Case& c : {Case{"2268x1512 whole", 2268, 1512, true},
                        Case{"4032x3024 whole", 4032, 3024, true},
                        Case{"4032x3024 tiles", 4032, 3024, false}}) {
    if (only && !std::strstr(c.name, only)) continue;
    const auto src = photo_like(c.w, c.h, c.w);
    const auto cand = decode_jpeg(encode_jpeg(src, 70));
    double prepare = 1e300, probe = 1e300, score = 0;
    qm::MetricReference ref;
    for (int i = 0; i < rounds; ++i) {
      ref = qm::MetricReference{};
      const double t0 = thread_cpu_ms();
      ref = c.whole ? qm::prepare_whole_reference(src) : qm::prepare_reference(src);
      const double t1 = thread_cpu_ms();
      prepare = std::min(prepare, t1 - t0);
      for (int k = 0; k < 2; ++k) {  // the first probe of a reference makes its scratch
        const double t2 = thread_cpu_ms();
        score = *qm::compare_images(ref, cand, qm::never_cancelled);
        probe = std::min(probe, thread_cpu_ms() - t2);
      }
    }
    double mpx = 0;
    for (const auto& r : ref.regions) mpx += double(r.width) * r.height / 1e6;
    std::printf("%s (%.2f Mpx scored): prepare %.2f ms/Mpx, probe %.2f ms/Mpx, score %.6f\n", c.name,
                mpx, prepare / mpx, probe / mpx, score);
  }
  return 0;
}

// The blur on its own: processor time per megapixel and input of blur_rows with 1, 3 and 5
// inputs (a plane, its square, its product with another), on a wide and on a narrow plane of
// the same size.
int blur_only(int rounds) {
  for (const auto& [w, h] : {std::pair{4032u, 3024u}, std::pair{256u, 47628u}}) {
    qm::Plane a(w, h), b(w, h);
    uint32_t v = 1;
    for (auto* p : {&a, &b})
      for (float& s : p->data) {
        v = v * 1664525u + 1013904223u;
        s = float(v >> 8) / float(1 << 24);
      }
    qm::RecursiveGaussian blur(1.5);
    const qm::BlurInput in[5] = {{&a, nullptr, nullptr}, {&a, &a, nullptr}, {&b, &a, nullptr},
                                 {&b, nullptr, nullptr}, {&b, &b, nullptr}};
    for (int count : {1, 3, 5}) {
      double best = 1e300, sum = 0;
      for (int i = 0; i < rounds; ++i) {
        const double t0 = thread_cpu_ms();
        blur.blur_rows(in, count, [&](uint32_t, uint32_t x0, uint32_t, const float* const* rows) {
          sum += rows[count - 1][x0];
        });
        best = std::min(best, thread_cpu_ms() - t0);
      }
      std::printf("blur_rows %ux%u, %d inputs: %.2f ms/Mpx per input (%g)\n", w, h, count,
                  best / (w * double(h) / 1e6) / count, sum);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--blur")
    return blur_only(argc >= 3 ? std::max(1, std::atoi(argv[2])) : 5);
  if (argc >= 2 && std::string(argv[1]) == "--speed")
    return speed_only(argc >= 3 ? std::max(1, std::atoi(argv[2])) : 5, argc >= 4 ? argv[3] : nullptr);
  const bool whole = argc == 4 && std::string(argv[1]) == "--whole";
  if (argc == 3 || whole) {
    auto a = load(argv[argc - 2]);
    auto b = load(argv[argc - 1]);
    if (!a.ok() || !b.ok()) {
      std::fprintf(stderr, "%s\n", (!a.ok() ? a.error() : b.error()).message.c_str());
      return 1;
    }
    const auto ref = whole ? qm::prepare_whole_reference(*a) : qm::prepare_reference(*a);
    std::printf("%.8f\n", *qm::compare_images(ref, *b, qm::never_cancelled));
    return 0;
  }
  if (argc != 1) {
    std::fprintf(stderr, "usage: metric_bench [--speed [rounds [case]] | --blur [rounds] | [--whole] source distorted]\n");
    return 2;
  }
  for (bool portable : {false, true})
    if (int rc = golden_check(portable)) return rc;
  reference_tool_pairs(argv[0]);
  speed();
  return 0;
}
