// PNG: our lossless optimiser against zopflipng --keepchunks=iCCP on the same source files.
// Goals: IDAT bytes ≤ 1.02× zopflipng's in mode 0, ≤ 1.00× in mode 1 on the graphics, the
// profile kept, and zopflipng taking at least 5× our mode-0 time.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "engine/image/imageio.h"
#include "engine/image/metadata/png_chunks.h"
#include "engine/image/metadata/png_metadata.h"
#include "engine/image/png/optimiser/png_optimiser.h"
#include "engine/image/png/png_encode.h"
#include "sections.h"

namespace qm::bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

uint64_t idat_bytes(const std::string& png) {
  uint64_t n = 0;
  if (auto chunks = read_png_chunks(png))
    for (const auto& c : *chunks)
      if (c.type == "IDAT") n += c.data.size();
  return n;
}

bool has_iccp(const std::string& png) {
  auto chunks = read_png_chunks(png);
  if (!chunks) return false;
  for (const auto& c : *chunks)
    if (c.type == "iCCP") return true;
  return false;
}

std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Source {
  std::string name;
  std::string png;
  bool graphic;
};

}  // namespace

void png_section(const std::vector<std::string>& files) {
  std::printf("\n== PNG: our optimiser vs zopflipng --keepchunks=iCCP (IDAT bytes, time) ==\n");
  if (std::system("command -v zopflipng >/dev/null 2>&1") != 0) {
    std::printf("zopflipng not found (Debian package zopfli): section skipped\n");
    return;
  }
  KeptMetadata profile;
  profile.icc = srgb_icc_profile();
  std::vector<Source> sources;
  for (const BenchImage& b : generated_images()) {
    auto png = encode_png(b.image);
    if (!png.ok()) continue;
    sources.push_back({b.name, rewrite_png_chunks(*png, profile, true), b.graphic});
  }
  for (const std::string& f : files)
    if (f.ends_with(".png") || f.ends_with(".PNG")) sources.push_back({f, read_all(f), false});

  const fs::path dir = fs::temp_directory_path() / ("qm-png-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  double log0 = 0, log1g = 0, log_time = 0;
  int n = 0, ng = 0;
  double worst0 = 0, worst1g = 0;
  bool profiles = true;
  std::printf("%-28s %10s %10s %10s %8s %8s %8s %8s %8s\n", "image", "source", "zopflipng", "mode0",
              "m0/zop", "m1/zop", "t_zop/s", "t_m0/s", "t_m1/s");
  for (const Source& s : sources) {
    const fs::path in = dir / "in.png", out = dir / "out.png";
    { std::ofstream(in, std::ios::binary) << s.png; }
    fs::remove(out);
    auto t = Clock::now();
    const std::string cmd = "zopflipng -y --keepchunks=iCCP '" + in.string() + "' '" + out.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) continue;
    const double t_zop = seconds_since(t);
    const std::string zop = read_all(out);
    t = Clock::now();
    auto m0 = optimise_png(s.png, PngOptimiserMode::standard);
    const double t0 = seconds_since(t);
    t = Clock::now();
    auto m1 = optimise_png(s.png, PngOptimiserMode::thorough);
    const double t1 = seconds_since(t);
    if (!m0.ok() || !m1.ok()) continue;
    const double r0 = double(idat_bytes(*m0)) / double(idat_bytes(zop));
    const double r1 = double(idat_bytes(*m1)) / double(idat_bytes(zop));
    profiles = profiles && has_iccp(*m0) == has_iccp(s.png) && has_iccp(*m1) == has_iccp(s.png);
    std::printf("%-28s %10zu %10llu %10llu %8.3f %8.3f %8.2f %8.2f %8.2f\n", s.name.c_str(), s.png.size(),
                (unsigned long long)idat_bytes(zop), (unsigned long long)idat_bytes(*m0), r0, r1, t_zop, t0, t1);
    log0 += std::log(r0);
    log_time += std::log(t_zop / std::max(t0, 1e-6));
    worst0 = std::max(worst0, r0);
    ++n;
    if (s.graphic) {
      log1g += std::log(r1);
      worst1g = std::max(worst1g, r1);
      ++ng;
    }
  }
  fs::remove_all(dir);
  if (!n) return;
  std::printf("mode 0 IDAT / zopflipng: geometric mean %.3f, worst %.3f (goal <= 1.02)\n", std::exp(log0 / n), worst0);
  if (ng)
    std::printf("mode 1 IDAT / zopflipng on graphics: geometric mean %.3f, worst %.3f (goal <= 1.00)\n",
                std::exp(log1g / ng), worst1g);
  std::printf("zopflipng time / our mode 0 time: geometric mean %.1f (goal >= 5)\n", std::exp(log_time / n));
  std::printf("profile kept: %s\n", profiles ? "yes" : "NO");
}

}  // namespace qm::bench
