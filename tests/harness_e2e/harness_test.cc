/*
 * Runs the built harness binary as a child process and checks its line protocol from outside. Each
 * run writes a whole script into a temporary folder, feeds it to the binary as stdin through the
 * shell, and sorts the captured lines into replies and events by whether they hold an "event" key.
 * Nothing is examined until the harness has exited, so these tests see final output, not timing.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace qm {
namespace {

using json = nlohmann::json;

struct HarnessRun {
  int status = -1;
  std::vector<json> lines;   // replies, in request order
  std::vector<json> events;  // event lines
};

// Runs the harness over `script` (one request per line) and parses its output lines.
HarnessRun run_harness(const test::TempDir& dir, const std::string& script,
                const std::string& extra_args = "") {
  test::write_file(dir / "script.txt", script);
  // Only stdout is captured: a stderr message mixed in would make json::parse throw. `extra_args`
  // stays unquoted so that it can carry several arguments.
  const std::string cmd = std::string("'") + QM_HARNESS_BIN + "' --data '" + (dir / "data").string() +
                          "' " + extra_args + " < '" + (dir / "script.txt").string() + "' > '" +
                          (dir / "out.txt").string() + "'";
  HarnessRun run;
  // This is a wait status, not the exit code (on Linux an exit of 2 reads as 512), so compare it
  // only with zero.
  run.status = std::system(cmd.c_str());
  std::istringstream out(test::read_file(dir / "out.txt"));
  std::string line;
  while (std::getline(out, line)) {
    json parsed = json::parse(line);
    (parsed.contains("event") ? run.events : run.lines).push_back(std::move(parsed));
  }
  return run;
}

TEST(Harness, AnswersEachRequestOnItsOwnLine) {
  test::TempDir dir;
  HarnessRun run = run_harness(dir,
                        R"({"op": "recipeGet", "args": {}})"
                        "\n\n"
                        R"({"op": "recipeSet", "args": {"output": {"mode": "folder"}}})"
                        "\n"
                        R"({"op": "recipeSet", "args": {"quality": {"mode": "smaller"}}})"
                        "\n"
                        R"({"op": "fooBar", "args": null})"
                        "\n"
                        R"({"op": "recipeGet"})"
                        "\n"
                        R"({"op": "@waitIdle"})"
                        "\n"
                        "not json\n");
  ASSERT_EQ(run.status, 0);
  // Eight script lines give seven replies: the blank one is skipped, while "not json" is answered
  // with an error.
  ASSERT_EQ(run.lines.size(), 7u);
  EXPECT_EQ(run.lines[0]["op"], "recipeGet");
  EXPECT_EQ(run.lines[0]["ok"]["output"]["suffix"], "-quill");
  EXPECT_EQ(run.lines[1],
            json::parse(R"({"op": "recipeSet", "error": {"code": "invalid_recipe",
                            "message": "output.folder is required for folder mode"}})"));
  EXPECT_EQ(run.lines[2]["ok"]["recipe"]["quality"]["mode"], "smaller");
  EXPECT_EQ(run.lines[2]["ok"]["plans"], json::array());
  EXPECT_EQ(run.lines[3],
            json::parse(R"({"op": "fooBar", "error": {"code": "unknown_method",
                            "message": "unknown method \"fooBar\""}})"));
  // The mode set two requests earlier persists, and a request without "args" is accepted.
  EXPECT_EQ(run.lines[4]["ok"]["quality"]["mode"], "smaller");
  EXPECT_EQ(run.lines[5], json::parse(R"({"op": "@waitIdle", "ok": true})"));
  EXPECT_EQ(run.lines[6]["error"]["code"], "invalid_args");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "data/cache"));
  for (const json& e : run.events) {
    EXPECT_TRUE(e.contains("payload")) << e.dump();
    EXPECT_EQ(e["event"], "queue-state") << e.dump();  // from the exit sequence
  }
}

TEST(Harness, RefusesToStartWithoutAUsableDataFolder) {
  test::TempDir dir;
  // A plain file sits at the --data path, so no cache folder can be created beneath it.
  test::write_file(dir / "data", "a file where the folder should be");
  HarnessRun run = run_harness(dir, "");
  EXPECT_NE(run.status, 0);
  EXPECT_TRUE(run.lines.empty());
  // The unknown argument ends the run during argument parsing, before the data path is used.
  EXPECT_NE(run_harness(dir, "", "--bogus").status, 0);
}

}  // namespace
}  // namespace qm
