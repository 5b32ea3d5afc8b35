// thumbs_bench [work folder] [files per format]
//
// Row thumbnails of generated 12-megapixel JPEGs, PNGs and HEICs through the picture handler
// (four generation slots, four client threads, cold cache), against a plain decode_frame +
// resize_pixels + JPEG encode of the same files on four threads; then the warm cache against
// the cold one. Prints thumbnails per second and the ratios per format.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "commands/core_handle.h"
#include "commands/picture_scheme.h"
#include "support/image_fixtures.h"
#include "imagesource/image_source.h"
#include "imagesource/raster/resize.h"
#include "pictures/picture_request.h"
#include "preview/picture_encode.h"
#include "service/core.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Both the handler runs and the plain baseline go through this count, so their ratio compares work
// at equal parallelism.
constexpr int kThreads = 4;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `work(i)` for i in [0, n) on four threads; answers the elapsed seconds.
template <class F>
double on_four_threads(int n, F work) {
  // Shared by all the threads as the next index to hand out; a slow file holds up one thread while
  // the others go on taking work.
  std::atomic<int> next{0};
  // Taken before the threads exist, so starting them counts in each measurement alike.
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      // The atomic post-increment gives each index to one thread only. Each thread stops on its
      // first index past the end, so with n = 8 the counter finishes at 12.
      for (int i = next++; i < n; i = next++) work(i);
    });
  // The threads hold references to `next`, `n` and `work`, so they must end before this function
  // returns, and before the clock is read.
  for (auto& th : threads) th.join();
  return seconds_since(start);
}

// Any format other than "jpeg" or "png" falls through to HEIC. 4000 × 3000 gives the 12
// megapixels; the last JPEG argument is true for even `i`.
std::string make_file(const std::string& format, int i) {
  const int w = 4000, h = 3000;
  if (format == "jpeg") return qm::test::make_jpeg(w, h, {}, i % 2 == 0);
  if (format == "png") return qm::test::make_png(w, h, PNG_FORMAT_RGB);
  return qm::test::make_heic_with_alpha(w, h);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = fs::path(argc > 1 ? argv[1] : ".") / "thumbs-bench";
  const int per_format = argc > 2 ? std::atoi(argv[2]) : 8;
  // Clears what an earlier run left, its cache included, so the first handler pass starts cold.
  // Only the "thumbs-bench" subfolder goes, not the folder given.
  fs::remove_all(work);
  fs::create_directories(work / "in");

  qm::CoreSetup setup;
  setup.data_folder = (work / "data").string();
  setup.cache_folder = (work / "cache").string();
  setup.locator = qm::engine_locator_new();
  auto core = qm::core_new(std::move(setup));
  if (!core.ok()) {
    std::fprintf(stderr, "core: %s\n", core.error().message.c_str());
    return 1;
  }
  auto handle = qm::app::core_handle(*core);

  std::printf("format  handler/s  plain/s  ratio  warm/s  warm/cold\n");
  for (const std::string format : {"jpeg", "png", "heic"}) {
    std::vector<std::string> paths;
    for (int i = 0; i < per_format; ++i) {
      const fs::path p = work / "in" / (format + std::to_string(i) + "." + format);
      FILE* f = std::fopen(p.c_str(), "wb");
      // Files are generated and written before any clock starts, so their cost is in none of the
      // figures.
      const std::string bytes = make_file(format, i);
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
      paths.push_back(p.string());
    }
    auto reply = qm::dispatch(*core, "itemsAdd", nlohmann::json{{"paths", paths}});
    if (!reply.ok()) return 1;
    std::vector<std::string> ids;
    for (const auto& item : *reply) ids.push_back(item.at("id").get<std::string>());
    // Counted from the reply, as the rates divide by the items added.
    const int n = static_cast<int>(ids.size());

    auto through_handler = [&] {
      return on_four_threads(n, [&](int i) {
        auto r = qm::app::picture_request_task(handle.get(), "/thumb/" + ids[i], std::nullopt);
        if (r.status != 200) std::fprintf(stderr, "thumb %s: %d\n", ids[i].c_str(), r.status);
      });
    };
    // The order matters: this pass meets an empty cache for these ids and the next repeats the
    // same requests.
    const double cold = through_handler();
    const double warm = through_handler();
    // Reading the file is inside the timed work, as are decoding, resizing and encoding; the
    // encoded bytes are dropped.
    const double plain = on_four_threads(n, [&](int i) {
      FILE* f = std::fopen(paths[i].c_str(), "rb");
      std::string bytes;
      char buf[65536];
      for (size_t got; (got = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, got);
      std::fclose(f);
      auto src = qm::open_image_source(std::move(bytes));
      if (!src.ok()) return;
      auto frame = qm::decode_frame(*src, qm::pick_primary_frame(*src));
      if (!frame.ok()) return;
      qm::RgbaImage image;
      image.width = frame->width;
      image.height = frame->height;
      // The pixels are moved, not copied, so the baseline isn't charged for duplicating a
      // 12-megapixel buffer.
      if (frame->sixteen_bit) image.pixels = std::move(frame->pixels16);
      else image.pixels = std::move(frame->pixels8);
      auto small = qm::resize_pixels(image, 192);
      // The result and the value inside it are both tested before the double dereference.
      if (small.ok() && *small) (void)qm::encode_jpeg_picture(**small, 80);
    });
    // Times turn into rates, so the ratio inverts: with n = 8, cold 2 s and plain 3 s print 4.0/s,
    // 2.7/s and 1.50, above 1 meaning the handler is faster.
    std::printf("%-6s  %9.1f  %7.1f  %5.2f  %6.0f  %9.0f\n", format.c_str(), n / cold, n / plain,
                plain / cold, n / warm, cold / warm);
  }
  fs::remove_all(work);
  return 0;
}
