// The interface every compression engine ("video", "audio", "image", "pdf", "office")
// implements. Engines are shared objects made at set-up that keep no per-job state.
#pragma once

#include <memory>
#include <string>

namespace qm {

class Engine {
 public:
  virtual ~Engine() = default;
  // The engine's fixed name.
  virtual std::string name() const = 0;
};

using SharedEngine = std::shared_ptr<Engine>;

}  // namespace qm
