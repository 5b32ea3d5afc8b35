// What the shell's own commands ask of the desktop: the exit, the file manager, the resource
// folder and the notification server. The
// desktop implementation lives in this folder; tests give fakes.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "quillmark/error.h"

namespace qm::app {

class ShellPlatform {
 public:
  virtual ~ShellPlatform() = default;

  // Any thread: ends the event loop with `code`; the exit sequence runs on the way out.
  virtual void request_exit(int code) = 0;

  // Shows one file or folder in the file manager without waiting for it; `done` gets the
  // outcome once, on the main thread ("io" when the path does not resolve).
  virtual void reveal(const std::string& path, std::function<void(Status)> done) = 0;

  // The application's resource folder, when it can be named.
  virtual std::optional<std::string> resource_folder() = 0;

  // Blocking: running from the install folder and a notification server answers.
  virtual bool notifications_available() = 0;
};

}  // namespace qm::app
