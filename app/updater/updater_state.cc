/*
 * Keeps the updater's state between commands and thins out download progress. update_check stores
 * its offer in `pending` and update_install works on a copy of it, so a successful check has to
 * come first. A check that finds nothing clears the earlier offer, while one that fails leaves it.
 * The mutexes are held just to read or write their fields, not across the download.
 */
#include "updater/updater_state.h"

#include <limits>

namespace qm::app {

using nlohmann::json;

namespace {

constexpr std::string_view kUpdaterNotConfigured = "the updater is not configured (docs/updater.md)";

}  // namespace

std::shared_ptr<UpdaterState> make_updater_state(const json& plugins, UpdaterSettings settings) {
  auto state = std::make_shared<UpdaterState>();
  state->config = accept_updater_config(plugins);
  state->settings = std::move(settings);
  if (state->config) state->settings.config = *state->config;
  return state;
}

json update_status(const UpdaterState& state) {
  return json{{"configured", state.config.has_value()}};
}

Expected<json> update_check(UpdaterState& state) {
  if (!state.config)
    return core_error(ErrorCode::not_implemented, std::string(kUpdaterNotConfigured));
  auto settings = std::make_shared<const UpdaterSettings>(state.settings);
  QM_ASSIGN_OR_RETURN(Updater updater, Updater::build(settings, std::chrono::seconds(20)));
  QM_ASSIGN_OR_RETURN(std::optional<UpdateOffer> found, updater.check());
  // The reply is built first because `found` is moved from below.
  json reply = found ? json{{"available", true}, {"version", found->version}}
                     : json{{"available", false}, {"version", nullptr}};
  {
    std::lock_guard lk(state.pending_mu);
    state.pending = std::move(found);
  }
  return reply;
}

Expected<json> update_install(UpdaterState& state) {
  if (!state.config)
    return core_error(ErrorCode::not_implemented, std::string(kUpdaterNotConfigured));
  std::optional<UpdateOffer> offer;
  {
    std::lock_guard lk(state.pending_mu);
    // Copied, not moved, so the offer remains for another try if the install fails, and a check
    // running meanwhile can replace `pending`.
    offer = state.pending;
  }
  if (!offer) return core_error(ErrorCode::not_found, "no update to install: check first");
  {
    std::lock_guard lk(state.installing_mu);
    if (state.installing)
      return core_error(ErrorCode::io, "an update is already being installed");
    state.installing = true;
  }
  // Replaces the 20 seconds that the check left in the offer.
  offer->timeout = std::chrono::seconds(600);
  ProgressThrottle throttle;
  Status done = download_and_install(*offer, [&](uint64_t length, std::optional<uint64_t> total) {
    if (auto payload = throttle.piece(length, total); payload && state.emit_progress)
      state.emit_progress(*payload);
  });
  {
    std::lock_guard lk(state.installing_mu);
    state.installing = false;
  }
  if (!done.ok()) return core_error(ErrorCode::io, std::move(done).error().message);
  return json{{"version", offer->version}};
}

std::optional<json> ProgressThrottle::piece(uint64_t length, std::optional<uint64_t> total) {
  done_ += length;
  uint64_t key;
  if (total && *total > 0) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // The product is capped instead of wrapping. Below the cap the key is a whole percentage: 50
    // of 200 bytes gives 5000 / 200 = 25.
    const uint64_t scaled = done_ > kMax / 100 ? kMax : done_ * 100;
    key = scaled / *total;
  } else {
    // Without a usable total the key changes every 262144 bytes: 300000 and 500000 both give 1,
    // 600000 gives 2.
    key = done_ / 262144;
  }
  const bool emit = !last_key_ || *last_key_ != key || (total && done_ == *total);
  if (!emit) return std::nullopt;
  last_key_ = key;
  return json{{"done", done_}, {"total", total ? json(*total) : json(nullptr)}};
}

}  // namespace qm::app
