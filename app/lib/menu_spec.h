// The page's menu bar description, checked before any widget is made: menus of action items
// (id, text, accelerator, enabled), separators, the About item and system items by role.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillmark/error.h"

namespace qm::app {

struct MenuItemSpec {
  enum class Kind { separator, action, system, about };
  Kind kind = Kind::separator;
  std::string id;           // action items
  std::string text;
  std::string accelerator;  // action items; empty for none
  bool enabled = true;
  std::string role;         // system items
  std::string name, version, credits;  // the About item
};

struct MenuSpec {
  std::string id;
  std::string text;
  std::vector<MenuItemSpec> items;
};

// The system items the shell carries out.
constexpr std::string_view kMenuRoles[] = {"closeWindow", "undo", "redo", "cut", "copy", "paste",
                                           "fullscreen", "minimize", "zoom"};

// Checks the page's `menus` array; "invalid_args" naming the first fault.
Expected<std::vector<MenuSpec>> parse_menus(const nlohmann::json& menus);

struct Accelerator {
  std::string key;  // a GDK key name ("o", "comma", "Return")
  bool control = false;
  bool shift = false;
  bool alt = false;
  std::string label;  // as a Linux user reads it: "Ctrl+Shift+K", "Ctrl+Enter", "Ctrl+,"
};

// "CmdOrCtrl+Shift+KeyO" → Control+Shift+o, labelled "Ctrl+Shift+O"; Control stands for
// CmdOrCtrl. Null when unknown.
std::optional<Accelerator> parse_accelerator(std::string_view text);

}  // namespace qm::app
