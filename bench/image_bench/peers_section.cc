// Peers section: our lossy stills beside the stock encoders at equal score. For each photo and
// screenshot (the generated pictures, a camera-like photo, and PNG/JPEG files named on the command
// line, all fitted within 640 pixels; the files after the argument "--screenshots" are grouped as
// screenshots, the ones before it as photos), each of JPEG, WebP and AVIF (or the formats named
// by an argument "--formats=JPEG,WebP"), and goals 85 and 75,
// our still conversion makes its output;
// the stock encoder is then bisected over its quality to the smallest output scoring at least as
// well as ours (our SSIMULACRA 2 scores both):
//   - JPEG: cjpeg -optimize -progressive, 4:2:0 and 4:4:4 (goal: ours / theirs <= 0.95 geomean on
//     photos at 85 and 75, <= 0.85 on screenshots at 75, never above 1.00);
//   - WebP: cwebp -m 6 -sharp_yuv (goal <= 1.00);
//   - AVIF: avifenc at speed 6, 4:4:4 and 4:2:0, over its quantiser (goal <= 1.03 geomean at 85
//     and 75, no file above 1.10), and our landing, score - target (goal: within +1.0 on 90 % of
//     the outputs).
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>

#include "../bench_common.h"
#include "engine/image/avif/avif_codec.h"
#include "engine/image/image_codecs.h"
#include "engine/image/jpeg/jpeg_codec.h"
#include "engine/image/png/png_encode.h"
#include "engine/image/quality_search.h"
#include "engine/image/still_conversion.h"
#include "engine/image/still_decode.h"
#include "engine/image/webp/webp_codec.h"
#include "support/png_images.h"
#include "quality/metric.h"
#include "peers.h"
#include "search_precision.h"
#include "sections.h"

namespace qm::bench {

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kMaxEdge = 640;

struct Peer {
  std::string name;  // the command line shown, with Q for the bisected setting
  uint32_t low = 0, high = 100;  // the setting's range, higher = better
  // The command for setting q, reading `in` and writing `out`.
  std::function<std::string(uint32_t q, const std::string& in, const std::string& out)> command;
};

struct Format {
  const char* name;
  FileFormat format;
  std::function<Expected<RgbaImage>(std::string_view)> decode;
  std::vector<Peer> peers;
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<Format> formats() {
  const std::string quiet = " >/dev/null 2>&1";
  auto cjpeg = [quiet](const char* sample) {
    return Peer{std::string("cjpeg -optimize -progressive -sample ") + sample + " -quality Q", 1, 100,
                [=](uint32_t q, const std::string& in, const std::string& out) {
                  return std::string("cjpeg -optimize -progressive -sample ") + sample + " -quality " +
                         std::to_string(q) + " -outfile " + quote(out) + " " + quote(in + ".ppm") + quiet;
                }};
  };
  // avifenc's quality is its quantiser, 0 (lossless) to 63: the setting is 63 - quantiser.
  auto avifenc = [quiet](const char* yuv) {
    return Peer{std::string("avifenc -s 6 -y ") + yuv + " --min/--max 63-Q", 0, 62,
                [=](uint32_t q, const std::string& in, const std::string& out) {
                  const std::string quantiser = std::to_string(63 - q);
                  return std::string("avifenc -j 2 -s 6 -y ") + yuv + " --min " + quantiser + " --max " +
                         quantiser + " " + quote(in + ".png") + " " + quote(out) + quiet;
                }};
  };
  std::vector<Format> out;
  out.push_back({"JPEG", FileFormat::jpeg, [](std::string_view b) { return decode_jpeg(b); },
                 {cjpeg("2x2"), cjpeg("1x1")}});
  out.push_back({"WebP", FileFormat::webp, [](std::string_view b) { return decode_webp(b); },
                 {Peer{"cwebp -m 6 -sharp_yuv -q Q", 0, 100,
                       [quiet](uint32_t q, const std::string& in, const std::string& out) {
                         return "cwebp -m 6 -sharp_yuv -q " + std::to_string(q) + " " + quote(in + ".png") +
                                " -o " + quote(out) + quiet;
                       }}}});
  out.push_back({"AVIF", FileFormat::avif, [](std::string_view b) { return decode_avif(b); },
                 {avifenc("444"), avifenc("420")}});
  return out;
}

struct Picture {
  std::string name;
  RgbaImage image;
  bool screenshot = false;
};

// The generated pictures and the files named on the command line that decode as opaque stills,
// fitted within kMaxEdge pixels to keep the bisections short.
std::vector<Picture> pictures(const std::vector<std::string>& files) {
  std::vector<Picture> out;
  auto add = [&out](std::string name, RgbaImage image, bool screenshot) {
    auto fitted = fit_within_max_edge(kMaxEdge, std::move(image));
    if (!fitted.ok()) return;
    if (fitted->second)
      name += " @" + std::to_string(fitted->first.width) + "x" + std::to_string(fitted->first.height);
    out.push_back({std::move(name), std::move(fitted->first), screenshot});
  };
  for (BenchImage& b : generated_images()) add(b.name, std::move(b.image), b.graphic);
  add("camera 1024x768", test::rgba8_image(1024, 768, test::natural_photo(1024, 768, 3)), false);
  bool screenshots = false;  // the files after "--screenshots" are screenshots, the ones before photos
  for (const std::string& path : files) {
    if (path == "--screenshots") {
      screenshots = true;
      continue;
    }
    if (path.starts_with("--formats=")) continue;
    const std::string ext = fs::path(path).extension().string();
    if (ext != ".png" && ext != ".PNG" && ext != ".jpg" && ext != ".JPG" && ext != ".jpeg") continue;
    auto decoded = decode_still(read_all(path), false);
    if (!decoded.ok() || has_translucent_pixel(decoded->image)) {
      std::printf("  %s: skipped (unreadable or translucent)\n", path.c_str());
      continue;
    }
    RgbaImage image = std::move(decoded->image);
    if (image.sixteen_bit()) image = RgbaImage{pixels_to_8bit(image), image.width, image.height, image.grey};
    add(fs::path(path).filename().string(), std::move(image), screenshots);
  }
  return out;
}

bool write_inputs(const RgbaImage& image, const std::string& stem) {
  auto png = encode_png(image);
  if (!png.ok()) return false;
  std::ofstream(stem + ".png", std::ios::binary) << *png;
  std::ofstream ppm(stem + ".ppm", std::ios::binary);
  ppm << "P6\n" << image.width << " " << image.height << "\n255\n";
  const Bits8& px = *image.bits8();
  for (size_t i = 0; i + 3 < px.size(); i += 4) ppm.write(reinterpret_cast<const char*>(&px[i]), 3);
  return bool(ppm);
}

struct Theirs {
  uint64_t bytes = 0;
  std::string setting;
};

// The smallest output of `peer` scoring at least `score`, by bisection over its setting (every
// passing output met on the way counts); none when even its best setting falls short.
std::optional<Theirs> bisect_peer(const Peer& peer, const Format& format, const MetricReference& reference,
                                  const std::string& stem, double score) {
  const std::string out = stem + ".peer";
  std::optional<Theirs> best;
  auto passes = [&](uint32_t q) {
    if (std::system(peer.command(q, stem, out).c_str()) != 0) return false;
    const std::string bytes = read_all(out);
    auto decoded = format.decode(bytes);
    if (!decoded.ok()) return false;
    const auto s = compare_images(reference, *decoded, never_cancelled);
    if (!s || *s < score) return false;
    if (!best || bytes.size() < best->bytes) best = Theirs{bytes.size(), peer.name + " Q=" + std::to_string(q)};
    return true;
  };
  uint32_t low = peer.low, high = peer.high;
  if (!passes(high)) return std::nullopt;
  while (low < high) {
    const uint32_t mid = (low + high) / 2;
    if (passes(mid)) high = mid;
    else low = mid + 1;
  }
  return best;
}

struct Group {
  std::vector<double> ratios;
  std::string worst;
  double worst_ratio = 0;
};

void print_group(const std::string& key, const Group& g, const char* goal) {
  std::printf("  %-26s ours/theirs geomean %.3f  worst %.3f (%s) over %zu  [goal %s]\n", key.c_str(),
              geomean(g.ratios), g.worst_ratio, g.worst.c_str(), g.ratios.size(), goal);
}

const char* goal_text(const std::string& format, bool screenshot, int target) {
  if (format == "JPEG") return screenshot ? (target == 75 ? "<= 0.85, none > 1.00" : "none > 1.00")
                                          : "<= 0.95, none > 1.00";
  if (format == "WebP") return "<= 1.00";
  return "<= 1.03, none > 1.10";
}

}  // namespace

std::optional<PeerOutput> smallest_peer_output(const std::string& format, const RgbaImage& image,
                                               const MetricReference& reference, double score,
                                               const std::string& stem) {
  if (!write_inputs(image, stem)) return std::nullopt;
  std::optional<PeerOutput> best;
  for (const Format& f : formats())
    if (f.name == format)
      for (const Peer& peer : f.peers)
        if (auto t = bisect_peer(peer, f, reference, stem, score); t && (!best || t->bytes < best->bytes))
          best = PeerOutput{t->bytes, t->setting};
  return best;
}

void peers_section(const std::vector<std::string>& files) {
  std::printf("\n== Peers: ours / the stock encoder's smallest output at equal score ==\n");
  const auto t0 = Clock::now();
  for (const char* tool : {"cjpeg", "cwebp", "avifenc"})
    if (std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0) {
      std::printf("  %s not found (scripts/deps.sh installs it): skipped\n", tool);
      return;
    }
  char dir[] = "/tmp/qm-peers-bench-XXXXXX";
  if (!mkdtemp(dir)) return;
  const std::string stem = std::string(dir) + "/in";
  std::vector<Format> all = formats();
  // "--formats=JPEG,AVIF" keeps those formats only.
  for (const std::string& arg : files)
    if (arg.starts_with("--formats=")) {
      const std::string keep = "," + arg.substr(10) + ",";
      std::erase_if(all, [&](const Format& f) { return keep.find("," + std::string(f.name) + ",") == std::string::npos; });
    }
  std::map<std::string, Group> groups;  // "AVIF photo @85"
  std::vector<double> landing;          // AVIF score - target
  for (const Picture& pic : pictures(files)) {
    if (!write_inputs(pic.image, stem)) continue;
    auto png = read_all(stem + ".png");
    const MetricReference reference = prepare_reference(pic.image);
    const char* kind = pic.screenshot ? "screenshot" : "photo";
    for (const Format& format : all) {
      for (const int target : {85, 75}) {
        ImageEncodeOptions options;
        options.goal = QualityGoal::target_score(target);
        options.metadata = MetadataPolicy::strip;
        auto ours = still_conversion(built_in_image_codecs(), options, png, FileFormat::png, format.format);
        if (!ours.ok()) {
          std::printf("  %-30s %s @%d: ours failed\n", pic.name.c_str(), format.name, target);
          continue;
        }
        auto decoded = format.decode(ours->bytes);
        const auto score = decoded.ok() ? compare_images(reference, *decoded, never_cancelled) : std::nullopt;
        if (!score) continue;
        if (format.format == FileFormat::avif) landing.push_back(*score - target);
        std::optional<Theirs> theirs;
        for (const Peer& peer : format.peers) {
          auto t = bisect_peer(peer, format, reference, stem, *score);
          if (t && (!theirs || t->bytes < theirs->bytes)) theirs = t;
        }
        if (!theirs) {
          std::printf("  %-30s %-4s @%d  ours %8zu B at %.2f  theirs: none reaches it\n", pic.name.c_str(),
                      format.name, target, ours->bytes.size(), *score);
          continue;
        }
        const double ratio = double(ours->bytes.size()) / double(theirs->bytes);
        std::printf("  %-30s %-4s @%d  ours %8zu B at %.2f  theirs %8llu B (%s)  ours/theirs %.3f\n",
                    pic.name.c_str(), format.name, target, ours->bytes.size(), *score,
                    (unsigned long long)theirs->bytes, theirs->setting.c_str(), ratio);
        std::fflush(stdout);
        Group& g = groups[std::string(format.name) + " " + kind + " @" + std::to_string(target)];
        g.ratios.push_back(ratio);
        if (ratio > g.worst_ratio) g.worst_ratio = ratio, g.worst = pic.name;
      }
    }
  }
  std::printf("summary\n");
  for (const auto& [key, g] : groups) {
    const std::string format = key.substr(0, 4);
    print_group(key, g, goal_text(format, key.find("screenshot") != std::string::npos, key.ends_with("75") ? 75 : 85));
  }
  for (const char* format : {"AVIF", "JPEG", "WebP"})
    for (const int target : {85, 75}) {
      Group all_files;
      for (const auto& [key, g] : groups)
        if (key.starts_with(format) && key.ends_with("@" + std::to_string(target))) {
          all_files.ratios.insert(all_files.ratios.end(), g.ratios.begin(), g.ratios.end());
          if (g.worst_ratio > all_files.worst_ratio) all_files.worst_ratio = g.worst_ratio, all_files.worst = g.worst;
        }
      if (!all_files.ratios.empty())
        print_group(std::string(format) + " all @" + std::to_string(target), all_files,
                    goal_text(format, false, target));
    }
  if (!landing.empty()) {
    std::sort(landing.begin(), landing.end());
    double sum = 0;
    size_t within = 0;
    for (double d : landing) {
      sum += d;
      within += d >= -0.5 && d <= 1.0;
    }
    std::printf("  AVIF landing (score - target) over %zu outputs: mean %+.2f  min %+.2f  median %+.2f  max %+.2f  "
                "within [-0.5, +1.0]: %.0f %%  [goal >= 90 %%]\n",
                landing.size(), sum / double(landing.size()), landing.front(), landing[landing.size() / 2],
                landing.back(), 100.0 * double(within) / double(landing.size()));
  }
  fs::remove_all(dir);
  std::printf("  (section time %.1f s)\n", seconds_since(t0));
}

}  // namespace qm::bench
