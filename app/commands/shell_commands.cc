/*
 * Implements the commands the shell answers itself, looked up by name in one constant table. Each
 * function owns its call and answers it through the reply, either before returning, from a pool
 * task, or from the platform's reveal callback. The helpers that check arguments, the core and the
 * platform reject the call themselves when they fail, so a command simply returns after a failed
 * check; answering again would break the one-shot reply.
 */
#include "commands/shell_commands.h"

#include <sys/stat.h>

#include <cstdlib>
#include <exception>

#include "lib/blocking_pool.h"
#include "lib/config.h"
#include "quillmark/text.h"
#include "quillmark/tools.h"

namespace qm::app {

using nlohmann::json;

namespace {

using Call = std::unique_ptr<CommandCall>;

// A required keyed argument, or the shell's plain-text rejection naming the key and command.
const json* required_arg(CommandCall& call, const char* key) {
  // Null means the call has already been rejected. With the payload {"path":"/a"} and the key msg,
  // dev_log is refused with: command dev_log missing required key msg.
  if (!call.payload) {
    call.reply->reject(ipc_error("command " + call.name + " expected a JSON value for the key `" +
                                 key + "`"));
    return nullptr;
  }
  const json& p = *call.payload;
  auto it = p.is_object() ? p.find(key) : p.end();
  if (!p.is_object() || it == p.end()) {
    call.reply->reject(ipc_error("command " + call.name + " missing required key " + key));
    return nullptr;
  }
  // Points into the call's payload, so it is valid only while the call is alive.
  return &*it;
}

void reject_arg(CommandCall& call, const char* key, const std::string& message) {
  call.reply->reject(ipc_error("invalid args `" + std::string(key) + "` for command `" +
                               call.name + "`: " + message));
}

// Shows the path and answers the call when the file manager has it.
void reveal_and_answer(AppState& state, CommandCall& call, const std::string& path) {
  // The reply is moved out of the call, because the call is destroyed when the command returns and
  // the platform may report its result later.
  std::shared_ptr<Reply> reply = std::move(call.reply);
  state.platform()->reveal(path, [reply](Status s) {
    if (s.ok())
      reply->resolve("null");
    else
      reply->reject(s.error());
  });
}

// A command needs a platform object that the desktop registers before any call.
bool has_platform(AppState& state, CommandCall& call) {
  if (state.platform()) return true;
  call.reply->reject(
      ipc_error("command " + call.name + " needs the desktop shell, which is not available"));
  return false;
}

// Does not wait for a core that is still being made, unlike the core commands: the call is
// rejected at once.
std::shared_ptr<CoreHandle> core_or_reject(AppState& state, CommandCall& call) {
  auto core = state.core();
  if (!core)
    call.reply->reject(ipc_error("command " + call.name +
                                 " needs the managed state `core`, which is not available yet"));
  return core;
}

void dev_log(AppState&, Call call) {
  const json* msg = required_arg(*call, "msg");
  if (!msg) return;
  if (!msg->is_string()) return reject_arg(*call, "msg", "invalid type, expected a string");
  call->reply->resolve("null");  // the back end keeps no log
}

void reveal_path(AppState& state, Call call) {
  const json* path = required_arg(*call, "path");
  if (!path) return;
  if (!path->is_string()) return reject_arg(*call, "path", "invalid type, expected a string");
  auto core = core_or_reject(state, *call);
  if (!core || !has_platform(state, *call)) return;
  const std::string text = path->get<std::string>();
  // Limits the command to paths the session knows, so the page cannot have an arbitrary path
  // shown. A handle without this test refuses every path.
  if (!core->is_item_path || !core->is_item_path(text))
    return call->reply->reject(
        {ErrorCode::not_allowed, text + " is not an item or output of this session"});
  reveal_and_answer(state, *call, text);
}

void reveal_backups(AppState& state, Call call) {
  auto core = core_or_reject(state, *call);
  if (!core || !has_platform(state, *call)) return;
  // Runs on the calling thread; a refusal from the core reaches the page with its own code and
  // message.
  auto folder = core->ensure_backups_folder();
  if (!folder.ok()) return call->reply->reject(folder.error());
  reveal_and_answer(state, *call, *folder);
}

void reveal_notices(AppState& state, Call call) {
  if (!has_platform(state, *call)) return;
  if (auto folder = state.platform()->resource_folder()) {
    std::string path = *folder + "/third_party/THIRD_PARTY_NOTICES.md";
    struct stat st;
    // Follows symbolic links and accepts only a regular file. A directory, a missing file or an
    // unknown resource folder all end in the not_found answer below.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      return reveal_and_answer(state, *call, path);
  }
  call->reply->reject({ErrorCode::not_found, "the third-party notices are not in this build"});
}

void system_prefs(AppState& state, Call call) {
  const json* prefs = required_arg(*call, "prefs");
  if (!prefs) return;
  auto read = read_system_prefs(*prefs);
  if (!read.ok()) return reject_arg(*call, "prefs", read.error());
  // Without a System the preferences are still validated, then dropped, and the call succeeds all
  // the same.
  if (auto system = state.system()) system->set_prefs(std::move(read).value());
  call->reply->resolve("null");
}

void engines_info(AppState& state, Call call) {
  std::shared_ptr<CommandCall> shared(std::move(call));
  // Copied before queueing, so the task does not need the state.
  const auto bound = state.tool_run_bound;
  bool queued = state.pool().submit([shared, bound](uint64_t) {
    std::string text;
    // dump() throws type_error on invalid UTF-8, which gets its own message. That handler must
    // come before the std::exception one, since type_error derives from it. Each handler returns,
    // so the reply is answered once.
    try {
      // Each program run bounded, so a hung tool cannot hold the report.
      text = qm::engines_info(bound).dump();
    } catch (const json::type_error&) {
      return shared->reply->reject(ipc_error("path contains invalid UTF-8 characters"));
    } catch (const std::exception& e) {
      return shared->reply->reject({ErrorCode::internal, e.what()});
    }
    shared->reply->resolve(std::move(text));
  });
  if (!queued)
    shared->reply->reject({ErrorCode::internal, "the blocking pool could not take the task"});
}

void notify_permission(AppState& state, Call call) {
  std::shared_ptr<CommandCall> shared(std::move(call));
  // Read on the calling thread and possibly null; the task checks it before use.
  ShellPlatform* platform = state.platform();
  // Whatever happens in the check, the answer is a boolean.
  bool queued = state.pool().submit([shared, platform](uint64_t) {
    bool granted = false;
    try {
      granted = platform && platform->notifications_available();
    } catch (...) {
      granted = false;
    }
    shared->reply->resolve(granted ? "true" : "false");
  });
  // A refused task is also answered false rather than rejected, so the page has no error case to
  // handle.
  if (!queued) shared->reply->resolve("false");
}

// The names here are the ones the page sends. Entries marked kAsync hand their work to the
// blocking pool, while the others do theirs on the calling thread.
constexpr ShellCommand kShellCommands[] = {
    {"app_info", CommandMode::kInline,
     [](AppState&, Call call) {
       // The object is assembled by hand, but both values go through json so that quotes and
       // backslashes in them are escaped.
       call->reply->resolve("{\"name\":" + json(std::string(kProductName)).dump() +
                            ",\"version\":" + json(std::string(kVersion)).dump() + "}");
     }},
    {"app_quit", CommandMode::kInline,
     [](AppState& state, Call call) {
       if (state.platform()) state.platform()->request_exit(0);
       call->reply->resolve("null");
     }},
    {"dev_flags", CommandMode::kInline,
     [](AppState&, Call call) {
       call->reply->resolve(R"({"diag":false,"autostart":false,"autoquit":false,"autocompare":false})");
     }},
    {"dev_log", CommandMode::kInline, dev_log},
    {"reveal_path", CommandMode::kInline, reveal_path},
    {"reveal_backups", CommandMode::kInline, reveal_backups},
    {"reveal_notices", CommandMode::kInline, reveal_notices},
    {"settings_path", CommandMode::kInline,
     [](AppState&, Call call) {
       // A path may hold bytes that are not UTF-8, and the plain dump() would throw on them, so
       // the text is converted first.
       call->reply->resolve(json(lossy_utf8(settings_file_path())).dump());
     }},
    {"system_prefs", CommandMode::kInline, system_prefs},
    {"take_pending_open", CommandMode::kInline,
     [](AppState& state, Call call) {
       call->reply->resolve(to_json_text(json(take_pending_open(state.open_queue()))));
     }},
    {"notify_permission", CommandMode::kAsync, notify_permission},
    {"engines_info", CommandMode::kAsync, engines_info},
};

}  // namespace

std::span<const ShellCommand> shell_commands() { return kShellCommands; }

// The match is exact and case-sensitive. The answer points into a constant table, so it stays
// valid for the life of the process.
const ShellCommand* find_shell_command(std::string_view name) {
  for (const ShellCommand& c : kShellCommands)
    if (c.name == name) return &c;
  return nullptr;
}

// An unset or empty variable gives the relative name settings.json. Both /data and /data/ give
// /data/settings.json, because the slash is added only when missing.
std::string settings_file_path() {
  const char* dir = std::getenv("QUILLMARK_DATA_DIR");
  if (!dir || !*dir) return "settings.json";
  std::string path = dir;
  if (path.back() != '/') path += '/';
  return path + "settings.json";
}

}  // namespace qm::app
