// Shared pieces of the office engine tests: an allowed folder with the real ffprobe, a recording
// progress reporter, packages zipped by Info-ZIP, pictures made by libpng and libjpeg-turbo, and
// stand-in picture drivers and media engines.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/image/image_codecs.h"
#include "engine/office/embedded_media.h"
#include "engine/office/repack.h"
#include "support/png_bytes.h"
#include "support/media_fixture.h"
#include "support/image_fixtures.h"
#include "imagesource/header_size.h"
#include "support/zip_fixture.h"

namespace qm::test {

struct RecordingProgress : JobProgress {
  std::vector<std::pair<Phase, double>> reports;
  std::function<void(Phase, double)> hook;
  void report(Phase phase, double fraction) override {
    reports.emplace_back(phase, fraction);
    if (hook) hook(phase, fraction);
  }
};

// A noisy RGBA PNG (hard to compress), and a flat one of the same size.
inline std::string noisy_png(uint32_t w, uint32_t h, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> px(size_t{w} * h * 4);
  for (auto& p : px) p = static_cast<uint8_t>(rng());
  return rgba_png(w, h, px);
}
inline std::string flat_png(uint32_t w, uint32_t h) {
  return rgba_png(w, h, std::vector<uint8_t>(size_t{w} * h * 4, 180));
}

// Picture drivers that answer a flat picture of the source's size (PNG and JPEG), counting calls.
inline ImageCodecs flat_codecs(int& calls, double score = 90.0) {
  ImageCodecs c;
  auto flat = [&calls, score](FileFormat f) {
    return [&calls, score, f](ImageEncodeOptions& o, std::string_view src) -> StopOr<ImageDriverResult> {
      ++calls;
      if (o.cancel && o.cancel()) return Stop::cancel();
      const HeaderSize h = read_header_size(src);
      ImageDriverResult r;
      r.bytes = f == FileFormat::png
                    ? flat_png(static_cast<uint32_t>(h.size.width), static_cast<uint32_t>(h.size.height))
                    : make_jpeg(static_cast<int>(h.size.width), static_cast<int>(h.size.height));
      r.score = score;
      r.format = f;
      return r;
    };
  };
  c.drivers[FileFormat::png] = flat(FileFormat::png);
  c.drivers[FileFormat::jpeg] = flat(FileFormat::jpeg);
  return c;
}

// A media engine whose compress runs `fn`, counting calls.
struct FakeMediaEngine : Engine {
  std::string engine_name;
  std::function<EngineOutcome(const JobContext&)> fn;
  mutable int calls = 0;
  explicit FakeMediaEngine(std::string n, std::function<EngineOutcome(const JobContext&)> f)
      : engine_name(std::move(n)), fn(std::move(f)) {}
  std::string name() const override { return engine_name; }
  EngineOutcome compress(const JobContext& ctx) const override {
    ++calls;
    return fn(ctx);
  }
};

// One package entry for Info-ZIP: its name, data and `zip` flags ("-0", "-1", "-9").
struct PkgEntry {
  std::string name;
  std::string data;
  std::string flags = "-9";
};

struct OfficeDir {
  MediaDir media;
  CancelToken cancel;
  RecordingProgress progress;
  std::filesystem::path scratch = media.dir / "scratch" / "job1";
  int packages = 0;

  office::NestedJobContext nested(const Engine* video = nullptr, const Engine* audio = nullptr) {
    return office::NestedJobContext{*media.roots, media.real, cancel, scratch, video, audio, progress};
  }

  // Info-ZIP writes the entries in order, each with its own flags.
  std::string package(const std::vector<PkgEntry>& entries) {
    const auto src = media.dir / ("pkg" + std::to_string(++packages));
    const auto archive = media.dir / ("pkg" + std::to_string(packages) + ".zip");
    for (const auto& e : entries) {
      if (!e.name.empty() && e.name.back() == '/')
        std::filesystem::create_directories(src / e.name);
      else
        write_file(src / e.name, e.data);
    }
    for (const auto& e : entries)
      if (!info_zip(src, archive, e.flags, {e.name})) ADD_FAILURE() << "zip failed: " << e.name;
    return read_file(archive);
  }

  // The output passes `unzip -t`.
  bool unzip_ok(const std::string& bytes) {
    const auto path = media.dir / ("check" + std::to_string(++packages) + ".zip");
    write_file(path, bytes);
    return unzip_test(path);
  }

  office::RepackOutcome repack(const std::string& bytes, FileFormat format,
                               const office::RepackSettings& settings, Quality quality = {},
                               const Engine* video = nullptr, const Engine* audio = nullptr) {
    return office::repack_office(bytes, format, quality, cancel, progress, nested(video, audio),
                                 settings);
  }
};

}  // namespace qm::test
