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

std::string event_script(std::string_view name, const json& payload) {
  // JSON text is a valid script literal once U+2028 and U+2029 are escaped; dump with
  // ensure_ascii escapes them along with every other non-ASCII character.
  std::string n = json(std::string(name)).dump(-1, ' ', true, json::error_handler_t::replace);
  std::string p = payload.dump(-1, ' ', true, json::error_handler_t::replace);
  return "window.__QUILLMARK_SHELL__ && window.__QUILLMARK_SHELL__.onEvent && "
         "window.__QUILLMARK_SHELL__.onEvent(" + n + ", " + p + ");";
}

}  // namespace qm::app
