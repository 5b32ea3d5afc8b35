/*
 * Builds a job's Result and writes results, scores, notes and queue counters as JSON.
 * serialize_result calls the score and notes writers only when there is something to show, while
 * the queue writer always sends its counters. Numbers that are not finite never reach the JSON:
 * they become 0 or their member is dropped.
 */
#include "model/job_result.h"

#include <cmath>

#include "base/wire_number.h"

namespace qm {

namespace {

using json = nlohmann::json;

double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

}  // namespace

std::string_view job_state_name(JobState s) {
  switch (s) {
    case JobState::queued: return "queued";
    case JobState::running: return "running";
    case JobState::done: return "done";
    case JobState::skipped: return "skipped";
    case JobState::failed: return "failed";
    case JobState::cancelled: return "cancelled";
  }
  // Reached only by a value that none of the cases names.
  return "failed";
}

std::string_view score_metric_name(ScoreMetric m) {
  // A metric added to the enum would go out as "ssimulacra2" until it gets a branch here.
  return m == ScoreMetric::vmaf ? "vmaf" : "ssimulacra2";
}

Result job_result_new(std::string id, JobState state, std::uint64_t original_size,
                      std::optional<std::string> reason) {
  Result r;
  r.id = std::move(id);
  r.state = state;
  r.original_size = original_size;
  r.reason = std::move(reason);
  return r;
}

json serialize_score(const Score& score) {
  return json{{"metric", score_metric_name(score.metric)}, {"value", finite_or_zero(score.value)}};
}

json serialize_notes(const std::vector<Note>& notes) {
  json a = json::array();
  for (Note n : notes) a.push_back(note_name(n));
  return a;
}

json serialize_result(const Result& r) {
  // Assignment order does not matter, since nlohmann's default object is a sorted map.
  json j = json::object();
  j["id"] = r.id;
  j["state"] = job_state_name(r.state);
  j["kept"] = r.kept_original ? "original" : "output";
  if (r.output_path) j["outputPath"] = *r.output_path;
  j["originalSize"] = safe_count(r.original_size);
  if (r.output_size) j["outputSize"] = safe_count(*r.output_size);
  // Dropped when not finite, because serialize_score would turn it into 0, which reads as a real
  // score.
  if (r.score && std::isfinite(r.score->value)) j["score"] = serialize_score(*r.score);
  if (r.reason) j["reason"] = *r.reason;
  if (r.message) j["message"] = *r.message;
  if (r.backup_id) j["backupId"] = *r.backup_id;
  if (!r.notes.empty()) j["notes"] = serialize_notes(r.notes);
  j["durationMs"] = safe_count(r.duration_ms);
  return j;
}

json serialize_queue_state(const QueueState& s) {
  json j = json::object();
  j["running"] = s.running;
  j["queued"] = s.queued;
  j["total"] = s.total;
  j["done"] = s.done;
  j["failed"] = s.failed;
  j["skipped"] = s.skipped;
  j["cancelled"] = s.cancelled;
  j["bytesBefore"] = safe_count(s.bytes_before);
  j["bytesAfter"] = safe_count(s.bytes_after);
  j["fraction"] = finite_or_zero(s.fraction);
  if (s.eta_ms) j["etaMs"] = safe_count(*s.eta_ms);
  if (s.seq > 0) j["seq"] = safe_count(s.seq);
  return j;
}

// std::round ignores the current rounding mode: 2.5 gives 3 and -2.5 gives -3, where
// std::nearbyint would by default give 2 and -2.
double round_half_away(double x) { return std::round(x); }

}  // namespace qm
