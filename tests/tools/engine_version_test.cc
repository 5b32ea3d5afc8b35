/*
 * Checks how a tool's version and ffmpeg's encoder and filter lists are read, from the text
 * parsers up to the JSON report. The parsers get literal lines and saved listings; the probes run
 * shell scripts that stand in for the tools, through a ToolContext whose children registry must be
 * empty again after a run. One test stops a hanging tool in three ways and follows its
 * grandchild's pid to see it die. The last test probes real programs from /usr/bin and passes over
 * those not installed.
 */
#include "tools/engine_version.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/fake_tool.h"
#include "support/process_state.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_tool;

// QM_SOURCE_DIR is fixed at compile time, so the fixtures are found from whatever folder the tests
// are run in.
const fs::path kFixtures = fs::path(QM_SOURCE_DIR) / "tests/tools/fixtures";

// With no executable folder and an empty search path, only scripts in dir can be found, not tools
// installed on the machine.
EngineLocator locator_in(const TempDir& dir) {
  return EngineLocator{host_target_triple(), dir.path(), std::nullopt, {}};
}

ToolContext context_in(const TempDir& dir) {
  return tool_context_new(locator_in(dir), std::make_shared<AllowedRoots>());
}

// engine_version with a context of its own and a token nobody cancels.
RunResult<ToolInfo> version_of(const EngineLocator& locator, std::string_view tool) {
  const CancelToken never;
  return engine_version(tool_context_new(locator, std::make_shared<AllowedRoots>()), tool, never);
}

// Gone, or a zombie nobody reaps (in a container the init may not).
using test::process_gone;

// Returns 0 when the file is missing, empty or does not start with a number. Callers must reject 0
// before using it as a pid.
pid_t read_pid(const fs::path& path) {
  std::ifstream in(path);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

TEST(VersionFromLine, FirstLineRules) {
  struct Case {
    const char* line;
    // nullopt means the line has no version; an empty string means a version word was there but
    // nothing was left of it.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      // Debian 12's own tools.
      {"ffmpeg version 5.1.9-0+deb12u1 Copyright (c) 2000-2026 the FFmpeg developers",
       "5.1.9-0+deb12u1"},
      {"ffprobe version 5.1.9-0+deb12u1 Copyright (c) 2007-2026 the FFmpeg developers",
       "5.1.9-0+deb12u1"},
      {"LCDF Gifsicle 1.93", "1.93"},
      {"2.17.0 (September 2021)", "2.17.0"},  // pngquant: first word when nothing else fits
      // Other builds.
      {"LCDF Gifsicle 1.95", "1.95"},
      {"LCDF Gifsicle ", std::nullopt},
      {"3.0.3", "3.0.3"},
      {"ffmpeg version 7.1.1 Copyright (c) 2000-2025", "7.1.1"},
      {"ffmpeg version 6.0-static https://johnvansickle.com/ffmpeg/", "6.0-static"},
      {"ffmpeg version 4.4-https://example.org/builds Copyright", "4.4"},
      {"ffmpeg version -https://example.org", ""},
      {"1..2 version 8", "8"},  // not a bare number: the word rule applies
      {".5 version 9", "9"},
      {"ffmpeg version", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(version_from_line(c.line), c.want) << c.line;
}

TEST(ParseFfmpegListing, DebianEncoders) {
  const auto names = parse_ffmpeg_listing(test::read_file(kFixtures / "ffmpeg51_encoders.txt"));
  // The exact count catches both a dropped entry and a legend line taken for one.
  ASSERT_EQ(names.size(), 217u);  // every line after the dashes
  EXPECT_EQ(names.front(), "a64multi");
  EXPECT_EQ(names.back(), "xsub");
  const auto set = name_set(names);
  for (const char* n : {"libx264", "libx265", "libsvtav1", "libaom-av1", "libopus", "aac"})
    EXPECT_TRUE(set.count(n)) << n;
  EXPECT_FALSE(set.count("h264_videotoolbox"));
  // Legend lines have "=" where an entry has its name, so finding it here would mean the legend
  // was read as entries.
  EXPECT_FALSE(set.count("="));
}

TEST(ParseFfmpegListing, DebianFilters) {
  const auto names = parse_ffmpeg_listing(test::read_file(kFixtures / "ffmpeg51_filters.txt"));
  ASSERT_EQ(names.size(), 527u);  // every line after the title and the seven legend lines
  EXPECT_EQ(names.front(), "abench");
  EXPECT_EQ(names.back(), "buffersink");
  const auto set = name_set(names);
  for (const char* n : {"zscale", "tonemap", "scale", "ssim", "abuffer"}) EXPECT_TRUE(set.count(n)) << n;
  EXPECT_FALSE(set.count("libvmaf"));
}

TEST(ParseFfmpegListing, LineShapes) {
  // No dashes end this header, so the first line with valid flags and a name has to end it. Later
  // lines with a digit in the flags, a single flag character or no name are skipped, without
  // ending the list.
  const std::string text =
      "Things:\r\n"
      "  V.. = Video\n"
      "\n"
      " v.. lower    lower-case flags\n"  // in the header: not a name, header goes on
      " V.. first    first entry\r\n"
      " Z9. digits   digit in flags\n"
      " V   single   one-character flags\n"
      " V..\n"
      " |.A src      pipe and capitals\n"
      " T.. dup\n"
      " T.. dup\n";
  EXPECT_EQ(parse_ffmpeg_listing(text),
            (std::vector<std::string>{"first", "src", "dup", "dup"}));
  // The list keeps duplicates and the set drops them: first, src, dup, dup becomes three names.
  EXPECT_EQ(name_set(parse_ffmpeg_listing(text)).size(), 3u);
  EXPECT_TRUE(parse_ffmpeg_listing("").empty());
}

TEST(EngineVersion, FakeTools) {
  TempDir dir;
  // The script prints only when its first argument is --version, so a pass also shows that
  // gifsicle is asked with that flag. The carriage return must not end up in the version.
  write_tool(dir.path(), "gifsicle",
             "[ \"$1\" = --version ] && printf 'LCDF Gifsicle 1.95\\r\\nCopyright\\n'");
  write_tool(dir.path(), "pngquant", "echo '2.17.0 (September 2021)'");
  write_tool(dir.path(), "ffprobe", "echo 'usage' >&2; exit 1");
  // A clean exit with no output is still an error, with its own message.
  write_tool(dir.path(), "ffmpeg", "exit 0");  // prints nothing
  const auto loc = locator_in(dir);

  auto gif = version_of(loc, "gifsicle");
  ASSERT_TRUE(gif.ok()) << fmt_run_error(gif.error());
  EXPECT_EQ(gif.value().version, "1.95");
  EXPECT_EQ(gif.value().path, dir.path() / "gifsicle");
  EXPECT_TRUE(gif.value().encoders.empty());
  EXPECT_EQ(version_of(loc, "pngquant").value().version, "2.17.0");

  auto probe = version_of(loc, "ffprobe");
  ASSERT_FALSE(probe.ok());
  // The reason in the message comes from the tool's stderr, with the line end removed.
  EXPECT_EQ(run_error_to_core_error(probe.error()),
            core_error(ErrorCode::engine_failed, dir.str() + "/ffprobe -version: usage"));

  auto empty = version_of(loc, "ffmpeg");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(fmt_run_error(empty.error()), dir.str() + "/ffmpeg -version: no version line");

  // Replaces the earlier script with a silent one: with nothing on stderr, the message falls back
  // to "non-zero exit".
  write_tool(dir.path(), "ffprobe", "exit 1");
  EXPECT_EQ(fmt_run_error(version_of(loc, "ffprobe").error()),
            dir.str() + "/ffprobe -version: non-zero exit");
}

TEST(EngineVersion, FfmpegReadsItsListings) {
  TempDir dir;
  // The listing calls pass -hide_banner first, so the script looks at the second argument. The
  // version call has none and falls through to the last branch.
  write_tool(dir.path(), "ffmpeg",
             "case \"$2\" in\n"
             "  -encoders) cat '" + (kFixtures / "ffmpeg51_encoders.txt").string() + "';;\n"
             "  -filters) cat '" + (kFixtures / "ffmpeg51_filters.txt").string() + "';;\n"
             "  *) echo 'ffmpeg version 5.1.9-0+deb12u1 Copyright';;\n"
             "esac");
  auto info = version_of(locator_in(dir), "ffmpeg");
  ASSERT_TRUE(info.ok()) << fmt_run_error(info.error());
  EXPECT_EQ(info.value().version, "5.1.9-0+deb12u1");
  EXPECT_EQ(info.value().encoders.size(), 217u);
  EXPECT_EQ(info.value().filters.size(), 527u);

  // A failing listing fails the whole probe.
  write_tool(dir.path(), "ffmpeg",
             "[ \"$2\" = -filters ] && { echo 'no filters' >&2; exit 1; }; echo 'ffmpeg version 5'");
  // Only the -filters call fails in this script, and the message must name that command with its
  // arguments.
  auto broken = version_of(locator_in(dir), "ffmpeg");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(fmt_run_error(broken.error()),
            dir.str() + "/ffmpeg -hide_banner -filters: no filters");
}

TEST(RunToolOutput, StartFailureAndBigOutputs) {
  TempDir dir;
  const auto ctx = context_in(dir);
  const CancelToken never;
  auto missing = run_tool_output(ctx, "/nonexistent/tool", {"-version"}, never);
  ASSERT_FALSE(missing.ok());
  // A given path that cannot be started is engine_run, unlike engine_missing for a tool that was
  // not located.
  EXPECT_EQ(run_error_to_core_error(missing.error()),
            core_error(ErrorCode::engine_run, "could not run /nonexistent/tool: No such file or directory"));

  // Far more than a pipe holds on stderr first, then stdout.
  const auto prog = write_tool(
      dir.path(), "tool",
      "i=0; while [ $i -lt 5000 ]; do echo \"err $i ....................\" >&2; i=$((i+1)); done; "
      "printf 'out\\377\\n'");
  // The script writes over 100 KB to stderr, while a Linux pipe holds 64 KB by default. A reader
  // that waited for stdout first would leave the tool blocked on stderr and both would hang.
  auto out = run_tool_output(ctx, prog, {}, never);
  ASSERT_TRUE(out.ok());
  // The byte 0xFF is not valid UTF-8, so it comes back as the three bytes of the replacement
  // character U+FFFD.
  EXPECT_EQ(out.value(), "out\xEF\xBF\xBD\n");
  EXPECT_EQ(ctx.children->size(), 0u);
}

// A tool that never answers is stopped: by the time bound, by a cancel, or by the quit-time kill
// of every registered child. Its grandchild, which keeps the pipes open, dies with it.
TEST(EngineVersion, ToolThatNeverAnswersIsStopped) {
  using namespace std::chrono_literals;
  // A quit-time kill gets no message of its own: the probe sees a tool that ended badly, as with a
  // failing exit.
  enum class Stop { bound, cancel, quit };
  struct Case {
    const char* what;
    Stop stop;
    std::string message;  // after "<path>/ffmpeg -version: ", or the whole text for a cancel
  } cases[] = {
      {"time bound", Stop::bound, "no answer within 300 ms"},
      {"cancel", Stop::cancel, "cancelled"},
      {"quit-time kill", Stop::quit, "non-zero exit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // The shell starts sleep in the background, records its pid and waits, so killing the shell
    // alone would leave sleep running.
    write_tool(dir.path(), "ffmpeg",
               "sleep 300 & echo $! > '" + (dir.path() / "grandchild").string() + "'; wait");
    const auto ctx = context_in(dir);
    CancelToken cancel;
    // The long bound keeps the timeout out of the cancel and quit cases; if their stop did
    // nothing, the 10 s check below would fail.
    const auto bound = c.stop == Stop::bound ? 300ms : 60000ms;
    std::thread stopper;
    if (c.stop != Stop::bound) {
      stopper = std::thread([&] {
        // Once the tool is registered and has started its grandchild.
        while (ctx.children->size() == 0 || !fs::exists(dir.path() / "grandchild"))
          std::this_thread::sleep_for(5ms);
        // The shell creates the file before echo fills it, so its existence does not mean the pid
        // is written. The pause gives that write time to finish before the kill.
        std::this_thread::sleep_for(50ms);
        if (c.stop == Stop::cancel) cancel.cancel();
        else kill_running_children(*ctx.children);
      });
    }
    const auto started = std::chrono::steady_clock::now();
    auto info = engine_version(ctx, "ffmpeg", cancel, bound);
    const auto took = std::chrono::steady_clock::now() - started;
    // Join before the first ASSERT: a failed one returns from the test, and destroying a thread
    // that is still joinable ends the process. The thread also uses locals of this loop by
    // reference.
    if (stopper.joinable()) stopper.join();
    ASSERT_FALSE(info.ok());
    // A cancel is reported bare, without the command in front.
    const std::string want = c.stop == Stop::cancel
                                 ? c.message
                                 : dir.str() + "/ffmpeg -version: " + c.message;
    EXPECT_EQ(fmt_run_error(info.error()), want);
    EXPECT_LT(took, 10s);  // the bound plus about 20 ms; generous for loaded machines
    EXPECT_EQ(ctx.children->size(), 0u);
    const pid_t grandchild = read_pid(dir.path() / "grandchild");
    ASSERT_GT(grandchild, 0);
    // Death and reaping may come a little after the call returns, so this polls for up to 200 x 10
    // ms, about 2 s.
    for (int i = 0; i < 200 && !process_gone(grandchild); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(process_gone(grandchild));
  }
}

TEST(EnginesInfo, ReportEntries) {
  ToolInfo ff{"ffmpeg", "/usr/bin/ffmpeg", "5.1", {"aac"}, {"scale"}};
  // Comparing the dumped text also fixes the order of the keys, which a comparison of JSON values
  // would not.
  EXPECT_EQ(engines_info_entry("ffmpeg", ff).dump(),
            R"({"name":"ffmpeg","ok":true,"path":"/usr/bin/ffmpeg","version":"5.1",)"
            R"("encoders":["aac"],"filters":["scale"],"error":null})");
  RunResult<ToolInfo> missing = EngineRunError::not_found("pngquant", {});
  // The last piece needs the j delimiter because its text contains a closing parenthesis followed
  // by a quote, which would end a plain raw string early.
  EXPECT_EQ(engines_info_entry("pngquant", missing).dump(),
            R"({"name":"pngquant","ok":false,"path":null,"version":null,"encoders":[],)"
            R"("filters":[],"error":{"code":"engine_missing",)"
            R"j("message":"engine `pngquant` not found (looked in: nowhere)"}})j");
}

TEST(EnginesInfo, ProbesAllFourFromTheEnvironment) {
  TempDir dir;
  write_tool(dir.path(), "gifsicle", "echo 'LCDF Gifsicle 1.93'");
  write_tool(dir.path(), "ffprobe", "echo 'ffprobe version 5.1.9-0+deb12u1 Copyright'");
  // Setting the engines folder also keeps installed copies of ffmpeg and pngquant from being
  // found, so those two are missing on any machine.
  ASSERT_EQ(::setenv("QUILLMARK_ENGINES_DIR", dir.str().c_str(), 1), 0);
  const auto report = engines_info();
  ::unsetenv("QUILLMARK_ENGINES_DIR");
  ASSERT_EQ(report.size(), 4u);
  // The report has a fixed order, and missing tools keep their place in it.
  const char* names[] = {"ffmpeg", "ffprobe", "gifsicle", "pngquant"};
  const bool ok[] = {false, true, true, false};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(report[i]["name"], names[i]);
    EXPECT_EQ(report[i]["ok"], ok[i]);
    if (!ok[i]) {
      EXPECT_EQ(report[i]["error"]["code"], "engine_missing");
    }
  }
  EXPECT_EQ(report[1]["version"], "5.1.9-0+deb12u1");
  EXPECT_EQ(report[2]["version"], "1.93");
}

// The real Debian programs, where installed.
TEST(EngineVersion, SystemTools) {
  // The search path is given directly, so the PATH of the test process plays no part.
  const EngineLocator loc{host_target_triple(), std::nullopt, std::nullopt, {"/usr/bin"}};
  for (const char* tool : {"ffmpeg", "ffprobe", "gifsicle", "pngquant"}) {
    if (!fs::exists(fs::path("/usr/bin") / tool)) continue;
    auto info = version_of(loc, tool);
    ASSERT_TRUE(info.ok()) << fmt_run_error(info.error());
    EXPECT_FALSE(info.value().version.empty()) << tool;
    // Reading index 0 of an empty string gives a null character, so an empty version fails here
    // without reading out of bounds.
    EXPECT_TRUE(info.value().version[0] >= '0' && info.value().version[0] <= '9') << tool;
    // Both lists are filled for ffmpeg and empty for the other tools.
    EXPECT_EQ(info.value().encoders.empty(), std::string(tool) != "ffmpeg");
    EXPECT_EQ(info.value().filters.empty(), std::string(tool) != "ffmpeg");
  }
}

}  // namespace
}  // namespace qm
