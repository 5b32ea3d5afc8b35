// Shared pieces of the media engine tests: a temporary allowed folder with tool contexts for the
// real ffmpeg and ffprobe and for fake ones, clips made with the real ffmpeg, and a job context
// over a small job queue.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jobs/job_context.h"
#include "jobs/job_queue.h"
#include "support/temp_dir.h"
#include "support/fake_tool.h"

namespace qm::test {

namespace fs = std::filesystem;

// The real programs from PATH, never a QUILLMARK_ENGINES_DIR of the environment.
inline EngineLocator real_locator() {
  EngineLocator l = engine_locator_new();
  l.engines_dir.reset();
  l.exe_dir.reset();
  return l;
}

inline bool have_real_ffmpeg() {
  const EngineLocator l = real_locator();
  return locate_tool(l, "ffmpeg").ok() && locate_tool(l, "ffprobe").ok();
}

// Quotes one shell word.
inline std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

struct MediaDir {
  TempDir dir;
  SharedRoots roots = std::make_shared<AllowedRoots>();
  fs::path engines;  // the fake tools' folder
  ToolContext real;
  ToolContext fake;

  MediaDir() {
    EXPECT_TRUE(add_allowed_root(*roots, dir.str()).ok());
    engines = dir / "engines";
    fs::create_directories(engines);
    real = tool_context_new(real_locator(), roots);
    EngineLocator f;
    f.engines_dir = engines;
    fake = tool_context_new(f, roots);
  }

  fs::path operator/(const std::string& name) const { return dir / name; }

  // Runs the real ffmpeg with `args` (shell words, already quoted where needed) to make a clip.
  fs::path make(const std::string& name, const std::string& args) const {
    const fs::path out = dir / name;
    fs::create_directories(out.parent_path());
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y " + args + " " +
                            sh_quote(out.string()) + " 2>" + sh_quote((dir / "make.log").string());
    if (std::system(cmd.c_str()) != 0) {
      ADD_FAILURE() << "could not make " << name << ": " << read_file(dir / "make.log");
    }
    return out;
  }

  // A fake tool `name` in the engines folder running `body` (a /bin/sh script body).
  void tool(const std::string& name, const std::string& body) const {
    write_tool(engines, name, body);
  }

  // Lines the fake tools appended to engines/log.
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    std::ifstream in(engines / "log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

// A fake ffprobe that logs its arguments to engines/log and answers engines/report.json,
// packets.json (for -count_packets) or frames.json (for -show_frames); a missing file fails.
inline void fake_ffprobe(const MediaDir& m) {
  m.tool("ffprobe", R"(d=$(dirname "$0")
echo "$*" >> "$d/log"
case "$*" in
  *-count_packets*) f=packets.json ;;
  *-show_frames*) f=frames.json ;;
  *) f=report.json ;;
esac
[ -f "$d/$f" ] || { echo "no $f" >&2; exit 1; }
cat "$d/$f")");
}

// A job context over a job queue of its own, for one engine call at a time.
struct JobFixture {
  MediaDir& media;
  Item item;
  Plan plan;
  Recipe recipe;
  fs::path tmp;
  fs::path scratch;
  CancelToken cancel;
  SharedJobQueue queue;
  std::unique_ptr<ProgressReporter> progress;
  bool use_fake = false;

  explicit JobFixture(MediaDir& m) : media(m) {
    fs::create_directories(m.dir / "data");
    JobEnvironment env{m.real,
                       backup_store_new(m.dir / "data" / "backups", m.roots),
                       m.dir / "cache" / "scratch",
                       m.roots,
                       nullptr,
                       open_journal(m.dir / "data", m.roots)};
    queue = std::make_shared<JobQueue>(std::move(env), 1);
    progress = std::make_unique<ProgressReporter>(queue, "i1", std::chrono::steady_clock::now());
    tmp = m.dir / ".out.tmp";
    scratch = m.dir / "cache" / "scratch" / "job1";
  }

  // An item of `kind` and `format` for the file at `path`.
  void set_item(const fs::path& path, FileKind kind, FileFormat format) {
    item.id = "i1";
    item.path = path.string();
    item.name = path.filename().string();
    item.dir = path.parent_path().string();
    item.kind = kind;
    item.format = format;
    item.size = fs::file_size(path);
  }

  void set_plan(PlanAction action, FileFormat target, std::string ext,
                std::optional<std::string> codec) {
    plan.id = "i1";
    plan.action = action;
    plan.engine = "audio";
    plan.target_format = target;
    plan.target_ext = std::move(ext);
    plan.target_codec = std::move(codec);
  }

  JobContext context() const {
    return JobContext{item, plan, recipe, tmp, scratch, cancel, *progress, *media.roots,
                      use_fake ? media.fake : media.real};
  }
};

}  // namespace qm::test
