#include "engine/office/office_engine.h"

#include <cmath>

#include "fs/guarded_calls.h"
#include "jobs/job_memory.h"
#include "platform/unique_fd.h"

namespace qm::office {

// One job's peak, measured by bench/job_memory_bench.py (alone in the harness, release build,
// resident memory over the idle figure; MiB): a document holding one 2880×1800 PNG 519, one
// 4032×3024 PNG screenshot (5 KB) 981, one 4032×3024 JPEG (3.5 MB) 400; a workbook with one
// 1280×800 PNG 159, with two 2880×1800 PNGs 515; slides with one 1600×1200 JPEG (0.6 MB) 225, with
// three 4032×3024 JPEGs (10.4 MB) at least 410 (stopped after 15 minutes); a book with one
// 1600×1200 JPEG 226, with a 4032×3024 JPEG and a 1280×800 PNG 479. The parts are re-compressed one
// at a time, so the largest picture sets the peak: about 80 MiB per megapixel of a PNG over a base
// near 128 MiB (JPEGs take less). The probe reads that picture's size from its header; when it
// could not, the estimate covers the 12-megapixel PNG measured. The file's bytes stand for the
// package held in memory.
std::uint64_t OfficeEngine::memory_estimate(const Item& item, const Plan&) const {
  constexpr std::uint64_t kPerInputByte = 16;
  if (const auto pixels = item.info.largest_picture_pixels)
    return job_memory_estimate(item, {.base = std::uint64_t{128} << 20, .per_pixel = 0,
                                      .per_input_byte = kPerInputByte}) + 84 * *pixels;
  return job_memory_estimate(
      item, {.base = std::uint64_t{984} << 20, .per_pixel = 0, .per_input_byte = kPerInputByte});
}

EngineOutcome OfficeEngine::compress(const JobContext& ctx) const {
  ctx.progress.report(Phase::analyze, 0.0);
  auto input = read_allowed(ctx.roots, ctx.item.path, &ctx.cancel);
  if (!input.ok()) {
    if (input.error().code == ErrorCode::cancelled) return EngineCancelled{};
    return EngineFailed{std::move(input).error()};
  }

  const NestedJobContext nested{ctx.roots, ctx.tools,    ctx.cancel,  ctx.scratch,
                                video_.get(), audio_.get(), ctx.progress};
  RepackOutcome outcome = repack_office(*input, ctx.item.format, ctx.recipe.quality, ctx.cancel,
                                        ctx.progress, nested, settings_);
  if (!outcome.ok()) return outcome_of(std::move(outcome).error());
  auto& done = *outcome;

  if (ctx.cancel.is_cancelled()) return EngineCancelled{};
  ctx.progress.report(Phase::write, 0.97);
  const std::string tmp = ctx.tmp.string();
  auto out = guarded_create_file(ctx.roots, tmp);
  if (!out.ok()) {
    if (out.error().code == ErrorCode::cancelled) return EngineCancelled{};
    return EngineFailed{std::move(out).error()};
  }
  if (int rc = write_all(out->get(), done.bytes); rc != 0) {
    (void)out->close();
    return EngineFailed{io_core_error(tmp, rc)};
  }
  if (int rc = out->close(); rc != 0) return EngineFailed{io_core_error(tmp, rc)};

  EngineDone result;
  result.output = ctx.tmp;
  result.ext = ctx.plan.target_ext;
  if (done.lowest_score) {
    // One decimal, halves away from zero.
    result.score = Score{ScoreMetric::ssimulacra2, std::round(*done.lowest_score * 10.0) / 10.0};
  }
  result.changed = false;
  result.format = ctx.item.format;
  return result;
}

}  // namespace qm::office
