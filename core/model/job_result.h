// How files fared: the Result of one item's job, the run's QueueState counters, and their JSON
// forms (members sorted by name on the wire; optional members left out, never null).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/plan.h"

namespace qm {

// Stored as its number, written as its word.
enum class JobState : std::uint8_t { queued, running, done, skipped, failed, cancelled };
std::string_view job_state_name(JobState s);

enum class ScoreMetric : std::uint8_t { ssimulacra2, vmaf };
std::string_view score_metric_name(ScoreMetric m);

// The perceptual score an output reached.
struct Score {
  ScoreMetric metric = ScoreMetric::ssimulacra2;
  double value = 0.0;

  bool operator==(const Score&) const = default;
};

struct Result {
  std::string id;
  JobState state = JobState::done;
  bool kept_original = true;  // "original"; false: "output" (an output was placed)
  std::optional<std::string> output_path;
  std::uint64_t original_size = 0;
  std::optional<std::uint64_t> output_size;
  std::optional<Score> score;
  std::optional<std::string> reason;  // error code for failed; camelCase word otherwise
  std::optional<std::string> message;
  std::optional<std::string> backup_id;
  std::vector<Note> notes;
  std::uint64_t duration_ms = 0;

  bool operator==(const Result&) const = default;
};

// Kept "original"; no output, score, message, backup id or notes; durationMs 0.
Result job_result_new(std::string id, JobState state, std::uint64_t original_size,
                      std::optional<std::string> reason);

struct QueueState {
  std::uint64_t running = 0;
  std::uint64_t queued = 0;
  std::uint32_t total = 0;
  std::uint32_t done = 0;
  std::uint32_t failed = 0;
  std::uint32_t skipped = 0;
  std::uint32_t cancelled = 0;
  std::uint64_t bytes_before = 0;
  std::uint64_t bytes_after = 0;
  double fraction = 0.0;  // 0..1, four decimals
  std::optional<std::uint64_t> eta_ms;
  // Stamped by the queue on each snapshot, from 1 up: a higher one shows a later state. 0 (not
  // stamped) is left off the wire.
  std::uint64_t seq = 0;

  bool operator==(const QueueState&) const = default;
};

nlohmann::json serialize_score(const Score& score);
nlohmann::json serialize_notes(const std::vector<Note>& notes);
nlohmann::json serialize_result(const Result& result);
nlohmann::json serialize_queue_state(const QueueState& state);

// Rounds to the nearest integer with halves away from zero (the rounding of every fraction,
// etaMs and durationMs computation here).
double round_half_away(double x);

}  // namespace qm
