// office_bench [work folder] [package ...]
// office_bench --folder [work folder]    (the folder row alone)
//
// The office engine against re-zipping the same entries with `zip -9 -X` (the leading mimetype
// stored first where the format has one), on generated docx, pptx (with a 10 s clip) and epub
// files holding JPEG photos at quality 95, PNG screenshots and XML, and on any packages named on
// the command line. Prints per file the bytes ratio (engine / re-zip; goal ≤ 0.8 with photos and
// ≤ 1.0 on every file), the time ratio, and the nested media jobs' share of the engine's time.
// A package the engine leaves alone counts at its own size. Uses zip, ffmpeg and ffprobe from
// PATH; files go into a fresh folder under the work folder, removed at the end.
// Then the folder row (office_folder.h): 20 packages through the queue, run it under
// `taskset -c 2-5`.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/office/office_engine.h"
#include "engine/video/media_engines.h"
#include "fs/zip/zip_reader.h"
#include "jobs/job_context.h"
#include "model/item.h"

#include "bench_common.h"
#include "office_folder.h"
#include "office_packages.h"

namespace {

namespace fs = std::filesystem;
using namespace qm;
using bench::Clock;
using bench::quote;
using bench::seconds_since;
using bench::Entry;
using bench::photo_pixels;
using bench::read_bytes;
using bench::screenshot_png;
using bench::write_bytes;
using bench::xml_body;
using bench::zip_entries;

// The application's media engines, timed.
struct TimedEngine : Engine {
  SharedEngine inner;
  // Mutable because compress is const. It sums the wall time of the nested calls, whatever their
  // outcome, until main sets it back to zero for the next package.
  mutable double seconds = 0;
  explicit TimedEngine(SharedEngine e) : inner(std::move(e)) {}
  std::string name() const override { return inner->name(); }
  EngineOutcome compress(const JobContext& ctx) const override {
    const auto t = Clock::now();
    EngineOutcome o = inner->compress(ctx);
    seconds += seconds_since(t);
    return o;
  }
};

// The job context has to be given a progress sink; nothing here displays progress, so the reports
// are dropped.
struct NullProgress : JobProgress {
  void report(Phase, double) override {}
};

// One table serves both directions, so a format added here is known to format_extension and
// format_of_ext alike. The extensions stand without a dot and in lower case.
const std::pair<FileFormat, const char*> kPackageExts[] = {
    {FileFormat::docx, "docx"}, {FileFormat::pptx, "pptx"}, {FileFormat::xlsx, "xlsx"},
    {FileFormat::epub, "epub"}, {FileFormat::odt, "odt"},   {FileFormat::ods, "ods"},
    {FileFormat::odp, "odp"}};

// A format outside the table, unknown included, falls back to "zip", so such a package is copied
// to a name like in3.zip.
std::string format_extension(FileFormat f) {
  for (const auto& [format, ext] : kPackageExts)
    if (format == f) return ext;
  return "zip";
}

// The match is exact, so the caller strips the dot and lowers the case first. No match gives
// unknown, and the package is still measured.
FileFormat format_of_ext(const std::string& ext) {
  for (const auto& [format, e] : kPackageExts)
    if (e == ext) return format;
  return FileFormat::unknown;
}

}  // namespace

int main(int argc, char** argv) {
  const bool folder_only = argc > 1 && std::string(argv[1]) == "--folder";
  // Dropping the flag shifts the arguments, so argv[1] is the work folder in both forms: with
  // "--folder /tmp/w", argc goes from 3 to 2 and argv[1] becomes "/tmp/w". Without a folder the
  // current one is used.
  if (folder_only) --argc, ++argv;
  const fs::path work = fs::absolute(argc > 1 ? argv[1] : ".");
  if (folder_only) return bench::office_folder_row(work);
  // The process id keeps simultaneous runs in one work folder apart and limits the final
  // remove_all to what this run made.
  const fs::path dir = work / ("office-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto roots = std::make_shared<AllowedRoots>();
  if (!add_allowed_root(*roots, dir.string()).ok()) return 1;
  // Allows the folder that holds each named package. A failure is ignored here, while failing on
  // the run's own folder ends the program.
  for (int i = 2; i < argc; ++i) (void)add_allowed_root(*roots, fs::absolute(argv[i]).parent_path().string());
  EngineLocator locator = engine_locator_new();
  locator.engines_dir.reset();
  locator.exe_dir.reset();
  ToolContext tools = tool_context_new(locator, roots);

  // Held as TimedEngine pointers and shared with the office engine, so that their seconds can be
  // read after each compress call.
  auto video = std::make_shared<TimedEngine>(std::make_shared<media::VideoEngine>(dir / "scratch"));
  auto audio = std::make_shared<TimedEngine>(std::make_shared<media::AudioEngine>());
  const office::OfficeEngine engine(video, audio);

  std::printf("making the packages...\n");
  std::vector<Entry> photos;
  // The entry names stay empty because just the data is reused, under the media paths of each
  // package.
  for (int i = 0; i < 4; ++i)
    photos.push_back({"", bench::jpeg_of(1600, 1067, photo_pixels(1600, 1067, 7 + i), 95.0f)});
  const std::string shot = screenshot_png(1280, 800, 3);
  const fs::path clip = dir / "clip.mp4";
  // The generated sources are endless without -t 10. If ffmpeg fails or is absent, the pptx is
  // made without a clip and the benchmark goes on.
  const bool have_clip =
      std::system(("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=1280x720:rate=30 "
                   "-f lavfi -i sine=frequency=330 -t 10 -c:v libx264 -b:v 12M -pix_fmt yuv420p -c:a aac "
                   "-b:a 192k " + quote(clip.string())).c_str()) == 0;

  // A generated package carries its entries and an empty path; a named one carries its path, and
  // its entries are read when its turn comes in the loop.
  struct Package {
    std::string name;
    FileFormat format;
    std::vector<Entry> entries;
    // Selects the stricter bytes goal of 0.8. For a named package it is worked out from the entry
    // names.
    bool photos;
    fs::path path;  // given on the command line
  };
  std::vector<Package> packages;
  {
    std::vector<Entry> docx = {{"[Content_Types].xml", xml_body(1500, 1)},
                               {"_rels/.rels", xml_body(600, 2)},
                               {"word/document.xml", xml_body(300000, 3)},
                               {"word/styles.xml", xml_body(40000, 4)}};
    for (int i = 0; i < 4; ++i) docx.push_back({"word/media/image" + std::to_string(i + 1) + ".jpeg", photos[i].data});
    docx.push_back({"word/media/image5.png", shot});
    packages.push_back({"generated.docx", FileFormat::docx, docx, true, {}});

    std::vector<Entry> pptx = {{"[Content_Types].xml", xml_body(1500, 5)},
                               {"ppt/presentation.xml", xml_body(5000, 6)},
                               {"ppt/slides/slide1.xml", xml_body(20000, 7)},
                               {"ppt/slides/slide2.xml", xml_body(20000, 8)},
                               {"ppt/media/image1.jpeg", photos[0].data},
                               {"ppt/media/image2.png", shot}};
    if (have_clip) pptx.push_back({"ppt/media/media1.mp4", read_bytes(clip)});
    packages.push_back({"generated.pptx", FileFormat::pptx, pptx, true, {}});

    std::string opf = R"(<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf"><manifest>)";
    // The mimetype entry must stay first, as the EPUB container format demands.
    std::vector<Entry> epub = {{"mimetype", "application/epub+zip"},
                               {"META-INF/container.xml",
                                R"(<?xml version="1.0"?><container xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>)"}};
    // The href is percent-encoded and relative to the manifest's folder: "images/photo%200.jpg"
    // refers to the entry "OEBPS/images/photo 0.jpg" added below. Changing one name without the
    // other breaks the reference.
    for (int i = 0; i < 3; ++i) {
      opf += "<item id=\"p" + std::to_string(i) + "\" href=\"images/photo%20" + std::to_string(i) +
             ".jpg\" media-type=\"image/jpeg\"/>";
    }
    opf += R"(<item id="s" href="images/shot.png" media-type="image/png"/></manifest></package>)";
    epub.push_back({"OEBPS/content.opf", opf});
    for (int i = 0; i < 3; ++i) epub.push_back({"OEBPS/images/photo " + std::to_string(i) + ".jpg", photos[i + 1].data});
    epub.push_back({"OEBPS/images/shot.png", shot});
    for (int i = 0; i < 5; ++i) epub.push_back({"OEBPS/chapter" + std::to_string(i) + ".xhtml", xml_body(60000, 20 + i)});
    packages.push_back({"generated.epub", FileFormat::epub, epub, true, {}});
  }
  // Starts at 2 because argv[1] is the work folder, so naming a package requires naming that
  // folder too.
  for (int i = 2; i < argc; ++i) {
    const fs::path p = fs::absolute(argv[i]);
    std::string ext = p.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    // The cast to unsigned char matters: tolower is undefined for most negative values, which a
    // plain char can hold for non-ASCII bytes.
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    packages.push_back({p.filename().string(), format_of_ext(ext), {}, false, p});
  }

  std::printf("%-22s %11s %11s %11s %7s %8s %8s %6s %7s\n", "package", "input B", "engine B", "zip -9 B",
              "bytes", "engine s", "zip s", "time", "media");
  int status = 0;
  for (size_t n = 0; n < packages.size(); ++n) {
    Package& pk = packages[n];
    const fs::path src = dir / ("src" + std::to_string(n));
    const fs::path input = dir / ("in" + std::to_string(n) + "." + std::string(format_extension(pk.format)));
    std::vector<Entry> entries = pk.entries;
    if (!pk.path.empty()) {
      // Entries of a given package, in its order.
      const std::string bytes = read_bytes(pk.path);
      auto r = zip::ZipReader::open(bytes);
      if (!r.ok()) {
        std::printf("%-22s not a readable ZIP: %s\n", pk.name.c_str(), r.error().message.c_str());
        continue;
      }
      // One unusable entry drops the whole package from the table, since a re-zip lacking entries
      // could not be compared with the engine's output. The exit status stays as it was.
      bool ok = true;
      for (size_t i = 0; i < r->size() && ok; ++i) {
        if (r->entry(i).is_directory()) continue;
        auto d = r->read(i);
        ok = d.ok();
        if (ok) entries.push_back({r->entry(i).name, std::move(*d)});
        // The order of the tests counts: after a failed read nothing was pushed, so entries.back()
        // must not be reached. The search for ".." covers the whole name, so "a..b.xml" is refused
        // too.
        if (!ok || entries.back().name.find("..") != std::string::npos || entries.back().name[0] == '/') ok = false;
      }
      if (!ok) {
        std::printf("%-22s entries cannot be re-zipped here\n", pk.name.c_str());
        continue;
      }
      pk.photos = false;
      // Looks for ".jp" anywhere in the name, in lower case, which covers both .jpg and .jpeg.
      for (const auto& e : entries) pk.photos = pk.photos || e.name.find(".jp") != std::string::npos;
      // The engine works on this byte-for-byte copy, not on the named file itself.
      write_bytes(input, bytes);
    } else if (!zip_entries(src, input, entries, "-6", office::has_leading_mimetype(pk.format))) {
      std::fprintf(stderr, "office_bench: zip failed\n");
      return 1;
    }
    const bool mimetype = office::has_leading_mimetype(pk.format);
    const fs::path rezip = dir / ("rezip" + std::to_string(n) + ".zip");
    const auto z0 = Clock::now();
    // The baseline is built from the unpacked entries in a folder of its own, not from the input
    // archive.
    if (!zip_entries(dir / ("rz" + std::to_string(n)), rezip, entries, "-9", mimetype)) return 1;
    const double zip_s = seconds_since(z0);
    const uint64_t zip_b = fs::file_size(rezip);

    // Filled by hand because the engine is called directly, without a queue. The plan below keeps
    // the source format as the target.
    Item item;
    item.id = "b" + std::to_string(n);
    item.path = input.string();
    item.format = pk.format;
    item.size = fs::file_size(input);
    Plan plan;
    plan.target_format = pk.format;
    plan.target_ext = std::string(format_extension(pk.format));
    Recipe recipe;
    CancelToken cancel;
    NullProgress progress;
    const fs::path out = dir / ("out" + std::to_string(n));
    const fs::path scratch = dir / "scratch" / ("job" + std::to_string(n));
    const JobContext ctx{item, plan, recipe, out, scratch, cancel, progress, *roots, tools};
    // Both totals must be cleared before the clock starts, or the media share would include
    // earlier packages.
    video->seconds = audio->seconds = 0;
    const auto e0 = Clock::now();
    const EngineOutcome o = engine.compress(ctx);
    const double engine_s = seconds_since(e0);
    // Starts at the input's size, so a failed or skipped job counts as the unchanged package.
    uint64_t engine_b = item.size;
    if (std::holds_alternative<EngineDone>(o)) engine_b = fs::file_size(out);
    else if (auto* f = std::get_if<EngineFailed>(&o)) std::printf("  (failed: %s)\n", f->error.message.c_str());
    else if (auto* s = std::get_if<EngineSkipped>(&o)) std::printf("  (kept: %s)\n", s->message ? s->message->c_str() : "");
    const double bytes_ratio = double(engine_b) / double(zip_b);
    const double media_share = engine_s > 0 ? (video->seconds + audio->seconds) / engine_s : 0;
    std::printf("%-22s %11llu %11llu %11llu %7.3f %8.2f %8.2f %6.2f %6.0f%%\n", pk.name.c_str(),
                (unsigned long long)item.size, (unsigned long long)engine_b, (unsigned long long)zip_b,
                bytes_ratio, engine_s, zip_s, engine_s / std::max(zip_s, 1e-6), media_share * 100);
    // An engine result of 850 bytes against a re-zip of 1000 gives 0.85: a miss with photos, a
    // pass without. The loop goes on after a miss, so the table is completed.
    if (bytes_ratio > 1.0 || (pk.photos && bytes_ratio > 0.8)) status = 2;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::printf(status ? "office_bench: a bytes goal was missed\n" : "office_bench: bytes goals met\n");
  // The folder row runs even after a missed goal, and the larger of the two codes is returned.
  return std::max(status, bench::office_folder_row(work));
}
