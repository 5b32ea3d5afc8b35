// The text protocol between the page's injected bridge and the shell.
//   request  {"cmd": "<name>", "args": {...}}
//   reply    {"ok": <value>} or {"err": {"code", "message"}}
//   events   window.__QUILLMARK_SHELL__.deliver([["<name>", <payload>], ...]), evaluated in the
//            page; the injected bridge hands each to onEvent in order
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillmark/error.h"

namespace qm::app {

struct BridgeRequest {
  std::string cmd;
  nlohmann::json args;  // the argument object; {} when the request has none
};

// A request that is not a JSON object fails with "ipc"; an object with a member given twice (at
// any depth, the arguments included) or bytes after it fails with the reader's "invalid_args".
Expected<BridgeRequest> parse_bridge_request(std::string_view text);

std::string ok_reply(std::string_view json_text);
std::string err_reply(const CoreError& error);

// One event as it goes inside a delivery: ["<name>",<payload>], escaped for a quoted literal.
std::string event_entry(std::string_view name, const nlohmann::json& payload);

// The script that hands the events of `entries` (joined by commas) to the page, in order.
std::string events_script(std::string_view entries);

// The script that hands one event to the page's listener, if it has one.
std::string event_script(std::string_view name, const nlohmann::json& payload);

// The user script injected at document start in the top frame, before any page script.
std::string_view bridge_user_script();

}  // namespace qm::app
