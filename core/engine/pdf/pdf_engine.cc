#include "engine/pdf/pdf_engine.h"

#include <algorithm>

#include "engine/image/image_engine.h"
#include "engine/image/score_rules.h"
#include "fs/allowed_roots.h"
#include "fs/guarded_calls.h"
#include "jobs/job_memory.h"
#include "platform/unique_fd.h"

namespace qm::pdf {

EngineOutcome PdfEngine::compress(const JobContext& ctx) const { return pdf_compress(*this, ctx); }

// One job's peak, measured by bench/job_memory_bench.py (alone in the harness, release build,
// resident memory over the idle figure; MiB): one page with a 2000×1500 JPEG (0.9 MB) 358, four
// pages with a 4032×3024 JPEG each (13.9 MB) 431. The pictures are decoded and scored one at a
// time, so the document's bytes add little to the first picture's share.
std::uint64_t PdfEngine::memory_estimate(const Item& item, const Plan&) const {
  return job_memory_estimate(
      item, {.base = std::uint64_t{360} << 20, .per_pixel = 0, .per_input_byte = 6});
}

EngineOutcome pdf_compress(const PdfEngine& engine, const JobContext& ctx) {
  ctx.progress.report(Phase::analyze, 0.0);
  auto input = read_allowed(ctx.roots, ctx.item.path, &ctx.cancel);
  if (!input.ok() && input.error().code == ErrorCode::cancelled) return EngineCancelled{};
  if (!input.ok()) return outcome_of(Stop::fail(std::move(input).error()));
  if (ctx.cancel.is_cancelled()) return EngineCancelled{};
  ctx.progress.report(Phase::analyze, 0.01);

  PdfQualitySettings settings;
  settings.quality = ctx.recipe.quality;
  settings.max_dpi = ctx.recipe.document.max_dpi;
  settings.smart_score = engine.smart_score();
  settings.smaller_score = engine.smaller_score();
  JobProgress& reporter = ctx.progress;
  const ProgressForwarder forward = [&reporter](Phase phase, double fraction) {
    reporter.report(phase, std::clamp(fraction, 0.0, 1.0));
  };
  auto rewritten = pdf_rewrite(*input, settings, ctx.cancel, forward);
  if (!rewritten.ok()) return outcome_of(std::move(rewritten).error());
  input = std::string();
  if (ctx.cancel.is_cancelled()) return EngineCancelled{};
  ctx.progress.report(Phase::write, 0.97);

  const std::string tmp = ctx.tmp.string();
  auto out = guarded_create_file(ctx.roots, tmp);
  if (!out.ok()) return outcome_of(Stop::fail(std::move(out).error()));
  if (int rc = write_all(out->get(), rewritten->bytes); rc != 0) return EngineFailed{io_core_error(tmp, rc)};
  if (int rc = out->close(); rc != 0) return EngineFailed{io_core_error(tmp, rc)};

  EngineDone done;
  done.output = ctx.tmp;
  done.ext = ctx.plan.target_ext;
  if (rewritten->score) done.score = Score{ScoreMetric::ssimulacra2, round_score(*rewritten->score)};
  if (rewritten->pages_sampled) done.notes.push_back(Note::pagesSampled);
  done.changed = settings.max_dpi.has_value() && rewritten->downscaled;
  done.format = ctx.item.format;
  return done;
}

std::shared_ptr<Engine> make_pdf_engine() { return std::make_shared<PdfEngine>(85.0, 75.0); }

}  // namespace qm::pdf
