#include "commands/commands.h"
#include "quillmark/core.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <set>
#include <stdexcept>

#include "commands/shell_commands.h"
#include "commands/update_commands.h"
#include "lib/blocking_pool.h"
#include "support/support_state.h"
#include "support/temp_dir.h"
#include "updater/updater_state.h"

namespace qm::app {
namespace {

using nlohmann::json;
using test::TempDir;

// Records the one answer of a call.
struct Answer {
  // A promise takes a single value, so a second resolve or reject throws std::future_error instead
  // of replacing the first answer.
  std::promise<std::pair<bool, json>> done;  // (resolved, reply value or error)
};

// Turns both outcomes into JSON: a resolved text is parsed, so text that is not JSON throws here,
// and an error goes through command_error_json, the form the tests compare with.
class TestReply final : public Reply {
 public:
  explicit TestReply(std::shared_ptr<Answer> a) : a_(std::move(a)) {}
  void resolve(std::string text) override { a_->done.set_value({true, json::parse(text)}); }
  void reject(CoreError error) override { a_->done.set_value({false, command_error_json(error)}); }

 private:
  // Shared with the waiting test, because the call that owns this reply can be answered on a pool
  // thread and either side may let go last.
  std::shared_ptr<Answer> a_;
};

// Operations can run on several pool threads at once, hence the mutex. Tests read `calls` without
// it once the answer has come, since the entry is pushed before the operation returns its value.
struct Seen {
  std::mutex mu;
  std::vector<std::pair<std::string, json>> calls;
};

class Dispatcher : public ::testing::Test {
 protected:
  // Calls a command; answers (handled, resolved, value).
  std::tuple<bool, bool, json> call(const std::string& name, std::optional<json> payload) {
    auto answer = std::make_shared<Answer>();
    auto fut = answer->done.get_future();
    auto c = std::make_unique<CommandCall>();
    c->name = name;
    c->payload = std::move(payload);
    c->reply = std::make_unique<TestReply>(answer);
    // A refused name gets no answer, so waiting on the future would block forever; the false
    // result returns first.
    if (!dispatch_command(state, c)) return {false, false, nullptr};
    // Waits without a time limit. The local `answer` keeps the promise alive, so a reply dropped
    // unanswered would hang the test here rather than raise a broken promise.
    auto [ok, value] = fut.get();
    return {true, ok, value};
  }

  // Installs a core that has only `dispatch` set. `fn` is copied into the handle, but `seen` is
  // reached through `this`.
  void use_core(std::function<Expected<json>(std::string_view, json)> fn) {
    auto h = std::make_shared<CoreHandle>();
    h->dispatch = [this, fn](std::string_view op, json args) {
      {
        // The lock covers the push alone. Held while `fn` runs, it would make a blocking operation
        // hold up the others, which SlowOperationDoesNotHoldUpOthers rules out.
        std::lock_guard lk(seen.mu);
        // `args` is copied into the log here because it is moved into `fn` afterwards.
        seen.calls.emplace_back(std::string(op), args);
      }
      return fn(op, std::move(args));
    };
    state.set_core(h);
  }

  // Declared before `state`, which is built from it; members are destroyed in reverse order, so
  // the pool outlives the state.
  BlockingPool pool;
  AppState state{pool};
  Seen seen;
};

enum class Host { core, shell, updater };

// Every command the front end sends, with the host that answers it.
constexpr std::pair<std::string_view, Host> kFrontEndCommands[] = {
    {"items_add", Host::core}, {"items_remove", Host::core}, {"items_clear", Host::core},
    {"items_list", Host::core}, {"recipe_get", Host::core}, {"recipe_set", Host::core},
    {"override_set", Host::core}, {"plans", Host::core}, {"start", Host::core},
    {"stop", Host::core}, {"redo", Host::core}, {"restore", Host::core},
    {"queue_state", Host::core}, {"housekeeping", Host::core}, {"preview_encode", Host::core},
    {"backups_info", Host::core}, {"backups_clear", Host::core}, {"light_limit_set", Host::core},
    {"app_info", Host::shell}, {"app_quit", Host::shell}, {"dev_flags", Host::shell},
    {"dev_log", Host::shell}, {"reveal_path", Host::shell}, {"reveal_backups", Host::shell},
    {"reveal_notices", Host::shell}, {"settings_path", Host::shell}, {"system_prefs", Host::shell},
    {"take_pending_open", Host::shell},
    {"notify_permission", Host::shell}, {"engines_info", Host::shell},
    {"update_status", Host::updater}, {"update_check", Host::updater},
    {"update_install", Host::updater}, {"app_relaunch", Host::updater},
    {"support_status", Host::updater}, {"support_dismiss", Host::updater},
    {"support_open", Host::updater},
};

// Asks all three tables instead of stopping at the first hit, so a name listed twice shows up as
// two hosts and an unknown one as an empty list.
std::vector<Host> hosts_of(std::string_view name) {
  std::vector<Host> hosts;
  if (find_core_command(name)) hosts.push_back(Host::core);
  if (find_shell_command(name)) hosts.push_back(Host::shell);
  if (find_update_command(name)) hosts.push_back(Host::updater);
  return hosts;
}

TEST(CommandTables, EveryFrontEndCommandReachesExactlyOneHost) {
  // Each listed name must be in its own table and no other. With the size check after the loop, 18
  // core + 12 shell + 7 updater = 37 names, this means that an extra row in a table fails the test
  // too.
  for (const auto& [name, host] : kFrontEndCommands)
    EXPECT_EQ(hosts_of(name), std::vector<Host>{host}) << name;
  // The tables hold nothing the front end does not send.
  EXPECT_EQ(operation_names().size() + shell_commands().size() + update_commands().size(),
            std::size(kFrontEndCommands));
  // Lookup is by exact text: a capital, a trailing space, the camel-case form and the empty name
  // all miss.
  for (std::string_view miss : {"Items_add", "items_add ", "itemsAdd", "recipeSet", "appInfo", "",
                                "store.get", "menu.set"})
    EXPECT_TRUE(hosts_of(miss).empty()) << miss;
}

TEST(CommandTables, CoreCommandsNameTheirOperationInCamelCase) {
  std::set<std::string_view> names, commands;
  for (const OperationName& op : operation_names()) {
    names.insert(op.name);
    commands.insert(op.command);
    // Compares addresses, so the lookup must give back this very row; a second row with the same
    // command would fail for one of the two.
    EXPECT_EQ(find_core_command(op.command), &op) << op.command;
    std::string snake;
    for (char ch : op.name) {
      // `ch` is a copy, so the table's name is untouched. Each capital becomes an underscore and
      // its small letter: "lightLimitSet" gives "light_limit_set".
      if (ch >= 'A' && ch <= 'Z') snake += '_', ch = static_cast<char>(ch - 'A' + 'a');
      snake += ch;
    }
    EXPECT_EQ(snake, op.command);
  }
  // Sets drop duplicates, so 18 in each means that no operation name and no command is used twice.
  EXPECT_EQ(names.size(), 18u);
  EXPECT_EQ(commands.size(), 18u);
}

TEST(CommandTables, ShellModes) {
  int inline_count = 0;
  for (const ShellCommand& c : shell_commands())
    inline_count += c.mode == CommandMode::kInline;
  // With engines_info and notify_permission as the async ones, this accounts for all 12 shell
  // commands; adding a command or changing a mode means changing this number.
  EXPECT_EQ(inline_count, 10);
  EXPECT_EQ(find_shell_command("app_info")->mode, CommandMode::kInline);
  EXPECT_EQ(find_shell_command("engines_info")->mode, CommandMode::kAsync);
  EXPECT_EQ(find_shell_command("notify_permission")->mode, CommandMode::kAsync);
}

TEST_F(Dispatcher, UnknownNameIsNotHandled) {
  // A core is present, so the refusals below come from the names and not from a missing core.
  use_core([](std::string_view, json) -> Expected<json> { return json(nullptr); });
  for (const char* name : {"Recipe_get", "recipeGet", "appInfo", "updateStatus"}) {
    auto [handled, ok, value] = call(name, json::object());
    EXPECT_FALSE(handled) << name;
  }
  EXPECT_TRUE(seen.calls.empty());
  EXPECT_EQ(unknown_command_text("Recipe_get"), "command Recipe_get not found");
}

TEST_F(Dispatcher, CoreCommandsForwardArgsUnchanged) {
  use_core([](std::string_view op, json args) -> Expected<json> {
    return json{{"op", std::string(op)}, {"args", args}};
  });
  struct Case {
    std::string name;
    json payload;
    std::string op;
    json args;
  } cases[] = {
      {"items_list", json::object(), "itemsList", nullptr},
      {"items_list", {{"args", nullptr}}, "itemsList", nullptr},
      {"items_list", {{"args", json::object()}}, "itemsList", json::object()},
      {"items_list", json::array({1}), "itemsList", nullptr},
      {"recipe_set", {{"args", {{"quality", {{"mode", "smart"}}}}}, {"extra", 1}}, "recipeSet",
       {{"quality", {{"mode", "smart"}}}}},
      {"light_limit_set", {{"args", {{"limit", nullptr}}}}, "lightLimitSet", {{"limit", nullptr}}},
      {"housekeeping", {{"args", {{"days", 7}}}}, "housekeeping", {{"days", 7}}},
  };
  for (const auto& c : cases) {
    auto [handled, ok, value] = call(c.name, c.payload);
    ASSERT_TRUE(handled);
    ASSERT_TRUE(ok) << value;
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(value, (json{{"op", c.op}, {"args", c.args}})) << c.name;
  }
  // Every core command reaches dispatch with its own operation name.
  for (const OperationName& op : operation_names()) {
    auto [handled, ok, value] = call(std::string(op.command), json::object());
    EXPECT_EQ(value["op"], std::string(op.name));
  }
}

TEST_F(Dispatcher, CoreErrorsRejectWithCodeAndMessageOnly) {
  use_core([](std::string_view, json) -> Expected<json> {
    return CoreError{ErrorCode::invalid_args, "missing field `paths`"};
  });
  auto [handled, ok, value] = call("items_add", json::object());
  EXPECT_FALSE(ok);
  EXPECT_EQ(value, (json{{"code", "invalid_args"}, {"message", "missing field `paths`"}}));
  EXPECT_EQ(value.size(), 2u);
}

TEST_F(Dispatcher, ThrowingOperationAnswersInternalAndShellGoesOn) {
  use_core([](std::string_view op, json) -> Expected<json> {
    if (op == "start") throw std::runtime_error("bad \"state\"");
    // Not a std::exception, so there is no text to quote and the message must end at " panicked".
    if (op == "stop") throw 42;
    return json(nullptr);
  });
  auto [h1, ok1, v1] = call("start", json::object());
  EXPECT_FALSE(ok1);
  EXPECT_EQ(v1["code"], "internal");
  EXPECT_TRUE(v1["message"].get<std::string>().starts_with("task "));
  // The exception's text is quoted and escaped in the message: bad "state" appears with a
  // backslash before each inner quote.
  EXPECT_TRUE(v1["message"].get<std::string>().ends_with(" panicked with message \"bad \\\"state\\\"\""))
      << v1;
  auto [h2, ok2, v2] = call("stop", json::object());
  EXPECT_TRUE(v2["message"].get<std::string>().ends_with(" panicked")) << v2;
  // A normal answer after two throws shows that the pool and the state still serve calls.
  auto [h3, ok3, v3] = call("queue_state", json::object());
  EXPECT_TRUE(ok3);
  EXPECT_EQ(v3, json(nullptr));
}

TEST_F(Dispatcher, MissingCoreAndRawBytesRejectWithIpc) {
  // No core is set or expected here, so the call is rejected at once; it still counts as handled,
  // because the name is known.
  auto [h1, ok1, v1] = call("recipe_get", json::object());
  EXPECT_TRUE(h1);
  EXPECT_FALSE(ok1);
  EXPECT_EQ(v1["code"], "ipc");
  EXPECT_NE(v1["message"].get<std::string>().find("core"), std::string::npos);

  use_core([](std::string_view, json) -> Expected<json> { return json(nullptr); });
  // A call without a JSON payload. The core is set by now, so this "ipc" error is about the
  // arguments, and the empty log shows that the core was never asked.
  auto [h2, ok2, v2] = call("recipe_get", std::nullopt);
  EXPECT_EQ(v2["code"], "ipc");
  EXPECT_NE(v2["message"].get<std::string>().find("args"), std::string::npos);
  EXPECT_TRUE(seen.calls.empty());
}

// A "recipe_get" dispatched to `state`: its answer, once it comes.
std::future<std::pair<bool, json>> pending_recipe_get(AppState& state) {
  // Does what the fixture's call() does but hands back the future unread, since waiting here would
  // block before the test could set or fail the core.
  auto answer = std::make_shared<Answer>();
  auto fut = answer->done.get_future();
  auto c = std::make_unique<CommandCall>();
  c->name = "recipe_get";
  c->payload = json::object();
  c->reply = std::make_unique<TestReply>(answer);
  EXPECT_TRUE(dispatch_command(state, c));
  return fut;
}

// The core is made off the main thread while the page loads: a core command that comes first
// waits for it and is answered once it is there; if making it fails, the command fails.
TEST_F(Dispatcher, CoreCommandsWaitForACoreBeingMade) {
  // Must come before the dispatch: without it a missing core rejects the command straight away, as
  // the test above shows.
  state.expect_core();
  auto fut = pending_recipe_get(state);
  use_core([](std::string_view, json) -> Expected<json> { return json{{"made", true}}; });
  auto [ok, value] = fut.get();
  EXPECT_TRUE(ok);
  EXPECT_EQ(value, (json{{"made", true}}));
  ASSERT_EQ(seen.calls.size(), 1u);
  EXPECT_EQ(seen.calls[0].first, "recipeGet");

  // A state of its own, because the fixture's state already has its core.
  BlockingPool other_pool;
  AppState failing(other_pool);
  failing.expect_core();
  auto late_fut = pending_recipe_get(failing);
  failing.core_failed();
  auto [late_ok, late_value] = late_fut.get();
  EXPECT_FALSE(late_ok);
  EXPECT_EQ(late_value["code"], "ipc");
}

TEST_F(Dispatcher, UpdaterAndSupportCommandsNeedTheirStates) {
  int later = 0;
  for (const UpdateCommand& cmd : update_commands()) {
    ++later;
    auto [handled, ok, value] = call(std::string(cmd.name), json::object());
    EXPECT_TRUE(handled);
    EXPECT_FALSE(ok);
    // This one fails for another reason: it needs no managed state, only an install folder, which
    // the test program does not have.
    if (cmd.name == "app_relaunch") {
      // Not started from an install folder.
      EXPECT_EQ(value, (json{{"code", "not_found"},
                             {"message", "not running from an install folder"}}));
      continue;
    }
    EXPECT_EQ(value, (json{{"code", "ipc"},
                           {"message", "command " + std::string(cmd.name) +
                                           " needs the managed state `state`, which is not "
                                           "available yet"}}));
  }
  EXPECT_EQ(later, 7);
}

TEST_F(Dispatcher, UpdaterAndSupportCommandsReachTheirStates) {
  state.set_updater(make_updater_state(built_in_plugins(), UpdaterSettings{}));
  auto support = std::make_shared<SupportState>();
  TempDir tmp;
  support->family = FamilyConfig{"https://quill.example/support", tmp.path() / "family"};
  std::vector<std::string> opened;
  support->open_link = [&](std::string_view address) -> std::optional<std::string> {
    opened.emplace_back(address);
    return std::nullopt;
  };
  state.set_support(support);
  // The first state set stays in force: the answers below still say configured and open the first
  // one's address.
  state.set_support(std::make_shared<SupportState>());  // a second one is released

  EXPECT_EQ(call("update_status", json::object()),
            std::make_tuple(true, true, json{{"configured", false}}));
  EXPECT_EQ(call("update_check", json::object()),
            std::make_tuple(true, false, json{{"code", "not_implemented"},
                                              {"message", "the updater is not configured (docs/updater.md)"}}));
  EXPECT_EQ(call("support_status", json::object()),
            std::make_tuple(true, true, json{{"configured", true}, {"due", false}}));
  // Support commands without arguments accept a call that has no JSON payload, unlike the core
  // commands.
  EXPECT_EQ(call("support_dismiss", std::nullopt),
            std::make_tuple(true, true, json{{"configured", true}, {"due", false}}));
  EXPECT_EQ(call("support_open", json::object()), std::make_tuple(true, true, json(nullptr)));
  EXPECT_EQ(opened, std::vector<std::string>{"https://quill.example/support"});
}

TEST_F(Dispatcher, SlowOperationDoesNotHoldUpOthers) {
  std::promise<void> release;
  // Shared, because the lambda is stored in a std::function, which needs a copyable target, and a
  // plain future cannot be copied.
  auto gate = release.get_future().share();
  use_core([gate](std::string_view op, json) -> Expected<json> {
    if (op == "itemsAdd") gate.wait();
    return json(std::string(op));
  });
  // Built by hand because call() would wait for the answer, which cannot come before the gate
  // opens.
  auto answer = std::make_shared<Answer>();
  auto slow = answer->done.get_future();
  auto c = std::make_unique<CommandCall>();
  c->name = "items_add";
  c->payload = json::object();
  c->reply = std::make_unique<TestReply>(answer);
  ASSERT_TRUE(dispatch_command(state, c));
  // Answered while items_add still blocks its pool thread.
  auto [handled, ok, value] = call("queue_state", json::object());
  EXPECT_EQ(value, "queueState");
  // Must come before slow.get(), which would otherwise wait forever for an operation stuck at the
  // gate.
  release.set_value();
  EXPECT_EQ(slow.get().second, "itemsAdd");
}

}  // namespace
}  // namespace qm::app
