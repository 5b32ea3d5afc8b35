// The lossless JPEG rewrite's three progressions on every wallpaper photo (the largest picture
// of each under /usr/share/wallpapers, written as a camera writes it: quality 92, 4:2:0): bytes
// and processor time of libjpeg's fixed script, mozjpeg's scan search over the whole picture,
// and the scans chosen on bands of rows (RewriteScans::banded), each against the search's.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/image/jpeg/jpeg_transcode.h"
#include "engine/image/still_decode.h"
#include "sections.h"
#include "support/plain_jpeg.h"

namespace qm::bench {

namespace {

namespace fs = std::filesystem;

// CPU time the calling thread has used so far, in milliseconds. Only the difference of two
// readings means anything, and time spent asleep or waiting is not in it.
double thread_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Binary mode and a whole-buffer copy keep the bytes exactly as stored; a file that cannot be
// opened gives an empty string.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

void rewrite_section() {
  std::printf("\n== Lossless rewrite: fixed, searched and banded scans (wallpapers at q92) ==\n");
  std::error_code ec;
  std::vector<std::pair<std::string, fs::path>> photos;
  // With `ec` passed, a folder that cannot be opened makes an empty loop instead of an exception,
  // so a missing wallpaper folder ends at the message below.
  for (const auto& entry : fs::directory_iterator("/usr/share/wallpapers", ec)) {
    fs::path best;
    uint64_t pixels = 0;
    for (const auto& f : fs::directory_iterator(entry.path() / "contents" / "images", ec)) {
      unsigned w = 0, h = 0;
      // The picture size is read from the file name: "5120x2880" gives w = 5120, h = 2880, while a
      // name without two numbers is skipped.
      if (std::sscanf(f.path().stem().string().c_str(), "%ux%u", &w, &h) != 2) continue;
      // Widened to 64 bits before multiplying so the product cannot wrap; on a tie the first file
      // met stays.
      if (uint64_t{w} * h > pixels) pixels = uint64_t{w} * h, best = f.path();
    }
    if (pixels) photos.emplace_back(entry.path().filename().string(), best);
  }
  if (photos.empty()) {
    std::printf("  no wallpapers under /usr/share/wallpapers (plasma-workspace-wallpapers)\n");
    return;
  }
  // Directory order is unspecified, so sorting by name keeps the table's rows in the same order
  // from run to run.
  std::sort(photos.begin(), photos.end());
  // The order matters: index 1 is the search, which every ratio below divides by.
  constexpr RewriteScans kinds[3] = {RewriteScans::fixed, RewriteScans::searched, RewriteScans::banded};
  double bytes_total[3] = {}, ms_total[3] = {};
  double worst = 0;
  std::printf("  %-16s %10s %7s %10s %7s %10s %7s %8s %8s\n", "photo", "fixed B", "ms", "searched B", "ms",
              "banded B", "ms", "fixed", "banded");
  for (const auto& [name, path] : photos) {
    auto decoded = decode_still(read_all(path), true, {});
    if (!decoded.ok()) continue;
    RgbaImage image = decoded->image;
    // Pictures with deeper samples are brought to 8 bits before they become the JPEG under test.
    if (!image.bits8()) image = RgbaImage{pixels_to_8bit(image), image.width, image.height, image.grey};
    const std::string jpeg = test::plain_jpeg(image, {.quality = 92});
    size_t bytes[3] = {};
    double ms[3] = {};
    for (int k = 0; k < 3; ++k) {
      const double t0 = thread_ms();
      auto out = transcode_jpeg_lossless(jpeg, MetadataPolicy::keep, {}, {}, kinds[k]);
      ms[k] = thread_ms() - t0;
      bytes[k] = out.ok() ? out->size() : 0;
      bytes_total[k] += double(bytes[k]);
      ms_total[k] += ms[k];
    }
    const double banded = double(bytes[2]) / double(bytes[1]);
    worst = std::max(worst, banded);
    std::printf("  %-16s %10zu %7.0f %10zu %7.0f %10zu %7.0f %8.4f %8.5f\n", name.c_str(), bytes[0], ms[0], bytes[1],
                ms[1], bytes[2], ms[2], double(bytes[0]) / double(bytes[1]), banded);
  }
  // Ratios of sums, so large photos weigh more than small ones; `worst` is the highest banded
  // ratio of a single photo.
  std::printf("  bytes against the search's: fixed %.4f, banded %.5f (worst %.5f); processor time against "
              "the search's: fixed %.2fx, banded %.2fx\n",
              bytes_total[0] / bytes_total[1], bytes_total[2] / bytes_total[1], worst, ms_total[0] / ms_total[1],
              ms_total[2] / ms_total[1]);
}

}  // namespace qm::bench
