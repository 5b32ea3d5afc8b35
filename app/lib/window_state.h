// The window-state file: a JSON object keyed by window label.
#pragma once

#include <optional>
#include <string>

namespace qm::app {

struct WindowState {
  int width = 0, height = 0;  // inner size, logical pixels
  int x = 0, y = 0;
  int prev_x = 0, prev_y = 0;  // position before maximising
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
};

// The saved state of `label`; absent when the file, the label or a field is missing or wrong.
std::optional<WindowState> load_window_state(const std::string& file, const std::string& label);

// Merges the state of `label` into the file, keeping the other labels.
bool save_window_state(const std::string& file, const std::string& label, const WindowState& s);

}  // namespace qm::app
