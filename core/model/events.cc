/*
 * Gives each core event its wire name and its JSON payload. Both visitors name every alternative
 * and have no catch-all, so a new kind of event must be handled in each. Job results and queue
 * snapshots arrive as finished JSON and are passed on; the progress payloads are built here.
 */
#include "model/events.h"

#include <cmath>

namespace qm {

namespace {

// Inherits every lambda's call operator, so overload resolution picks the one for the event held.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string_view phase_name(Phase p) {
  switch (p) {
    case Phase::analyze: return "analyze";
    case Phase::search: return "search";
    case Phase::encode: return "encode";
    case Phase::verify: return "verify";
    case Phase::write: return "write";
  }
  return "analyze";
}

std::string_view event_name(const CoreEvent& event) {
  return std::visit(Overloaded{
                        [](const JobDoneEvent&) { return std::string_view("job-done"); },
                        [](const JobProgressEvent&) { return std::string_view("job-progress"); },
                        [](const QueueStateEvent&) { return std::string_view("queue-state"); },
                        [](const ScanProgressEvent&) { return std::string_view("scan-progress"); },
                    },
                    event);
}

nlohmann::json event_payload(const CoreEvent& event) {
  return std::visit(
      Overloaded{
          [](const JobDoneEvent& e) { return e.result; },
          [](const JobProgressEvent& e) {
            nlohmann::json j = nlohmann::json::object();
            j["id"] = e.id;
            j["phase"] = phase_name(e.phase);
            // JSON has no NaN or infinity, so such a fraction goes out as null and the member
            // stays present.
            j["fraction"] = std::isfinite(e.fraction) ? nlohmann::json(e.fraction) : nullptr;
            if (e.eta_ms) j["etaMs"] = *e.eta_ms;
            return j;
          },
          [](const QueueStateEvent& e) { return e.snapshot; },
          [](const ScanProgressEvent& e) {
            nlohmann::json j{{"found", e.found}};
            if (e.note) j["note"] = *e.note;
            if (e.message) j["message"] = *e.message;
            if (e.probed) j["probed"] = *e.probed;
            // Keyed on items alone: without items, plans and results are left out too, even if
            // they hold something.
            if (!e.items.empty()) {
              j["items"] = e.items;
              j["plans"] = e.plans;
              j["results"] = e.results;
            }
            return j;
          },
      },
      event);
}

}  // namespace qm
