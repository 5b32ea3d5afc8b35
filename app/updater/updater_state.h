// The updater's managed state and its three commands, with the "update-progress" throttle.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "quillmark/error.h"
#include "updater/updater.h"

namespace qm::app {

struct UpdaterState {
  std::optional<UpdaterConfig> config;  // present: the updater is configured
  // The facility's surroundings; `config` is copied in when present.
  UpdaterSettings settings;
  // Sends "update-progress" to window "main"; failures are the sender's to ignore.
  std::function<void(const nlohmann::json& payload)> emit_progress;

  std::mutex pending_mu;
  std::optional<UpdateOffer> pending;  // the last successful check's update
  std::mutex installing_mu;
  bool installing = false;
};

// Builds the state from the "plugins" configuration and the facility's surroundings.
std::shared_ptr<UpdaterState> make_updater_state(const nlohmann::json& plugins,
                                                 UpdaterSettings settings);

// {"configured"}; never fails.
nlohmann::json update_status(const UpdaterState& state);
// {"available", "version"}; blocks on the network (run it on the blocking pool).
Expected<nlohmann::json> update_check(UpdaterState& state);
// {"version"}; blocks while it downloads and installs.
Expected<nlohmann::json> update_install(UpdaterState& state);

// One install's event throttle: about one event per whole percent, one per 256 KiB without a
// known total, and always the last piece of a known total.
class ProgressThrottle {
 public:
  // The payload to send for this piece, if any.
  std::optional<nlohmann::json> piece(uint64_t length, std::optional<uint64_t> total);

 private:
  uint64_t done_ = 0;
  std::optional<uint64_t> last_key_;
};

}  // namespace qm::app
