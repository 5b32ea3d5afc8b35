// The interface every compression engine ("video", "audio", "image", "pdf", "office")
// implements. Engines are shared objects made at set-up that keep no per-job state.
//
// Call order and threads: `unavailable_reason` is asked by start under the core state lock,
// `is_heavy` and `memory_estimate` under the queue lock (all must be quick and touch no file);
// `compress` runs on the job's own thread with no core lock held and may take minutes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "model/item.h"
#include "model/job_result.h"
#include "model/plan.h"
#include "model/stop.h"
#include "quillmark/engines.h"
#include "tools/engine_locator.h"

namespace qm {

struct JobContext;

// The engine wrote its output. Engines write to the context's `tmp` and return that path.
struct EngineDone {
  std::filesystem::path output;
  std::string ext;  // without the dot: the plan's target extension
  std::vector<Note> notes;
  std::optional<Score> score;
  // A change the recipe asked for (downscale, metadata or location removed) that makes the
  // output worth keeping even when it did not shrink.
  bool changed = false;
  FileFormat format = FileFormat::unknown;
};

// The engine saw the job's cancel token set and stopped.
struct EngineCancelled {};

struct EngineFailed {
  CoreError error;
};

// The engine decided not to produce an output ("alreadyMinimal", "pdfSigned", ...).
struct EngineSkipped {
  std::string reason;  // camelCase word
  std::optional<std::string> message;
};

using EngineOutcome = std::variant<EngineDone, EngineCancelled, EngineFailed, EngineSkipped>;

// A stop as the engine's outcome.
EngineOutcome outcome_of(Stop stop);

class Engine {
 public:
  virtual ~Engine() = default;
  // The engine's fixed name.
  virtual std::string name() const = 0;
  // True when the job must run in the heavy lane (one at a time). Default: light.
  virtual bool is_heavy(const Item& item, const Plan& plan) const;
  // The memory the job is expected to hold at its peak, in bytes, for the queue's memory budget.
  // Default: job_memory_estimate.
  virtual std::uint64_t memory_estimate(const Item& item, const Plan& plan) const;
  // Compresses ctx.item into ctx.tmp. Problems come back as the outcome; an exception that
  // escapes is caught by the job worker and reported as "engine_panic".
  virtual EngineOutcome compress(const JobContext& ctx) const;
  // A message when this build cannot serve the item (the item is then not queued). Default: none.
  virtual std::optional<std::string> unavailable_reason(const Item& item, const Plan& plan,
                                                        const EngineLocator& locator) const;
};

// A job's expected peak memory: a base for the engine's own state plus, for a picture or a clip
// of known size, a share per pixel (the decoded picture, its trial encodes and their scores).
std::uint64_t job_memory_estimate(const Item& item);

// The heavy tests of the image, pdf and office engines, shared with their implementations.
// image: width and height known and width × height ≥ 50,000,000 (unsigned 64-bit product).
bool image_job_is_heavy(const Item& item);
// pdf: size ≥ 209,715,200 bytes (200 MiB).
bool pdf_job_is_heavy(const Item& item);
// office: the media information records embedded video.
bool office_job_is_heavy(const Item& item);

}  // namespace qm
