// Acceptance of the updater's configuration ("plugins" . "updater").
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qm::app {

struct UpdaterConfig {
  std::string endpoint;  // trimmed
  std::string pubkey;    // trimmed
  // The signature's trusted comment must name the offered version and platform.
  bool require_signed_version = true;
};

// The configuration when exactly one https endpoint of the form
// "https://<host>/updates/quillmark/latest.json" and a non-empty key are given; else nothing.
std::optional<UpdaterConfig> accept_updater_config(const nlohmann::json& plugins);

// The configuration this build ships with: no key, no endpoint, signed versions required.
nlohmann::json built_in_plugins();

}  // namespace qm::app
