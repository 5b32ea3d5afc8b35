// Whole-run section: a run of the generated pictures as JPEG, PNG, WebP and AVIF files (and an
// animated WebP of each), and two animated GIFs, through the dispatcher and its real engines at
// light limit 1, `start` to idle.
// Prints the wall time ÷ the decodes, encodes and scorings its jobs made, as the engines time
// them (goal ≤ 1.3).
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/work_clock.h"
#include "engine/image/jpeg/jpeg_codec.h"
#include "engine/image/png/png_encode.h"
#include "engine/image/webp/webp_codec.h"
#include "jobs/job_queue.h"
#include "quillmark/core.h"
#include "quillmark/engines.h"
#include "sections.h"
#include "service/core.h"
#include "tools/engine_locator.h"

namespace qm::bench {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Adds the three kinds of timed work into one running total, in seconds. The total also holds
// whatever was timed earlier, so the caller takes a reading before and after the run and
// subtracts.
double total_work_seconds() {
  std::chrono::nanoseconds sum{0};
  for (TimedWork kind : {TimedWork::decode, TimedWork::encode, TimedWork::score})
    sum += timed_work(kind);
  return std::chrono::duration<double>(sum).count();
}

// Sends one operation through the dispatcher and prints its error under the operation's name. The
// plain bool lets calls be chained with &&, so a failed step stops the ones after it.
bool call(const SharedCore& core, const char* op, json args) {
  auto reply = dispatch(core, op, std::move(args));
  if (!reply.ok()) std::printf("%s: %s\n", op, reply.error().message.c_str());
  return reply.ok();
}

}  // namespace

void run_section() {
  std::printf("\n== Whole run: wall time / timed engine work (light limit 1) ==\n");
  std::string tmpl = (fs::temp_directory_path() / "qm-run-bench-XXXXXX").string();
  // mkdtemp overwrites the XXXXXX in place, which is why the path is a writable string and is only
  // used as `dir` afterwards.
  if (!mkdtemp(tmpl.data())) return;
  const fs::path dir = tmpl;
  fs::create_directories(dir / "in");
  int files = 0;
  for (const BenchImage& b : generated_images()) {
    // The stem is the count of files written so far, taken once per picture so that its formats
    // share it: if all four encodes succeed, the first picture gives 0.jpg, 0.png, 0.webp and
    // 0-moving.webp, and the next starts at 4.
    const std::string stem = (dir / "in" / std::to_string(files)).string();
    if (auto jpeg = encode_jpeg(b.image, JpegChroma::half, KeptMetadata{}, 95.0f); jpeg.ok()) {
      std::ofstream(stem + ".jpg", std::ios::binary) << *jpeg;
      ++files;
    }
    if (auto png = encode_png(b.image); png.ok()) {
      std::ofstream(stem + ".png", std::ios::binary) << *png;
      ++files;
    }
    if (auto webp = encode_webp_still(b.image, WebPEncodeSettings::lossy(95.0f, 4), {}); webp.ok()) {
      std::ofstream(stem + ".webp", std::ios::binary) << *webp;
      ++files;
    }
    // An animated WebP: six 256 × 192 crops moving across the picture.
    Animation moving;
    moving.width = 256;
    moving.height = 192;
    for (uint32_t f = 0; f < 6; ++f) {
      // The last crop (f = 5) starts at 200, 150, so all six fit only in a picture of at least 456
      // × 342. A crop of another size or depth is dropped, keeping every frame equal to the
      // canvas.
      RgbaImage crop = crop_region(b.image, f * 40, f * 30, 256, 192);
      if (const Bits8* px = crop.bits8(); px && crop.width == 256 && crop.height == 192)
        moving.frames.push_back(AnimationFrame{*px, 80});
    }
    if (auto webp = encode_webp_animation(moving, WebPEncodeSettings::lossy(95.0f, 4), {}); webp.ok()) {
      std::ofstream(stem + "-moving.webp", std::ios::binary) << *webp;
      ++files;
    }
  }
  files += write_avif_gif_run_inputs((dir / "in").string());
  auto made = core_new(CoreSetup{(dir / "data").string(), (dir / "cache").string(),
                                 engine_locator_new(), nullptr,
                                 make_engines(dir / "cache" / "scratch")});
  if (!made.ok()) {
    std::printf("core: %s\n", made.error().message.c_str());
    return;
  }
  const SharedCore core = std::move(made).value();
  // Adding the files and setting the limit come before the clock starts, so neither counts towards
  // the wall time.
  if (call(core, "itemsAdd", json{{"paths", {(dir / "in").string()}}}) &&
      call(core, "lightLimitSet", json{{"limit", 1}})) {
    // Baseline for the subtraction below, so that work timed before `start` stays out of the
    // ratio.
    const double work_before = total_work_seconds();
    const auto start = Clock::now();
    const bool started = call(core, "start", json::object());
    // If `start` is refused there is nothing to wait for, and the wait of up to 30 minutes is
    // skipped.
    const bool idle = started && wait_until_idle(*core->queue, std::chrono::minutes(30));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double work = total_work_seconds() - work_before;
    // The check on `work` also guards the division; 13 s of wall time over 10 s of timed work
    // would print 1.300.
    if (idle && work > 0)
      std::printf("%d files: wall %.2f s, timed work %.2f s, ratio %.3f (goal <= 1.3)\n", files,
                  wall, work, wall / work);
    else
      std::printf("the run did not finish\n");
  }
  // Comes before the folder is removed, because the core's data, cache and scratch paths all lie
  // inside it.
  core_exit_work(*core);
  fs::remove_all(dir);
}

}  // namespace qm::bench
