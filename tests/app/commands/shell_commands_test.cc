/*
 * Tests the shell's own commands through dispatch_command, with the desktop replaced by a fake.
 * The fixture sets a FakePlatform that logs what it is asked to do, a System without services and
 * a core that knows only item paths and the backups folder. Its call() sends a command and waits
 * for the answer, which RecordingReply gives as JSON while keeping the raw text for checks on key
 * order. Tests steer the outcome through the fixture's fields, such as `items` and
 * `backups_error`, or through environment variables. Those variables belong to the whole process,
 * so the tests unset them afterwards.
 */
#include "commands/shell_commands.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>

#include "lib/blocking_pool.h"
#include "support/temp_dir.h"

namespace qm::app {
namespace {

using nlohmann::json;
using test::TempDir;

class RecordingReply final : public Reply {
 public:
  explicit RecordingReply(std::promise<std::pair<bool, json>>& p) : p_(p) {}
  void resolve(std::string text) override {
    // Stored before the promise is set, because the waiting test wakes at set_value and may read
    // the text at once.
    last_text = text;
    p_.set_value({true, json::parse(text)});
  }
  void reject(CoreError error) override { p_.set_value({false, command_error_json(error)}); }
  // Static because the reply belongs to the call and may be gone when the test looks. Only
  // resolve() writes it, so after a rejection it still holds the text of an earlier success.
  static inline std::string last_text;

 private:
  // Refers to the promise in call()'s frame, which does not return before it has the answer.
  std::promise<std::pair<bool, json>>& p_;
};

class FakePlatform final : public ShellPlatform {
 public:
  void request_exit(int code) override { log.push_back("exit " + std::to_string(code)); }
  // Logs the request before it can fail, then calls `done` exactly once and before returning, with
  // an error that carries the path when `reveal_fails` is set.
  void reveal(const std::string& path, std::function<void(Status)> done) override {
    log.push_back("reveal " + path);
    if (reveal_fails) return done(core_error(ErrorCode::io, path + ": No such file or directory"));
    done({});
  }
  std::optional<std::string> resource_folder() override { return resources; }
  bool notifications_available() override { return notifications; }

  std::vector<std::string> log;
  bool reveal_fails = false;
  std::optional<std::string> resources;
  bool notifications = false;
};

class ShellCommands : public ::testing::Test {
 protected:
  ShellCommands() {
    state.set_platform(&platform, nullptr);
    state.set_system(std::make_shared<System>(nullptr));
    // `dispatch` stays empty, so this fixture suits shell commands only; a core operation would
    // find no function to run.
    auto core = std::make_shared<CoreHandle>();
    // Both functions read the fixture's fields when called, so a test may change `items` or
    // `backups_error` after the set-up.
    core->is_item_path = [this](std::string_view p) { return items.count(std::string(p)) > 0; };
    core->ensure_backups_folder = [this]() -> Expected<std::string> {
      if (backups_error) return *backups_error;
      return std::string("/data/backups");
    };
    state.set_core(core);
  }

  // (resolved, value or error)
  std::pair<bool, json> call(const std::string& name, std::optional<json> payload = json::object()) {
    std::promise<std::pair<bool, json>> p;
    auto fut = p.get_future();
    auto c = std::make_unique<CommandCall>();
    c->name = name;
    c->payload = std::move(payload);
    c->reply = std::make_unique<RecordingReply>(p);
    EXPECT_TRUE(dispatch_command(state, c)) << name;
    // Far above the 3 s bound on tool runs used below, so only a real hang reaches it. A timeout
    // is just noted: get() on the next line goes on waiting.
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(300)), std::future_status::ready) << name;
    return fut.get();
  }

  static json err(const std::string& code, const std::string& message) {
    return {{"code", code}, {"message", message}};
  }

  BlockingPool pool;
  AppState state{pool};
  FakePlatform platform;
  std::set<std::string> items{"/home/u/A.jpg", "/home/u/out/A.webp"};
  std::optional<CoreError> backups_error;
};

TEST_F(ShellCommands, FixedAnswers) {
  EXPECT_EQ(call("app_info"), std::make_pair(true, json{{"name", "Quillmark"}, {"version", "0.6.0"}}));
  // Compares the raw text, because parsed JSON objects are equal whatever the order of their keys.
  EXPECT_EQ(RecordingReply::last_text, R"({"name":"Quillmark","version":"0.6.0"})");
  call("dev_flags");
  EXPECT_EQ(RecordingReply::last_text,
            R"({"diag":false,"autostart":false,"autoquit":false,"autocompare":false})");
  EXPECT_EQ(call("dev_log", json{{"msg", "hello"}}), std::make_pair(true, json(nullptr)));
  EXPECT_EQ(call("app_quit"), std::make_pair(true, json(nullptr)));
  // The whole log is compared, so the commands before app_quit must not have asked the platform
  // for anything.
  EXPECT_EQ(platform.log, std::vector<std::string>{"exit 0"});
}

TEST_F(ShellCommands, ArgumentFailuresAreShellTexts) {
  auto missing = call("dev_log", json::object());
  EXPECT_EQ(missing, std::make_pair(false, err("ipc", "command dev_log missing required key msg")));
  // The key is there but holds a number where text is needed, which gives another message than a
  // missing key under the same "ipc" code.
  auto number = call("dev_log", json{{"msg", 3}});
  ASSERT_FALSE(number.first);
  EXPECT_EQ(number.second["code"], "ipc");
  EXPECT_TRUE(number.second["message"].get<std::string>().starts_with(
      "invalid args `msg` for command `dev_log`"));
}

TEST_F(ShellCommands, RevealPathMatchesExactTextOnly) {
  struct Case {
    std::string path;
    // Paths are compared as plain text with the session's items and outputs: other letter case, a
    // trailing slash or only the tail of a known path is refused.
    bool shown;
  } cases[] = {{"/home/u/A.jpg", true}, {"/home/u/out/A.webp", true}, {"/home/u/a.jpg", false},
               {"/home/u/A.jpg/", false}, {"u/A.jpg", false}, {"", false}};
  for (const auto& c : cases) {
    // Cleared for each case, so an empty log proves that a refused path never reached the
    // platform.
    platform.log.clear();
    auto r = call("reveal_path", json{{"path", c.path}});
    if (c.shown) {
      EXPECT_EQ(r, std::make_pair(true, json(nullptr))) << c.path;
      EXPECT_EQ(platform.log, std::vector<std::string>{"reveal " + c.path});
    } else {
      EXPECT_EQ(r, std::make_pair(false, err("not_allowed", c.path + " is not an item or output of this session")));
      EXPECT_TRUE(platform.log.empty()) << c.path;
    }
  }
  // A planned output that is not written yet does not resolve: "io".
  platform.reveal_fails = true;
  // The path is a known output, so it passes the session check and the error comes from the
  // platform, unchanged.
  auto io = call("reveal_path", json{{"path", "/home/u/out/A.webp"}});
  EXPECT_EQ(io, std::make_pair(false, err("io", "/home/u/out/A.webp: No such file or directory")));
}

TEST_F(ShellCommands, RevealBackupsCreatesThenShowsTheFolder) {
  EXPECT_EQ(call("reveal_backups"), std::make_pair(true, json(nullptr)));
  EXPECT_EQ(platform.log, std::vector<std::string>{"reveal /data/backups"});
  // Read at the next call. The folder's own error becomes the answer, where the first call went on
  // to reveal the folder.
  backups_error = core_error(ErrorCode::io, "/data/backups: Not a directory");
  EXPECT_EQ(call("reveal_backups"), std::make_pair(false, err("io", "/data/backups: Not a directory")));
}

TEST_F(ShellCommands, RevealNoticesNeedsARegularFile) {
  TempDir dir;
  const json missing = err("not_found", "the third-party notices are not in this build");
  EXPECT_EQ(call("reveal_notices"), std::make_pair(false, missing));  // no resource folder
  platform.resources = dir.str();
  EXPECT_EQ(call("reveal_notices"), std::make_pair(false, missing));  // no file
  // A folder under the notices' name: existing is not enough, it must be a regular file.
  std::filesystem::create_directories(dir / "third_party/THIRD_PARTY_NOTICES.md");
  EXPECT_EQ(call("reveal_notices"), std::make_pair(false, missing));  // a folder
  // The folder has to go first, or the file could not be written under the same name.
  std::filesystem::remove(dir / "third_party/THIRD_PARTY_NOTICES.md");
  test::write_file(dir / "third_party/THIRD_PARTY_NOTICES.md", "# notices\n");
  EXPECT_EQ(call("reveal_notices"), std::make_pair(true, json(nullptr)));
  EXPECT_EQ(platform.log.back(), "reveal " + dir.str() + "/third_party/THIRD_PARTY_NOTICES.md");
}

TEST_F(ShellCommands, SettingsPath) {
  struct Case {
    const char* env;
    // An unset and an empty variable give the same bare file name, and a trailing slash is not
    // doubled: "/x/d/" gives "/x/d/settings.json".
    std::string want;
  } cases[] = {{nullptr, "settings.json"}, {"", "settings.json"},
               {"/x/d", "/x/d/settings.json"}, {"/x/d/", "/x/d/settings.json"}};
  // The variable changes between calls on one state, so the command has to read it each time and
  // not keep the first value.
  for (const auto& c : cases) {
    if (c.env) ::setenv("QUILLMARK_DATA_DIR", c.env, 1);
    else ::unsetenv("QUILLMARK_DATA_DIR");
    EXPECT_EQ(call("settings_path"), std::make_pair(true, json(c.want))) << (c.env ? c.env : "unset");
  }
  ::unsetenv("QUILLMARK_DATA_DIR");
}

TEST_F(ShellCommands, SystemPrefsReplacesOnlyWhenTheRecordReads) {
  json texts = {{"title", "T"}, {"files", "f"}, {"fileOne", "o"}, {"saved", "s"}, {"failed", "x"}};
  EXPECT_EQ(call("system_prefs", json{{"prefs", {{"notify", true}, {"texts", texts}}}}),
            std::make_pair(true, json(nullptr)));
  // The texts are held in the order title, files, fileOne, saved, failed, which the five letters
  // make visible.
  EXPECT_EQ(state.system()->prefs(), (SystemPrefs{true, {"T", "f", "o", "s", "x"}}));
  auto bad = call("system_prefs", json{{"prefs", {{"notify", false}, {"texts", texts}, {"extra", 1}}}});
  EXPECT_EQ(bad, std::make_pair(false, err("ipc", "invalid args `prefs` for command `system_prefs`: "
                                                  "unknown field `extra`, expected `notify` or `texts`")));
  // The refused record said false, so a value still true shows that nothing of it was taken over.
  EXPECT_TRUE(state.system()->prefs().notify);
}

TEST_F(ShellCommands, TakePendingOpen) {
  state.open_queue().append({"/a", "/b"});
  // Two plain strings in braces make a JSON array, here in the order they were appended.
  EXPECT_EQ(call("take_pending_open"), std::make_pair(true, json{"/a", "/b"}));
  // Taking empties the queue; a second call answers an empty list, not null.
  EXPECT_EQ(call("take_pending_open"), std::make_pair(true, json::array()));
}

TEST_F(ShellCommands, NotifyPermissionAnswersTheCheck) {
  EXPECT_EQ(call("notify_permission"), std::make_pair(true, json(false)));
  platform.notifications = true;
  // The platform is asked again at each call, and the command takes no arguments, so a missing
  // payload is fine.
  EXPECT_EQ(call("notify_permission", std::nullopt), std::make_pair(true, json(true)));
}

// Writes a shell script to stand in for a tool. The mode change is needed because a file without
// the execute bit cannot be started.
void write_tool(const std::filesystem::path& path, const std::string& body) {
  test::write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

TEST_F(ShellCommands, EnginesInfoBoundsEachRunAndAnswersTheOthers) {
  TempDir dir;
  // The script answers by its second argument and prints the version for anything else. The legend
  // and dashed line come before the real rows, so the report must skip them and list only libx264
  // and scale.
  write_tool(dir / "ffmpeg",
             "case \"$2\" in\n"
             "  -encoders) printf ' V..... = Video\\n ------\\n V....D libx264 H.264\\n' ;;\n"
             "  -filters) printf ' ------\\n ... scale V->V Scale\\n' ;;\n"
             "  *) echo 'ffmpeg version 5.1.6-0 Copyright' ;;\n"
             "esac\n");
  write_tool(dir / "ffprobe", "sleep 30\n");  // never answers within the bound
  write_tool(dir / "gifsicle", "echo 'LCDF Gifsicle 1.93'\n");
  ::setenv("QUILLMARK_ENGINES_DIR", dir.str().c_str(), 1);
  // Long enough for the quick fakes on a busy machine; the hung one shows the bound applied.
  state.tool_run_bound = std::chrono::milliseconds(3000);
  // The unknown key in the payload must not matter, as this command takes no arguments.
  auto [ok, report] = call("engines_info", json{{"ignored", 1}});
  ::unsetenv("QUILLMARK_ENGINES_DIR");

  ASSERT_TRUE(ok) << report;
  // Four tools are reported in a fixed order, whether or not they were found: ffmpeg, ffprobe,
  // gifsicle, pngquant.
  ASSERT_EQ(report.size(), 4u);
  EXPECT_EQ(report[0]["name"], "ffmpeg");
  EXPECT_EQ(report[0]["ok"], true);
  EXPECT_EQ(report[0]["version"], "5.1.6-0");
  EXPECT_EQ(report[0]["encoders"], json{"libx264"});
  EXPECT_EQ(report[0]["filters"], json{"scale"});
  EXPECT_EQ(report[1]["name"], "ffprobe");
  EXPECT_EQ(report[1]["ok"], false);
  // The file exists, but a tool that gave no answer is reported without its path; the error text
  // names it instead.
  EXPECT_EQ(report[1]["path"], nullptr);
  // The 3000 ms bound set above appears in the message as 3 s.
  EXPECT_EQ(report[1]["error"],
            err("engine_failed", (dir / "ffprobe").string() + " -version: no answer within 3 s"));
  EXPECT_EQ(report[2]["version"], "1.93");
  // A tool without such lists reports an empty array, not null.
  EXPECT_EQ(report[2]["encoders"], json::array());
  EXPECT_EQ(report[3]["name"], "pngquant");
  // No pngquant was written to the folder, so it is missing, while ffprobe was started and failed.
  EXPECT_EQ(report[3]["error"]["code"], "engine_missing");
  // Keys in the report's order.
  EXPECT_TRUE(RecordingReply::last_text.starts_with(R"([{"name":"ffmpeg","ok":true,"path":)"))
      << RecordingReply::last_text.substr(0, 80);
}

}  // namespace
}  // namespace qm::app
