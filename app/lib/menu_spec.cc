/*
 * Checks a JSON description of menus and turns it into typed specs, and translates accelerator
 * texts into a key, modifiers and a display label. Menus are parsed from the outside in, each item
 * by its kind, and the first fault ends the whole parse with an error, so a caller never gets part
 * of a menu bar. Accelerators are checked on the way by the same parser that is open to other
 * callers.
 */
#include "lib/menu_spec.h"

#include <algorithm>
#include <map>

namespace qm::app {

using nlohmann::json;

namespace {

// These bounds are inclusive: 32 menus pass and 33 are refused. The text bound counts bytes, not
// characters.
constexpr std::size_t kMaxMenus = 32;
constexpr std::size_t kMaxItems = 64;
constexpr std::size_t kMaxText = 256;

CoreError spec_error(const std::string& what) { return core_error(ErrorCode::invalid_args, "menus: " + what); }

// A member that must be a string of bounded length.
std::optional<std::string> text_member(const json& j, const char* key, bool required) {
  auto it = j.find(key);
  // An absent result means the member is faulty, so an optional member that is missing answers an
  // empty string instead. A required one may still be empty, and callers that mind must check.
  if (it == j.end()) return required ? std::nullopt : std::optional<std::string>("");
  if (!it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  if (s.size() > kMaxText) return std::nullopt;
  return s;
}

Expected<MenuItemSpec> parse_item(const json& j) {
  if (!j.is_object()) return spec_error("an item is not an object");
  auto kind = text_member(j, "kind", true);
  if (!kind) return spec_error("an item has no kind");
  MenuItemSpec item;
  // A separator needs nothing but its kind, so its other members are neither read nor checked.
  if (*kind == "separator") return item;
  auto text = text_member(j, "text", true);
  if (!text) return spec_error("an item has no text");
  item.text = *text;
  if (*kind == "action") {
    item.kind = MenuItemSpec::Kind::action;
    auto id = text_member(j, "id", true);
    if (!id || id->empty()) return spec_error("an action item has no id");
    item.id = *id;
    auto acc = j.find("accelerator");
    // A null accelerator counts as none, just like a missing one.
    if (acc != j.end() && !acc->is_null()) {
      // The parse serves only as a check here; the item keeps the original text, which has to be
      // parsed again for its key and label.
      if (!acc->is_string() || !parse_accelerator(acc->get_ref<const std::string&>()))
        return spec_error("unknown accelerator for " + item.id);
      item.accelerator = acc->get<std::string>();
    }
    auto enabled = j.find("enabled");
    if (enabled != j.end()) {
      if (!enabled->is_boolean()) return spec_error("enabled is not a boolean");
      item.enabled = enabled->get<bool>();
    }
    return item;
  }
  if (*kind == "system") {
    item.kind = MenuItemSpec::Kind::system;
    auto role = text_member(j, "role", true);
    // Roles are matched exactly, case included, against the fixed list.
    if (!role || std::find(std::begin(kMenuRoles), std::end(kMenuRoles), *role) == std::end(kMenuRoles))
      return spec_error("unknown system role");
    item.role = *role;
    return item;
  }
  if (*kind == "about") {
    item.kind = MenuItemSpec::Kind::about;
    // Each of these may be left out and is then empty, but one that is present with a wrong type
    // or too much text fails the item.
    auto name = text_member(j, "name", false), version = text_member(j, "version", false),
         credits = text_member(j, "credits", false);
    if (!name || !version || !credits) return spec_error("the About item's texts");
    item.name = *name;
    item.version = *version;
    item.credits = *credits;
    return item;
  }
  return spec_error("unknown item kind " + *kind);
}

}  // namespace

Expected<std::vector<MenuSpec>> parse_menus(const json& menus) {
  if (!menus.is_array() || menus.size() > kMaxMenus) return spec_error("expected an array of menus");
  std::vector<MenuSpec> out;
  for (const json& m : menus) {
    if (!m.is_object()) return spec_error("a menu is not an object");
    auto id = text_member(m, "id", true);
    auto text = text_member(m, "text", true);
    auto items = m.find("items");
    // An empty "items" array passes and gives a menu without items.
    if (!id || !text || items == m.end() || !items->is_array() || items->size() > kMaxItems)
      return spec_error("a menu needs an id, a text and its items");
    MenuSpec menu{*id, *text, {}};
    for (const json& j : *items) {
      auto item = parse_item(j);
      if (!item.ok()) return std::move(item).error();
      menu.items.push_back(std::move(item).value());
    }
    out.push_back(std::move(menu));
  }
  return out;
}

// Reads parts split at '+', where the last must be a key and those before it modifiers.
// "CmdOrCtrl+Shift+KeyS" sets control and shift, then gives key "s" and label "Ctrl+Shift+S".
// Names are case-sensitive, and an unknown one makes the result absent.
std::optional<Accelerator> parse_accelerator(std::string_view text) {
  struct Key {
    // `gdk` becomes the accelerator's key, `label` the part shown to the user; they differ for
    // entries such as "Return" and "Enter".
    std::string_view gdk, label;
  };
  static const std::map<std::string_view, Key> kKeys = {
      {"Comma", {"comma", ","}},         {"Period", {"period", "."}},
      {"Enter", {"Return", "Enter"}},    {"NumpadEnter", {"KP_Enter", "Enter"}},
      {"Backspace", {"BackSpace", "Backspace"}}, {"Delete", {"Delete", "Delete"}},
      {"Escape", {"Escape", "Esc"}},     {"Space", {"space", "Space"}},
      {"ArrowUp", {"Up", "Up"}},         {"ArrowDown", {"Down", "Down"}},
      {"ArrowLeft", {"Left", "Left"}},   {"ArrowRight", {"Right", "Right"}}};
  Accelerator acc;
  std::string key_label;
  while (!text.empty()) {
    const auto plus = text.find('+');
    // Without a further '+', `plus` is npos and the part is all that remains.
    const std::string_view part = text.substr(0, plus);
    const bool last = plus == std::string_view::npos;
    // A text ending in '+', such as "Shift+", leaves nothing here, so the loop ends before a key
    // was read.
    text = last ? std::string_view{} : text.substr(plus + 1);
    if (!last) {
      // Setting a flag twice changes nothing, so a repeated modifier is accepted.
      if (part == "CmdOrCtrl") acc.control = true;
      else if (part == "Shift") acc.shift = true;
      else if (part == "Alt") acc.alt = true;
      else return std::nullopt;
      continue;
    }
    if (part.size() == 4 && part.substr(0, 3) == "Key" && part[3] >= 'A' && part[3] <= 'Z') {
      // The key is stored in lower case while the label keeps the capital: "KeyA" gives "a" and
      // "A".
      acc.key = std::string(1, static_cast<char>(part[3] - 'A' + 'a'));
      key_label = std::string(1, part[3]);
    } else if (part.size() == 6 && part.substr(0, 5) == "Digit" && part[5] >= '0' && part[5] <= '9') {
      acc.key = key_label = std::string(1, part[5]);
    } else if (auto it = kKeys.find(part); it != kKeys.end()) {
      acc.key = std::string(it->second.gdk);
      key_label = std::string(it->second.label);
    } else {
      return std::nullopt;
    }
  }
  // Catches an empty text and one that ends after a modifier.
  if (acc.key.empty()) return std::nullopt;
  // The modifiers in the order the page's hints write them.
  const std::pair<bool, const char*> modifiers[] = {{acc.control, "Ctrl+"}, {acc.shift, "Shift+"}, {acc.alt, "Alt+"}};
  // The label does not depend on the order of the input: "Shift+CmdOrCtrl+KeyS" also reads
  // "Ctrl+Shift+S".
  for (const auto& [held, name] : modifiers)
    if (held) acc.label += name;
  acc.label += key_label;
  return acc;
}

}  // namespace qm::app
