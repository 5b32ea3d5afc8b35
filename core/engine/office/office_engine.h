// The "office" engine: Office Open XML (docx, pptx, xlsx), OpenDocument (odt, ods, odp) and EPUB
// packages re-packed with their pictures and media re-compressed (repack.h), written to the
// job's temporary output.
#pragma once

#include <memory>

#include "engine/office/repack.h"
#include "jobs/engine.h"

namespace qm::office {

class OfficeEngine : public Engine {
 public:
  // `video` and `audio`: the application's own media engine objects (each keeps its ffmpeg
  // capability cache); either may be null, and its media then stay as they are.
  OfficeEngine(SharedEngine video, SharedEngine audio, RepackSettings settings = {})
      : video_(std::move(video)), audio_(std::move(audio)), settings_(settings) {}

  std::string name() const override { return "office"; }
  bool is_heavy(const Item& item, const Plan&) const override { return office_job_is_heavy(item); }
  std::uint64_t memory_estimate(const Item& item, const Plan& plan) const override;
  EngineOutcome compress(const JobContext& ctx) const override;

 private:
  SharedEngine video_;
  SharedEngine audio_;
  RepackSettings settings_;  // the score targets 85.0 (smart) and 75.0 (smaller)
};

}  // namespace qm::office
