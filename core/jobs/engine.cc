/*
 * Supplies the engine interface's defaults and the weight tests engines share. Unless overridden,
 * an engine is light, available, estimates memory from the item alone and fails compress with
 * not_implemented.
 */
#include "jobs/engine.h"

#include "jobs/job_memory.h"

namespace qm {

EngineOutcome outcome_of(Stop stop) {
  switch (stop.kind) {
    case Stop::Kind::cancelled: return EngineCancelled{};
    case Stop::Kind::failed: return EngineFailed{std::move(stop.error)};
    case Stop::Kind::skipped: return EngineSkipped{std::move(stop.reason), std::move(stop.message)};
  }
  // Reached only by a kind outside the cases; a newly added kind would count as cancelled until it
  // gets its own case.
  return EngineCancelled{};
}

bool Engine::is_heavy(const Item&, const Plan&) const { return false; }

std::uint64_t Engine::memory_estimate(const Item& item, const Plan&) const {
  return job_memory_estimate(item);
}

EngineOutcome Engine::compress(const JobContext&) const {
  return EngineFailed{core_error(ErrorCode::not_implemented, "the " + name() + " engine cannot compress")};
}

std::optional<std::string> Engine::unavailable_reason(const Item&, const Plan&,
                                                      const EngineLocator&) const {
  return std::nullopt;
}

bool image_job_is_heavy(const Item& item) {
  if (!item.info.width || !item.info.height) return false;
  // Widened before multiplying: 65536 × 65536 would wrap to 0 in 32 bits and pass as light.
  const std::uint64_t pixels =
      std::uint64_t{*item.info.width} * std::uint64_t{*item.info.height};
  return pixels >= 50'000'000u;
}

std::uint64_t job_memory_estimate(const Item& item) { return job_memory_estimate(item, {}); }

bool pdf_job_is_heavy(const Item& item) { return item.size >= 209'715'200u; }

bool office_job_is_heavy(const Item& item) { return item.info.embedded_video.value_or(false); }

}  // namespace qm
