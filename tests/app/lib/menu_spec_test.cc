/*
 * Checks the reading of menu descriptions sent as JSON and of the accelerator strings inside them.
 * parse_menus gives either the whole list of menus or an invalid_args error, and keeps an
 * accelerator as its original text. parse_accelerator splits such a text into a key name, modifier
 * flags and a label to show, or gives nothing when the text is malformed.
 */
#include "lib/menu_spec.h"

#include <gtest/gtest.h>

namespace qm::app {
namespace {

using nlohmann::json;

TEST(MenuSpec, ReadsMenusOfEveryKind) {
  const json menus = json::parse(R"([
    {"id": "app", "text": "Quillmark", "items": [
      {"kind": "about", "text": "About Quillmark", "name": "Quillmark", "version": "0.6.0", "credits": "A tagline"},
      {"kind": "separator"},
      {"kind": "action", "id": "settings.toggle", "text": "Settings…", "accelerator": "CmdOrCtrl+Comma", "enabled": false},
      {"kind": "action", "id": "compare.toggle", "text": "Compare", "accelerator": null, "enabled": true}]},
    {"id": "edit", "text": "Edit", "items": [{"kind": "system", "role": "paste", "text": "Paste"}]}])");
  auto parsed = parse_menus(menus);
  // Stops the test here on failure, because the lines below dereference the result and index into
  // it.
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  ASSERT_EQ(parsed->size(), 2u);
  const auto& items = (*parsed)[0].items;
  EXPECT_EQ(items[0].kind, MenuItemSpec::Kind::about);
  EXPECT_EQ(items[0].credits, "A tagline");
  EXPECT_EQ(items[1].kind, MenuItemSpec::Kind::separator);
  EXPECT_EQ(items[2].accelerator, "CmdOrCtrl+Comma");
  EXPECT_FALSE(items[2].enabled);
  // A JSON null accelerator is accepted and becomes an empty string, meaning no shortcut.
  EXPECT_TRUE(items[3].accelerator.empty());
  EXPECT_EQ((*parsed)[1].items[0].role, "paste");
}

TEST(MenuSpec, RefusesMalformedMenus) {
  // Each text breaks one rule: the root is not an array, a menu has no items, an action has no id,
  // the modifier is unknown, the system role is not accepted, "enabled" is not a boolean, the kind
  // is unknown. One bad item is enough to refuse the whole list.
  const char* cases[] = {
      R"({"id": "x"})",
      R"([{"id": "x", "text": "X"}])",
      R"([{"id": "x", "text": "X", "items": [{"kind": "action", "text": "A"}]}])",
      R"([{"id": "x", "text": "X", "items": [{"kind": "action", "id": "a", "text": "A", "accelerator": "Hyper+KeyA"}]}])",
      R"([{"id": "x", "text": "X", "items": [{"kind": "system", "role": "hideOthers", "text": "H"}]}])",
      R"([{"id": "x", "text": "X", "items": [{"kind": "action", "id": "a", "text": "A", "enabled": "yes"}]}])",
      R"([{"id": "x", "text": "X", "items": [{"kind": "unknown", "text": "?"}]}])",
  };
  for (const char* text : cases) {
    auto parsed = parse_menus(json::parse(text));
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error().code, ErrorCode::invalid_args) << text;
  }
}

TEST(MenuSpec, ReadsAccelerators) {
  struct Case {
    const char* text;
    const char* key;
    bool control, shift, alt;
    const char* label;  // as the page's hints write it, not GTK's "Shift+Ctrl+K"
  };
  // The key follows GDK's key names while the label shows what a user reads, so the two can
  // differ: "CmdOrCtrl+Period" gives key "period" and label "Ctrl+.", and "CmdOrCtrl+Enter" gives
  // "Return" and "Ctrl+Enter". A letter is lower case in the key even with Shift. "Digit0" shows
  // that a modifier is not required.
  const Case cases[] = {
      {"CmdOrCtrl+KeyO", "o", true, false, false, "Ctrl+O"},
      {"CmdOrCtrl+Shift+KeyK", "k", true, true, false, "Ctrl+Shift+K"},
      {"CmdOrCtrl+Alt+KeyO", "o", true, false, true, "Ctrl+Alt+O"},
      {"CmdOrCtrl+Enter", "Return", true, false, false, "Ctrl+Enter"},
      {"CmdOrCtrl+Backspace", "BackSpace", true, false, false, "Ctrl+Backspace"},
      {"CmdOrCtrl+Period", "period", true, false, false, "Ctrl+."},
      {"CmdOrCtrl+Comma", "comma", true, false, false, "Ctrl+,"},
      {"Digit0", "0", false, false, false, "0"},
  };
  for (const Case& c : cases) {
    auto acc = parse_accelerator(c.text);
    ASSERT_TRUE(acc) << c.text;
    EXPECT_EQ(acc->key, c.key) << c.text;
    EXPECT_EQ(acc->label, c.label) << c.text;
    EXPECT_EQ(std::tie(acc->control, acc->shift, acc->alt), std::tie(c.control, c.shift, c.alt)) << c.text;
  }
  // Refused: an empty text, a modifier with no key after it, "Ctrl" in place of "CmdOrCtrl", two
  // letters after "Key", and a lower-case letter after "Key".
  for (const char* bad : {"", "CmdOrCtrl+", "Ctrl+KeyO", "KeyOO", "CmdOrCtrl+Keyo"}) EXPECT_FALSE(parse_accelerator(bad)) << bad;
}

}  // namespace
}  // namespace qm::app
