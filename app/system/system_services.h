// What the System state needs from the desktop: the power inhibitor, the launcher progress,
// the window's focus, the install-folder test and the end-of-run notification. The desktop
// implementation lives beside this header; tests give fakes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qm::app {

class SystemServices {
 public:
  virtual ~SystemServices() = default;

  // Keeps the machine from idle sleep. Answers an id for release when anything took it.
  virtual std::optional<std::uint64_t> take_power_assertion() = 0;
  virtual void release_power_assertion(std::uint64_t id) = 0;

  // The launcher progress of window "main": shown at min(percent, 100) when `on`, else removed.
  // Does nothing while the window does not exist.
  virtual void set_window_progress(bool on, unsigned percent) = 0;

  // Window "main" exists and has the focus.
  virtual bool main_window_focused() = 0;

  // The process runs from its install folder.
  virtual bool running_from_app_bundle() = 0;

  // Shows (or replaces) the one end-of-run notification.
  virtual void post_notification(const std::string& title, const std::string& body) = 0;
};

}  // namespace qm::app
