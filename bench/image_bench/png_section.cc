// PNG: our lossless optimiser against zopflipng on the same source files, written by libpng at
// its defaults as most PNGs are. zopflipng keeps the ancillary chunks each source has
// (--keepchunks), as ours keeps every chunk. Goals: whole-file bytes ≤ 1.00× zopflipng's as a
// geometric mean and ≤ 1.01× on each file in mode 0, zopflipng taking at least 3× our mode-0 time
// on each file (each side's fastest of a few runs). The processor time of each side (zopflipng's
// on one thread, ours on the trial threads) is printed beside it, as the machine's load does not
// change it. Among the generated files: UI pictures in palettes of 16, 64 and 256 colours and a
// camera-sized grey+alpha photo (their goal: at least 2× zopflipng's speed, bytes ≤ 1.01×).
// The Lossless goal's whole PNG path (the driver, which gives small graphics the thorough mode)
// on every file: at least 2× zopflipng's speed, bytes ≤ 1.01×, and smaller than the source
// wherever zopflipng's is. Real photos (the wallpapers) quantised to palettes of 16 colours
// (undithered), 64 and 200 (dithered), and one as a 16-bit grey photo, are among its files.
// An argument "--rows=palette ui,grey+alpha" keeps the rows whose names hold one of those texts.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>

#include "engine/image/still_decode.h"
#include "engine/image/metadata/png_chunks.h"
#include "engine/image/metadata/png_metadata.h"
#include "engine/image/png/optimiser/png_optimiser.h"
#include "engine/image/png/png_driver.h"
#include "engine/image/png/quantise/palette_quantiser.h"
#include "engine/image/quality_search.h"
#include "imagesource/raster/png_decode.h"
#include "support/png_images.h"
#include "sections.h"

namespace qm::bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Processor seconds used so far by this process (every thread) or by its finished children.
double processor_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Real photographs stored as PNG (Debian's libjxl-testdata), when installed.
constexpr const char* kPhotoFiles[] = {
    "/usr/share/libjxl-testdata/external/wesaturate/500px/tmshre_riaphotographs_srgb8.png",
    "/usr/share/libjxl-testdata/external/wesaturate/500px/u76c0g_bliznaca_srgb8.png",
    "/usr/share/libjxl-testdata/external/wide-gamut-tests/P3-sRGB-color-bars.png",
    "/usr/share/libjxl-testdata/external/wesaturate/500px/tmshre_riaphotographs_alpha.png",
    "/usr/share/libjxl-testdata/external/wesaturate/500px/cvo9xd_keong_macan_grayscale.png",
};

// Timed runs of zopflipng and of our mode 0 per file; each side's fastest counts.
constexpr int kTimedRuns = 2;

struct Source {
  std::string name;
  std::string png;
};

// The ancillary chunk types of a PNG, comma-separated, for zopflipng's --keepchunks.
std::string ancillary_types(const std::string& png) {
  std::set<std::string> types;
  if (auto chunks = read_png_chunks(png))
    for (const auto& c : *chunks)
      if (c.type != "IHDR" && c.type != "PLTE" && c.type != "IDAT" && c.type != "IEND") types.insert(c.type);
  std::string out;
  for (const auto& t : types) out += (out.empty() ? "" : ",") + t;
  return out;
}

test::PngSpec spec_of(uint32_t w, uint32_t h, int colour, int depth = 8) {
  test::PngSpec s;
  s.width = w;
  s.height = h;
  s.colour_type = colour;
  s.bit_depth = depth;
  return s;
}

// Samples of an RGBA picture in `colour` (RGB, RGBA, grey, grey+alpha) at 8 or 16 bits; 16-bit
// samples get a low byte of their own so no reduction to 8 bits applies.
std::vector<uint8_t> samples(const std::vector<uint8_t>& rgba, int colour, int depth) {
  std::vector<uint8_t> out;
  auto put = [&](int v, size_t i) {
    if (depth == 16) {
      out.push_back(uint8_t(v));
      out.push_back(uint8_t((v * 37 + i) & 0xFF));
    } else {
      out.push_back(uint8_t(v));
    }
  };
  for (size_t i = 0; i < rgba.size(); i += 4) {
    const int grey = (rgba[i] * 77 + rgba[i + 1] * 150 + rgba[i + 2] * 29) >> 8;
    switch (colour) {
      case PNG_COLOR_TYPE_GRAY: put(grey, i); break;
      case PNG_COLOR_TYPE_GRAY_ALPHA: put(grey, i), put(rgba[i + 3], i + 1); break;
      case PNG_COLOR_TYPE_RGB: put(rgba[i], i), put(rgba[i + 1], i + 1), put(rgba[i + 2], i + 2); break;
      default:
        for (int c = 0; c < 4; ++c) put(rgba[i + c], i + c);
    }
  }
  return out;
}

// An 8-bit RGB or RGBA PNG's pixels written again by libpng, interlaced.
std::optional<std::string> interlaced_copy(const std::string& png) {
  auto decoded = decode_png(png);
  if (!decoded.ok() || !decoded->bits8()) return std::nullopt;
  const RgbaImage& image = *decoded;
  const int colour = has_translucent_pixel(image) ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
  test::PngSpec s = spec_of(image.width, image.height, colour);
  s.rows = samples(*image.bits8(), colour, 8);
  s.interlaced = true;
  return test::write_png(s);
}

// A UI picture drawn in `colours` palette entries (16 to 256): window chrome and side bar, text
// rows in a few inks, a banner graded through the palette's ramp, and round buttons whose edges
// are smoothed with the ramp's in-between entries, as a quantised screenshot looks.
std::string palette_ui_png(uint32_t w, uint32_t h, int colours) {
  const int ramp = colours - 8;  // entries 8.. form a ramp; 0..7 the flat colours
  test::PngSpec s = spec_of(w, h, PNG_COLOR_TYPE_PALETTE);
  const uint8_t flat[8][3] = {{246, 246, 248}, {232, 234, 238}, {40, 44, 52},  {30, 30, 30},
                              {0, 102, 204},   {200, 60, 60},   {255, 255, 255}, {120, 120, 128}};
  for (const auto& c : flat) s.palette.push_back(png_color{c[0], c[1], c[2]});
  for (int i = 0; i < ramp; ++i)
    s.palette.push_back(png_color{uint8_t(20 + 200 * i / ramp), uint8_t(120 + 100 * i / ramp),
                                  uint8_t(220 - 150 * i / ramp)});
  s.rows.assign(size_t{w} * h, 0);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      int k = 0;
      if (y < 28) k = 2;
      else if (x < 180) k = 1;
      if (y >= 40 && y < 120 && x >= 200) k = 8 + int((x - 200) * uint32_t(ramp) / (w - 200));  // banner
      const uint32_t line = (y - 140) % 18, col = (x - 200) % 7;
      const uint32_t glyph = ((x - 200) / 7 * 2654435761u) ^ ((y - 140) / 18 * 40503u);
      if (y > 140 && x > 200 && x < w - 240 && line < 11 && col < 5 && (glyph >> 7) % 5 != 0 &&
          ((glyph >> (line + col)) & 1))
        k = (y / 90) % 3 == 0 ? 4 : 3;  // text, some rows as links
      // Round buttons in a column on the right, their rims graded.
      const int bx = int(w) - 120, by = 160 + int((y - 160) / 70) * 70 + 30;
      const double d = std::hypot(double(int(x) - bx), double(int(y) - by)) - 26;
      if (y >= 160 && d < 1.5) k = d < -1.5 ? 5 : 8 + int((d + 1.5) / 3 * (ramp - 1));
      s.rows[size_t{y} * w + x] = uint8_t(k);
    }
  return test::write_png(s);
}

// The wallpapers' 1280x800 photos (plasma-workspace-wallpapers), the first `count` by name,
// fitted within `edge` pixels, 8-bit.
std::vector<RgbaImage> wallpaper_photos(size_t count, uint32_t edge) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/share/wallpapers", ec)) {
    const fs::path file = entry.path() / "contents" / "images" / "1280x800.jpg";
    if (fs::exists(file, ec)) files.push_back(file);
  }
  std::sort(files.begin(), files.end());
  std::vector<RgbaImage> out;
  for (const fs::path& file : files) {
    if (out.size() == count) break;
    auto decoded = decode_still(read_all(file), false);
    if (!decoded.ok()) continue;
    auto fitted = fit_within_max_edge(edge, std::move(decoded->image));
    if (!fitted.ok()) continue;
    RgbaImage image = std::move(fitted->first);
    if (!image.bits8()) image = RgbaImage{pixels_to_8bit(image), image.width, image.height, image.grey};
    out.push_back(std::move(image));
  }
  return out;
}

// A photo quantised to `colours` palette entries, written as a palette PNG.
std::string quantised_png(const RgbaImage& photo, int colours, bool dither) {
  const IndexedImage q = quantise_opaque(*photo.bits8(), photo.width, photo.height, colours, dither);
  test::PngSpec s = spec_of(q.width, q.height, PNG_COLOR_TYPE_PALETTE);
  for (const auto& e : q.palette) s.palette.push_back(png_color{e[0], e[1], e[2]});
  s.rows = q.indices;
  return test::write_png(s);
}

// A photo's light as a 16-bit grey PNG `width` pixels wide: the luma of each pixel, sampled
// bilinearly, so the low bytes carry the resampling's fractions as a photo's would.
std::string grey16_png(const RgbaImage& photo, uint32_t width) {
  const Bits8& px = *photo.bits8();
  const uint32_t w = std::min(width, photo.width);
  const uint32_t h = std::max<uint32_t>(1, uint32_t(uint64_t{photo.height} * w / photo.width));
  auto luma = [&](uint32_t x, uint32_t y) {
    const uint8_t* p = &px[(size_t{y} * photo.width + x) * 4];
    return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
  };
  test::PngSpec s = spec_of(w, h, PNG_COLOR_TYPE_GRAY, 16);
  const double sx = double(photo.width - 1) / std::max<uint32_t>(1, w - 1);
  const double sy = double(photo.height - 1) / std::max<uint32_t>(1, h - 1);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const double fx = x * sx, fy = y * sy;
      const uint32_t x0 = uint32_t(fx), y0 = uint32_t(fy);
      const uint32_t x1 = std::min(x0 + 1, photo.width - 1), y1 = std::min(y0 + 1, photo.height - 1);
      const double ax = fx - x0, ay = fy - y0;
      const double v = (1 - ay) * ((1 - ax) * luma(x0, y0) + ax * luma(x1, y0)) +
                       ay * ((1 - ax) * luma(x0, y1) + ax * luma(x1, y1));
      const int sample = std::clamp(int(std::lround(v * 257)), 0, 65535);
      s.rows.push_back(uint8_t(sample >> 8));
      s.rows.push_back(uint8_t(sample & 0xFF));
    }
  return test::write_png(s);
}

std::vector<Source> generated_sources() {
  std::vector<Source> out;
  const uint32_t w = 500, h = 500;
  const auto photo = test::natural_photo(w, h, 1);
  const auto photo_alpha = test::natural_photo(w, h, 2, true);
  auto write = [&](const std::string& name, const std::vector<uint8_t>& rgba, int colour, int depth,
                   bool interlaced = false, uint32_t ww = 500, uint32_t hh = 500) {
    test::PngSpec s = spec_of(ww, hh, colour, depth);
    s.rows = samples(rgba, colour, depth);
    s.interlaced = interlaced;
    out.push_back({name, test::write_png(s)});
  };
  write("photo rgb", photo, PNG_COLOR_TYPE_RGB, 8);
  write("photo rgb interlaced", photo, PNG_COLOR_TYPE_RGB, 8, true);
  write("photo rgba opaque", photo, PNG_COLOR_TYPE_RGB_ALPHA, 8);
  write("photo rgba soft alpha", photo_alpha, PNG_COLOR_TYPE_RGB_ALPHA, 8);
  write("photo rgb 16-bit", photo, PNG_COLOR_TYPE_RGB, 16);
  write("photo grey", photo, PNG_COLOR_TYPE_GRAY, 8);
  write("photo grey 16-bit", photo, PNG_COLOR_TYPE_GRAY, 16);
  write("photo grey+alpha", photo_alpha, PNG_COLOR_TYPE_GRAY_ALPHA, 8);
  {  // with metadata: the sRGB profile, text and EXIF
    KeptMetadata kept;
    kept.icc = srgb_icc_profile();
    kept.exif = std::string("MM\0*\0\0\0\x08\0\0", 10);
    std::string png = rewrite_png_chunks(out.front().png, kept, true);
    out.push_back({"photo rgb + iCCP, eXIf", std::move(png)});
  }
  write("screenshot", screenshot_pixels(1024, 640), PNG_COLOR_TYPE_RGB, 8, false, 1024, 640);
  write("graphic", test::blocky_graphic(w, h), PNG_COLOR_TYPE_RGB, 8);
  write("flat graphic interlaced", test::flat_graphic(w, h), PNG_COLOR_TYPE_RGB, 8, true);
  {  // a palette image of the screenshot's colours
    const auto shot = screenshot_pixels(w, h);
    test::PngSpec s = spec_of(w, h, PNG_COLOR_TYPE_PALETTE);
    std::vector<std::array<uint8_t, 3>> colours;
    for (size_t i = 0; i < shot.size(); i += 4) {
      const std::array<uint8_t, 3> c{shot[i], shot[i + 1], shot[i + 2]};
      size_t k = 0;
      while (k < colours.size() && colours[k] != c) ++k;
      if (k == colours.size() && k < 256) colours.push_back(c);
      s.rows.push_back(uint8_t(std::min<size_t>(k, 255)));
    }
    for (const auto& c : colours) s.palette.push_back(png_color{c[0], c[1], c[2]});
    out.push_back({"palette screenshot", test::write_png(s)});
  }
  for (int colours : {16, 64, 256})
    out.push_back({"palette ui " + std::to_string(colours), palette_ui_png(1280, 800, colours)});
  {  // a grey+alpha photo of a camera's size, soft alpha
    const auto large = test::natural_photo(1600, 1200, 4, true);
    write("photo grey+alpha 1600", large, PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, 1600, 1200);
  }
  write("icon 64 rgba", test::natural_photo(64, 64, 3, true), PNG_COLOR_TYPE_RGB_ALPHA, 8, false, 64, 64);
  // Real photos in palettes and as 16-bit grey.
  const std::vector<RgbaImage> photos = wallpaper_photos(4, 1200);
  if (photos.size() < 4) {
    std::printf("  fewer than four wallpapers under /usr/share/wallpapers: photo palettes skipped\n");
    return out;
  }
  out.push_back({"photo palette 16", quantised_png(photos[0], 16, false)});
  out.push_back({"photo palette 64", quantised_png(photos[1], 64, true)});
  out.push_back({"photo palette 200", quantised_png(photos[2], 200, true)});
  out.push_back({"photo grey 16-bit 900", grey16_png(photos[3], 900)});
  return out;
}

}  // namespace

void png_section(const std::vector<std::string>& files) {
  std::printf("\n== PNG: our optimiser vs zopflipng --keepchunks=<the source's> (file bytes, time) ==\n");
  if (std::system("command -v zopflipng >/dev/null 2>&1") != 0) {
    std::printf("zopflipng not found (Debian package zopfli): section skipped\n");
    return;
  }
  std::vector<Source> sources = generated_sources();
  for (const char* f : kPhotoFiles)
    if (fs::exists(f)) sources.push_back({fs::path(f).filename().string(), read_all(f)});
  // The first photo's pixels stored interlaced: the output must not depend on the layout.
  if (fs::exists(kPhotoFiles[0]))
    if (auto copy = interlaced_copy(read_all(kPhotoFiles[0])))
      sources.push_back({"  (its interlaced copy)", std::move(*copy)});
  for (const std::string& f : files)
    if (f.ends_with(".png") || f.ends_with(".PNG")) sources.push_back({f, read_all(f)});
  for (const std::string& f : files)
    if (f.starts_with("--rows=")) {
      std::vector<std::string> keep;
      std::stringstream list(f.substr(7));
      for (std::string part; std::getline(list, part, ',');) keep.push_back(part);
      std::erase_if(sources, [&](const Source& s) {
        return std::none_of(keep.begin(), keep.end(), [&](const std::string& k) { return s.name.find(k) != std::string::npos; });
      });
    }

  const fs::path dir = fs::temp_directory_path() / ("qm-png-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  double log0 = 0, log_ll = 0, log_time = 0, log_cpu = 0;
  int n = 0;
  double worst0 = 0, worst_ll = 0, slowest = INFINITY, slowest_cpu = INFINITY;
  double slowest_ll = INFINITY, slowest_ll_cpu = INFINITY;
  int unsaved = 0;  // files zopflipng makes smaller and the Lossless path does not
  int held = 0;  // the palette UI and large grey+alpha rows, and their worst figures
  double held_worst = 0, held_slowest = INFINITY;
  std::printf("%-26s %9s %9s %9s %7s %7s %7s %7s %7s %7s %7s %7s %7s %7s %7s\n", "image", "source",
              "zopflipng", "mode0", "m0/zop", "ll/zop", "zop/src", "ll/src", "t_zop", "t_m0", "t_ll",
              "cpu_zop", "cpu_m0", "cpu_ll", "zop/ll");
  for (const Source& s : sources) {
    const fs::path in = dir / "in.png", out = dir / "out.png";
    { std::ofstream(in, std::ios::binary) << s.png; }
    fs::remove(out);
    const std::string keep = ancillary_types(s.png);
    const std::string cmd = "zopflipng -y " + (keep.empty() ? "" : "--keepchunks=" + keep) + " '" +
                            in.string() + "' '" + out.string() + "' >/dev/null 2>&1";
    // Each side's fastest of a few runs, taken in turns: a busy moment slows one run, not a side.
    // "ll" is the Lossless goal's whole PNG path.
    double t_zop = INFINITY, t0 = INFINITY, t_ll = INFINITY, c_zop = INFINITY, c0 = INFINITY, c_ll = INFINITY;
    bool ran = true;
    Expected<std::string> m0 = std::string();
    std::optional<std::string> ll;
    for (int run = 0; run < kTimedRuns && ran && m0.ok(); ++run) {
      auto t = Clock::now();
      double c = processor_seconds(RUSAGE_CHILDREN);
      ran = std::system(cmd.c_str()) == 0;
      t_zop = std::min(t_zop, seconds_since(t));
      c_zop = std::min(c_zop, processor_seconds(RUSAGE_CHILDREN) - c);
      t = Clock::now();
      c = processor_seconds(RUSAGE_SELF);
      m0 = optimise_png(s.png, PngOptimiserMode::standard);
      t0 = std::min(t0, seconds_since(t));
      c0 = std::min(c0, processor_seconds(RUSAGE_SELF) - c);
      t = Clock::now();
      c = processor_seconds(RUSAGE_SELF);
      ImageEncodeOptions options;
      options.goal = QualityGoal::lossless();
      auto driven = compress_png(options, s.png);
      t_ll = std::min(t_ll, seconds_since(t));
      c_ll = std::min(c_ll, processor_seconds(RUSAGE_SELF) - c);
      if (driven.ok()) ll = std::move(driven->bytes);
    }
    if (!ran || !m0.ok() || !ll) continue;
    std::string zop = read_all(out);
    if (zop.empty() || zop.size() > s.png.size()) zop = s.png;  // zopflipng keeps the smaller
    const std::string& kept_ll = ll->size() < s.png.size() ? *ll : s.png;
    const double r0 = double(m0->size()) / double(zop.size());
    const double r_ll = double(kept_ll.size()) / double(zop.size());
    const double speed_ll = t_zop / std::max(t_ll, 1e-6);
    std::printf("%-26s %9zu %9zu %9zu %7.3f %7.3f %7.3f %7.3f %7.2f %7.2f %7.2f %7.2f %7.2f %7.2f %7.2f\n",
                s.name.c_str(), s.png.size(), zop.size(), m0->size(), r0, r_ll,
                double(zop.size()) / s.png.size(), double(kept_ll.size()) / s.png.size(), t_zop, t0, t_ll,
                c_zop, c0, c_ll, speed_ll);
    std::fflush(stdout);
    log0 += std::log(r0);
    log_ll += std::log(r_ll);
    log_time += std::log(t_zop / std::max(t0, 1e-6));
    worst0 = std::max(worst0, r0);
    worst_ll = std::max(worst_ll, r_ll);
    slowest = std::min(slowest, t_zop / std::max(t0, 1e-6));
    log_cpu += std::log(c_zop / std::max(c0, 1e-6));
    slowest_cpu = std::min(slowest_cpu, c_zop / std::max(c0, 1e-6));
    slowest_ll = std::min(slowest_ll, speed_ll);
    slowest_ll_cpu = std::min(slowest_ll_cpu, c_zop / std::max(c_ll, 1e-6));
    if (zop.size() < s.png.size() && kept_ll.size() >= s.png.size()) ++unsaved;
    ++n;
    if (s.name.starts_with("palette ui") || s.name.starts_with("photo grey+alpha 1600")) {
      held_worst = std::max(held_worst, r0);
      held_slowest = std::min(held_slowest, t_zop / std::max(t0, 1e-6));
      ++held;
    }
  }
  fs::remove_all(dir);
  if (!n) return;
  std::printf("%d files. mode 0 bytes / zopflipng: geometric mean %.3f (goal <= 1.00), worst %.3f (goal <= 1.01 each)\n",
              n, std::exp(log0 / n), worst0);
  std::printf("zopflipng time / our mode 0 time: geometric mean %.1f, lowest %.1f (goal >= 3 each)\n",
              std::exp(log_time / n), slowest);
  std::printf("zopflipng processor time / ours: geometric mean %.1f, lowest %.1f\n",
              std::exp(log_cpu / n), slowest_cpu);
  if (held)
    std::printf("palette UI and grey+alpha 1600 (%d files): mode 0 bytes / zopflipng worst %.3f (goal <= 1.01 each), "
                "zopflipng time / ours lowest %.1f (goal >= 2 each)\n",
                held, held_worst, held_slowest);
  std::printf("Lossless path: bytes / zopflipng geometric mean %.3f, worst %.3f (goal <= 1.01 each); "
              "zopflipng time / ours lowest %.2f (goal >= 2 each), processor time lowest %.2f; "
              "files zopflipng makes smaller and ours not: %d (goal 0)\n",
              std::exp(log_ll / n), worst_ll, slowest_ll, slowest_ll_cpu, unsaved);
}

}  // namespace qm::bench
