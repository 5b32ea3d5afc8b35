/*
 * Keeps each window's geometry and flags as one entry per label in a shared JSON file. Loading is
 * all or nothing, so a caller gets no half-filled state. Saving reads the whole file, replaces one
 * entry and writes everything back.
 */
#include "lib/window_state.h"

#include <nlohmann/json.hpp>

#include "lib/json_file.h"

namespace qm::app {

using nlohmann::json;

std::optional<WindowState> load_window_state(const std::string& file, const std::string& label) {
  json all = read_json_file(file);
  if (!all.is_object()) return std::nullopt;
  auto it = all.find(label);
  if (it == all.end() || !it->is_object()) return std::nullopt;
  const json& j = *it;
  WindowState s;
  // at() throws on a missing key and get() on a type it cannot convert, so one catch covers all
  // the fields and the partly filled state is dropped.
  try {
    s.width = j.at("width").get<int>();
    s.height = j.at("height").get<int>();
    s.x = j.at("x").get<int>();
    s.y = j.at("y").get<int>();
    s.prev_x = j.at("prev_x").get<int>();
    s.prev_y = j.at("prev_y").get<int>();
    s.maximized = j.at("maximized").get<bool>();
    s.visible = j.at("visible").get<bool>();
    s.decorated = j.at("decorated").get<bool>();
    s.fullscreen = j.at("fullscreen").get<bool>();
  } catch (const json::exception&) {
    return std::nullopt;
  }
  // The size must be positive; positions are not checked and may be negative.
  if (s.width <= 0 || s.height <= 0) return std::nullopt;
  return s;
}

bool save_window_state(const std::string& file, const std::string& label, const WindowState& s) {
  json all = read_json_file(file);
  // A file that holds no object is replaced by a new one with this label alone.
  if (!all.is_object()) all = json::object();
  all[label] = {{"width", s.width},         {"height", s.height},       {"x", s.x},
                {"y", s.y},                 {"prev_x", s.prev_x},       {"prev_y", s.prev_y},
                {"maximized", s.maximized}, {"visible", s.visible},     {"decorated", s.decorated},
                {"fullscreen", s.fullscreen}};
  return write_json_file(file, all).ok();
}

}  // namespace qm::app
