// The application's children end with it: a thumbnailer started the way the application starts
// it is gone soon after its parent is killed, and it bounds its own address space and CPU time.
// The thumbnailer is held on a FIFO as its input, so it runs until something ends it.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "preview/quicklook_thumbnail.h"
#include "support/built_program.h"
#include "support/temp_dir.h"
#include "tools/run_tool.h"
#include "tools/tool_context.h"

namespace qm::app {
namespace {

namespace fs = std::filesystem;


// Waits for `done` with a generous bound, only so that a failure cannot hang the run.
template <class F>
bool wait_until(F done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The process whose command line names `marker`, other than `except`.
std::optional<pid_t> process_naming(const std::string& marker, pid_t except) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == except) continue;
    std::string cmdline = read_text(e.path() / "cmdline");
    if (cmdline.find(marker) != std::string::npos && cmdline.find("quillmark-thumbnailer") != std::string::npos)
      return pid;
  }
  return std::nullopt;
}

// Gone: no such process, or only its exit status is left.
bool gone(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() &&
         (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

// The soft limit of one line of /proc/<pid>/limits ("Max cpu time", "Max address space").
std::string soft_limit(pid_t pid, const std::string& line_name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(line_name)) {
      std::istringstream words(line.substr(26));
      std::string soft;
      words >> soft;
      return soft;
    }
  return {};
}

TEST(ChildLifetime, ThumbnailerDiesWithItsKilledParentAndBoundsItself) {
  test::TempDir dir;
  const fs::path fifo = dir / "held.svg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path out = dir / "out.png";
  const std::string program = test::built_thumbnailer();
  ASSERT_TRUE(fs::exists(program)) << program;

  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // The parent stands in for the application: it runs the thumbnailer with the runner the
    // thumbnails use, and waits.
    ToolContext ctx = tool_context_new(engine_locator_new(), nullptr);
    CancelToken cancel;
    run_program(ctx, program, {"svg", fifo.string(), out.string(), "192"}, cancel,
                std::chrono::minutes(10), {}, {});
    ::_exit(0);
  }
  std::optional<pid_t> child;
  ASSERT_TRUE(wait_until([&] { return (child = process_naming(fifo.string(), parent)).has_value(); }));

  EXPECT_TRUE(wait_until([&] { return soft_limit(*child, "Max cpu time") != "unlimited"; }))
      << soft_limit(*child, "Max cpu time");
#if !defined(QM_ADDRESS_SANITIZER)
  // The address sanitizer reserves its shadow memory up front: no address-space bound there.
  // The bound follows the processor-time one.
  EXPECT_TRUE(wait_until([&] { return soft_limit(*child, "Max address space") != "unlimited"; }))
      << soft_limit(*child, "Max address space");
#endif

  ASSERT_EQ(::kill(parent, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  EXPECT_TRUE(wait_until([&] { return gone(*child); })) << "the thumbnailer outlived its parent";
  if (!gone(*child)) ::kill(*child, SIGKILL);
}

}  // namespace
}  // namespace qm::app
