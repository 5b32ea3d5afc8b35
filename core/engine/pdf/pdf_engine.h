// The PDF engine ("pdf"): refuses signed and encrypted files, rewrites the document with its
// passes, checks the rewrite's structure against the original and hands back a smaller file.
#pragma once

#include <memory>
#include <string>

#include "engine/pdf/pdf_pipeline.h"
#include "jobs/job_context.h"
#include "jobs/engine.h"
#include "model/quality_goal.h"

namespace qm::pdf {

class PdfEngine : public Engine {
 public:
  PdfEngine(double smart_score = mode_targets(QualityKind::embedded_image).smart,
            double smaller_score = mode_targets(QualityKind::embedded_image).smaller)
      : smart_(smart_score), smaller_(smaller_score) {}

  std::string name() const override { return "pdf"; }
  bool is_heavy(const Item& item, const Plan&) const override { return pdf_job_is_heavy(item); }
  std::uint64_t memory_estimate(const Item& item, const Plan& plan) const override;
  EngineOutcome compress(const JobContext& ctx) const override;

  double smart_score() const { return smart_; }
  double smaller_score() const { return smaller_; }

 private:
  double smart_;
  double smaller_;
};

EngineOutcome pdf_compress(const PdfEngine& engine, const JobContext& ctx);

std::shared_ptr<Engine> make_pdf_engine();

}  // namespace qm::pdf
