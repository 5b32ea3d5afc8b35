// What the core tells the outside world while it works: job results, job progress, queue
// counters and scan progress, handed to the shell's EventSink.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm {

// Stage of a job's progress report; the wire uses the words.
enum class Phase : std::uint8_t { analyze, search, encode, verify, write };
std::string_view phase_name(Phase p);

// "job-done": the finished item's Result, already in its JSON form.
struct JobDoneEvent {
  nlohmann::json result;
};

// "job-progress": {id, phase, fraction, etaMs}; etaMs left out when absent.
struct JobProgressEvent {
  std::string id;
  Phase phase = Phase::analyze;
  double fraction = 0.0;
  std::optional<std::uint64_t> eta_ms;
};

// "queue-state": a QueueState snapshot, already in its JSON form.
struct QueueStateEvent {
  nlohmann::json snapshot;
};

// "scan-progress": {found}, the files an itemsAdd scan has found so far. The last event of a scan
// that ended before its walk did adds {"note", "message"}: "scanLimit" when it found the most
// files one call adds, "scanStopped" when it was stopped. While the found files are probed, one
// every 250 ms adds {"probed"}.
struct ScanProgressEvent {
  std::uint32_t found = 0;
  std::optional<std::string> note = {};
  std::optional<std::string> message = {};
  std::optional<std::uint32_t> probed = {};  // while probing: how many of `found` are probed
  // Rows a long itemsAdd has put in the list since its last event, in list order: the items,
  // their plans and the results they came back with (files compressed in an earlier launch).
  std::vector<nlohmann::json> items = {};
  std::vector<nlohmann::json> plans = {};
  std::vector<nlohmann::json> results = {};
};

using CoreEvent = std::variant<JobDoneEvent, JobProgressEvent, QueueStateEvent, ScanProgressEvent>;

// "job-done", "job-progress", "queue-state" or "scan-progress".
std::string_view event_name(const CoreEvent& event);
// The payload the shell publishes under that name (a non-finite fraction is written as null).
nlohmann::json event_payload(const CoreEvent& event);

// Implemented by the shell (and the test harness). emit may be called from any thread, never
// with a core lock held; it reports nothing back. Events must be published in call order.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(CoreEvent event) = 0;
};

using SharedEventSink = std::shared_ptr<EventSink>;

}  // namespace qm
