#include "lib/bridge_protocol.h"

#include "quillmark/text.h"

namespace qm::app {

using nlohmann::json;

Expected<BridgeRequest> parse_bridge_request(std::string_view text) {
  // The request object adds one level around the arguments.
  if (!json_text_depth_within(text, kMaxJsonDepth + 1))
    return nested_too_deep_error();
  auto strict = parse_json_record(text, kMaxJsonDepth + 1);
  if (!strict.ok() && json::parse(text, nullptr, /*allow_exceptions=*/false).is_object())
    return std::move(strict).error();  // an object, but not a clean one: a duplicate, a NUL
  json j = strict.ok() ? std::move(*strict) : json();
  if (!j.is_object()) return CoreError{ErrorCode::ipc, "a bridge request must be a JSON object"};
  auto cmd = j.find("cmd");
  if (cmd == j.end() || !cmd->is_string())
    return CoreError{ErrorCode::ipc, "a bridge request needs the text \"cmd\""};
  BridgeRequest r{cmd->get<std::string>(), json::object()};
  if (auto a = j.find("args"); a != j.end()) r.args = std::move(*a);
  return r;
}

std::string ok_reply(std::string_view json_text) {
  std::string out = "{\"ok\":";
  out += json_text;
  out += "}";
  return out;
}

std::string err_reply(const CoreError& error) {
  return json{{"err", error}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string event_entry(std::string_view name, const json& payload) {
  // The events go as a JSON text in a string literal for JSON.parse: as an object literal the
  // script engine would compile a big payload (a batch of rows) into code before running it.
  // dump with ensure_ascii leaves no character a string literal cannot hold but the quote and
  // the backslash.
  std::string n = json(std::string(name)).dump(-1, ' ', true, json::error_handler_t::replace);
  std::string p = payload.dump(-1, ' ', true, json::error_handler_t::replace);
  std::string entry;
  entry.reserve(n.size() + p.size() + p.size() / 8 + 8);
  const auto escaped = [&entry](const std::string& text) {
    for (char c : text) {
      if (c == '\\' || c == '\'') entry += '\\';
      entry += c;
    }
  };
  entry += '[';
  escaped(n);
  entry += ',';
  escaped(p);
  entry += ']';
  return entry;
}

namespace {
constexpr std::string_view kEventsHead =
    "window.__QUILLMARK_SHELL__ && window.__QUILLMARK_SHELL__.deliver && "
    "window.__QUILLMARK_SHELL__.deliver(JSON.parse('[";
constexpr std::string_view kEventsTail = "]'));";
}  // namespace

std::string events_script(std::string_view entries) {
  std::string script;
  script.reserve(kEventsHead.size() + entries.size() + kEventsTail.size());
  script += kEventsHead;
  script += entries;
  script += kEventsTail;
  return script;
}

std::string event_script(std::string_view name, const json& payload) {
  return events_script(event_entry(name, payload));
}

}  // namespace qm::app
