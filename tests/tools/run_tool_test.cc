#include "tools/run_tool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "support/fake_tool.h"
#include "support/process_state.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;
using test::write_tool;

// A folder of fake tools that is also the only allowed folder.
struct Fixture {
  TempDir dir;
  ToolContext ctx;

  Fixture() {
    auto roots = std::make_shared<AllowedRoots>();
    EXPECT_TRUE(add_allowed_root(*roots, dir.str()).ok());
    ctx = tool_context_new(EngineLocator{host_target_triple(), dir.path(), std::nullopt, {}},
                           std::move(roots));
  }
  fs::path tool(const std::string& body) { return write_tool(dir.path(), "ffmpeg", body); }
  std::string in_dir(const std::string& name) const { return (dir.path() / name).string(); }
};

struct ToolRun {
  Expected<std::vector<std::string>> result = std::vector<std::string>{};
  std::vector<std::string> lines;
};

ToolRun run(Fixture& f, std::vector<std::string> args, const CancelToken& cancel,
        const std::function<void(std::string_view)>& also = nullptr) {
  ToolRun r;
  r.result = run_tool(f.ctx, "ffmpeg", args, {f.in_dir("in.mp4")}, cancel,
                      [&](std::string_view line) {
                        r.lines.emplace_back(line);
                        if (also) also(line);
                      });
  return r;
}

// Gone, or a zombie nobody reaps (in a container the init may not).
using test::process_gone;

bool wait_gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

pid_t read_pid(const std::string& path) {
  std::ifstream in(path);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// A worker killed outright takes its tools with it, also when the tool was started from a
// thread other than the worker's first one.
TEST(RunTool, ToolsDieWithAKilledWorker) {
  Fixture f;
  f.tool("echo $$; exec sleep 600");  // the shell's pid stays the sleep's
  // Orphans come back to this process, so their end can be waited for.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t worker = ::fork();
  ASSERT_GE(worker, 0);
  if (worker == 0) {
    std::thread job([&] {
      CancelToken cancel;
      run(f, {}, cancel, [&](std::string_view line) {
        const std::string text = std::string(line) + "\n";
        (void)!::write(report[1], text.data(), text.size());
      });
    });
    job.join();
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char buf[64];
  pollfd pfd{report[0], POLLIN, 0};
  while (text.find('\n') == std::string::npos && ::poll(&pfd, 1, 60'000) > 0) {
    const ssize_t n = ::read(report[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(report[0]);
  const pid_t tool = static_cast<pid_t>(std::atol(text.c_str()));
  ASSERT_GT(tool, 0) << text;

  ::kill(worker, SIGKILL);
  int st = 0;
  ASSERT_EQ(::waitpid(worker, &st, 0), worker);
  bool reaped = false;
  for (int i = 0; i < 6000 && !reaped; ++i) {  // a generous safety bound only
    reaped = ::waitpid(tool, &st, WNOHANG) == tool;
    if (!reaped) std::this_thread::sleep_for(10ms);
  }
  if (!reaped) ::kill(tool, SIGKILL);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_TRUE(reaped);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
}

TEST(RunTool, FailuresCarryTheLastStderrLinesOrTheStatus) {
  struct Case {
    const char* what;
    const char* body;
    const char* message;  // after "ffmpeg: "
  };
  const Case cases[] = {
      {"a thousand stderr lines",
       "i=1; while [ $i -le 1000 ]; do echo \"problem $i\" >&2; i=$((i+1)); done; exit 1",
       "problem 998 / problem 999 / problem 1000"},
      {"silent exit 1", "exit 1", "exited with exit status: 1"},
      {"a reason then a blank line", "printf 'bad\\n\\n' >&2; exit 1", "bad"},
      {"a reason alone", "echo 'Conversion failed!' >&2; exit 1", "Conversion failed!"},
      {"only blank lines", "printf '\\n  \\n' >&2; exit 1", "exited with exit status: 1"},
      {"blank lines between reasons", "printf 'a\\n\\nb\\n\\n\\n' >&2; exit 1", "a / b"},
      {"killed by SIGKILL", "echo dying >&1; kill -9 $$", "exited with signal: 9 (SIGKILL)"},
      {"last line without newline, CR-LF dropped", "printf 'a\\r\\nlast' >&2; exit 4", "a / last"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.tool(c.body);
    CancelToken cancel;
    ToolRun r = run(f, {"-j", "x y", "-f"}, cancel);
    ASSERT_FALSE(r.result.ok());
    EXPECT_EQ(r.result.error(),
              core_error(ErrorCode::engine_failed, std::string("ffmpeg: ") + c.message));
    EXPECT_EQ(f.ctx.children->size(), 0u);
  }
}

TEST(RunTool, AFailureReasonIsBounded) {
  Fixture f;
  f.tool("i=1; while [ $i -le 3 ]; do printf '%0600d\\n' $i >&2; i=$((i+1)); done; exit 1");
  CancelToken cancel;
  ToolRun r = run(f, {}, cancel);
  ASSERT_FALSE(r.result.ok());
  const std::string& m = r.result.error().message;
  EXPECT_LE(m.size(), std::string("ffmpeg: ").size() + kFailureReasonBytes);
  EXPECT_EQ(m.substr(m.size() - 4), "0003");  // the newest text is kept
}

TEST(RunTool, SuccessKeepsTheLastTwentyStderrLines) {
  Fixture f;
  f.tool("i=1; while [ $i -le 1000 ]; do echo \"note $i\" >&2; i=$((i+1)); done; echo out");
  CancelToken cancel;
  ToolRun r = run(f, {}, cancel);
  ASSERT_TRUE(r.result.ok()) << r.result.error().message;
  ASSERT_EQ(r.result.value().size(), 20u);
  EXPECT_EQ(r.result.value().front(), "note 981");
  EXPECT_EQ(r.result.value().back(), "note 1000");
  EXPECT_EQ(r.lines, std::vector<std::string>{"out"});
}

TEST(RunTool, SplitsStdoutLines) {
  Fixture f;
  // CR-LF loses the CR; a lone CR stays; invalid UTF-8 is replaced, never cut off.
  f.tool("printf 'one\\r\\ntwo\\rthree\\n\\nbad\\377byte\\nlast'");
  CancelToken cancel;
  ToolRun r = run(f, {}, cancel);
  ASSERT_TRUE(r.result.ok()) << r.result.error().message;
  EXPECT_EQ(r.lines, (std::vector<std::string>{"one", "two\rthree", "", "bad\xEF\xBF\xBD" "byte",
                                               "last"}));
}

// The run's own tick and its context's keep coming while the tool writes nothing, the own one
// first, also once the tool has closed its output and is only awaited; the tool waits for the
// third round.
TEST(RunTool, TicksComeWhileTheToolIsQuiet) {
  struct Case {
    const char* name;
    bool own, context;
    const char* after_ready;  // shell text between "echo ready" and the wait
    std::vector<std::string> lines;
  } cases[] = {
      {"own", true, false, "", {"ready", "done"}},
      {"context", false, true, "", {"ready", "done"}},
      {"both", true, true, "", {"ready", "done"}},
      {"both, output closed", true, true, "exec >&- 2>&-;", {"ready"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const std::string go = f.in_dir("go");
    f.tool(std::string("echo ready; ") + c.after_ready + " while [ ! -e \"" + go +
           "\" ]; do sleep 0.01; done; echo done; exit 0");
    CancelToken cancel;
    ToolDeadline bound{120s};  // only a failing run meets it
    bool ready = false;
    std::string heard;  // "o" for each own tick, "c" for each of the context's
    const auto round = [&](char who) {
      heard += who;
      const char last = c.context ? 'c' : 'o';
      if (ready && who == last && std::count(heard.begin(), heard.end(), last) >= 3)
        test::write_file(go, "");
    };
    std::vector<std::string> lines;
    ToolContext ctx = f.ctx;
    if (c.context) ctx.tick = [&] { round('c'); };
    ToolTick own;
    if (c.own) own = [&] { round('o'); };
    const auto ran = run_tool(
        ctx, "ffmpeg", {}, {f.in_dir("in.mp4")}, cancel,
        [&](std::string_view line) {
          lines.emplace_back(line);
          ready = ready || line == "ready";
        },
        &bound, {}, {}, own);
    ASSERT_TRUE(ran.ok()) << ran.error().message;
    EXPECT_EQ(lines, c.lines);
    const auto own_ticks = std::count(heard.begin(), heard.end(), 'o');
    const auto context_ticks = std::count(heard.begin(), heard.end(), 'c');
    EXPECT_GE(c.own ? own_ticks : context_ticks, 3);
    if (!c.own) EXPECT_EQ(own_ticks, 0);
    if (!c.context) EXPECT_EQ(context_ticks, 0);
    if (c.own && c.context) {
      // Each round: the own tick, then the context's.
      for (std::size_t i = 0; i < heard.size(); ++i) EXPECT_EQ(heard[i], i % 2 ? 'c' : 'o') << i;
    }
  }
}

// A run's usage: its processor seconds, as its reaped status gives them, and the most processors
// it kept busy over any half second, read off its process times as it ran. The tool spins on one
// thread until it has used 0.6 processor seconds, however long the machine takes to give them.
TEST(RunTool, UsageGivesTheProcessorsTheToolKeptBusy) {
  Fixture f;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  f.tool("while :; do read -r s < /proc/$$/stat; set -- ${s##*) }; [ $(( ${12} + ${13} )) -ge " +
         std::to_string(ticks * 6 / 10) + " ] && exit 0; done");
  CancelToken cancel;
  ToolUsage usage;
  ToolDeadline bound{120s};  // only a failing run meets it
  const auto ran =
      run_tool(f.ctx, "ffmpeg", {}, {f.in_dir("in.mp4")}, cancel, nullptr, &bound, {}, {}, {},
               &usage);
  ASSERT_TRUE(ran.ok()) << ran.error().message;
  EXPECT_GE(usage.processor_seconds, 0.6);
  EXPECT_LT(usage.processor_seconds, 1.0);
  EXPECT_GT(usage.peak_parallelism, 0);
  EXPECT_LE(usage.peak_parallelism, 1.2);  // one thread, within the clock's ticks
}

TEST(RunTool, ArgumentsReachTheToolUnchanged) {
  Fixture f;
  f.tool("for a in \"$@\"; do echo \"[$a]\"; done; read x && echo \"stdin: $x\"; exit 0");
  CancelToken cancel;
  ToolRun r = run(f, {"-j", "a b", "", "ü"}, cancel);
  ASSERT_TRUE(r.result.ok()) << r.result.error().message;
  // Standard input is the null device: the read finds end of file at once.
  EXPECT_EQ(r.lines, (std::vector<std::string>{"[-j]", "[a b]", "[]", "[ü]"}));
}

TEST(RunTool, EnvironmentAdditionsReplaceSameNamedVariables) {
  Fixture f;
  f.tool("echo \"[$QM_RUN_TOOL_A] [$QM_RUN_TOOL_B] [${PATH:+path}]\"");
  ::setenv("QM_RUN_TOOL_A", "inherited", 1);
  CancelToken cancel;
  std::vector<std::string> lines;
  auto r = run_tool(f.ctx, "ffmpeg", {}, {}, cancel,
                    [&](std::string_view l) { lines.emplace_back(l); }, nullptr,
                    {"QM_RUN_TOOL_A=1", "QM_RUN_TOOL_B=x=y"});
  ::unsetenv("QM_RUN_TOOL_A");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(lines, (std::vector<std::string>{"[1] [x=y] [path]"}));
}

TEST(RunTool, PathOutsideTheAllowedFoldersIsRefusedBeforeAnythingRuns) {
  Fixture f;
  TempDir elsewhere;
  f.tool("touch \"" + f.in_dir("ran") + "\"");
  CancelToken cancel;
  const std::vector<std::vector<std::string>> path_sets = {
      {elsewhere.str() + "/out.mp4"},
      {f.in_dir("in.mp4"), f.in_dir("a.mp4"), elsewhere.str() + "/b.mp4"},
      {f.in_dir("../escape.mp4")},
  };
  for (const auto& paths : path_sets) {
    auto r = run_tool(f.ctx, "ffmpeg", {}, paths, cancel, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, ErrorCode::access_denied);
  }
  EXPECT_FALSE(fs::exists(f.in_dir("ran")));
  EXPECT_EQ(*f.ctx.child_counter, 0u);
}

TEST(RunTool, MissingAndUnstartableTools) {
  Fixture f;
  CancelToken cancel;
  auto missing = run(f, {}, cancel).result;
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ErrorCode::engine_missing);

  // Executable bit but no interpreter line and no machine code.
  test::write_file(f.dir / "ffmpeg", "\x01\x02garbage");
  ::chmod((f.dir / "ffmpeg").c_str(), 0755);
  auto bad = run(f, {}, cancel).result;
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), core_error(ErrorCode::engine_run, "could not run " + f.in_dir("ffmpeg") +
                                                      ": Exec format error"));
}

TEST(RunTool, CancelWhileWritingKillsTheGroup) {
  Fixture f;
  f.tool("echo $$ > \"" + f.in_dir("pid") + "\"; while :; do echo tick; done");
  CancelToken cancel;
  std::chrono::steady_clock::time_point cancelled_at;
  int seen = 0;
  ToolRun r = run(f, {}, cancel, [&](std::string_view) {
    if (++seen == 100) {
      cancelled_at = std::chrono::steady_clock::now();
      cancel.cancel();
    }
  });
  const auto took = std::chrono::steady_clock::now() - cancelled_at;
  ASSERT_FALSE(r.result.ok());
  EXPECT_EQ(r.result.error(), core_error(ErrorCode::cancelled, "cancelled"));
  EXPECT_LT(took, 2s);  // about 20 ms; generous for loaded machines
  EXPECT_TRUE(process_gone(read_pid(f.in_dir("pid"))));
  EXPECT_EQ(f.ctx.children->size(), 0u);
}

TEST(RunTool, CancelKillsGrandchildren) {
  Fixture f;
  // The grandchild keeps stdout open: without the group kill the read would last 100 s.
  f.tool("sleep 100 & echo $! > \"" + f.in_dir("grandchild") + "\"; echo ready; wait");
  CancelToken cancel;
  std::chrono::steady_clock::time_point cancelled_at;
  ToolRun r = run(f, {}, cancel, [&](std::string_view line) {
    if (line == "ready") {
      cancelled_at = std::chrono::steady_clock::now();
      cancel.cancel();
    }
  });
  const auto took = std::chrono::steady_clock::now() - cancelled_at;
  ASSERT_FALSE(r.result.ok());
  EXPECT_EQ(r.result.error().code, ErrorCode::cancelled);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(wait_gone(read_pid(f.in_dir("grandchild"))));
}

TEST(RunTool, ExitZeroAfterCancelIsStillCancelled) {
  Fixture f;
  f.tool("echo last; exit 0");
  CancelToken cancel;
  ToolRun r = run(f, {}, cancel, [&](std::string_view) { cancel.cancel(); });
  ASSERT_FALSE(r.result.ok());
  EXPECT_EQ(r.result.error().code, ErrorCode::cancelled);

  CancelToken already;
  already.cancel();
  auto before = run(f, {}, already).result;
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().code, ErrorCode::cancelled);
}

TEST(RunTool, RegistersTheChildAndQuitTimeKillEndsIt) {
  Fixture f;
  f.tool("echo started; sleep 100");
  CancelToken cancel;
  std::size_t registered = 0;
  ToolRun r = run(f, {}, cancel, [&](std::string_view) {
    registered = f.ctx.children->size();
    kill_running_children(*f.ctx.children);
  });
  EXPECT_EQ(registered, 1u);
  ASSERT_FALSE(r.result.ok());
  EXPECT_EQ(r.result.error().message,
            "ffmpeg: exited with signal: 9 (SIGKILL)");
  EXPECT_EQ(f.ctx.children->size(), 0u);
  EXPECT_EQ(*f.ctx.child_counter, 1u);
}

TEST(RunTool, EightRunsAtOnceWithBothPipesFull) {
  Fixture f;
  // Well over a pipe's 64 KiB on stderr before the first stdout line, then as much on stdout.
  f.tool(
      "i=0; while [ $i -lt 3000 ]; do echo \"err $i ..............................\" >&2; "
      "i=$((i+1)); done; "
      "i=0; while [ $i -lt 3000 ]; do echo \"out $i ..............................\"; "
      "echo \"mix $i\" >&2; i=$((i+1)); done");
  std::vector<std::thread> threads;
  std::vector<ToolRun> runs(8);
  for (auto& slot : runs)
    threads.emplace_back([&f, &slot] {
      CancelToken cancel;
      slot = run(f, {}, cancel);
    });
  for (auto& t : threads) t.join();
  for (const auto& r : runs) {
    ASSERT_TRUE(r.result.ok()) << r.result.error().message;
    EXPECT_EQ(r.lines.size(), 3000u);
    EXPECT_EQ(r.result.value().back(), "mix 2999");
  }
  EXPECT_EQ(f.ctx.children->size(), 0u);
  EXPECT_EQ(*f.ctx.child_counter, 8u);
}

}  // namespace
}  // namespace qm
