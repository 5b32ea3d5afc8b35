// The image engine: reads the input, derives the goal, sends the bytes down their road (a
// same-format driver, the animated road or the still conversion), decides whether a change the
// recipe asked for was made, and writes the chosen bytes to the job's temporary output.
#pragma once

#include <memory>

#include "engine/image/image_codecs.h"
#include "jobs/engine.h"

namespace qm {

class ImageEngine : public Engine {
 public:
  // `codecs` must outlive the engine; the built-in table by default.
  explicit ImageEngine(const ImageCodecs& codecs = built_in_image_codecs());

  std::string name() const override { return "image"; }
  bool is_heavy(const Item& item, const Plan&) const override { return image_job_is_heavy(item); }
  std::uint64_t memory_estimate(const Item& item, const Plan& plan) const override;
  EngineOutcome compress(const JobContext& ctx) const override;
  std::optional<std::string> unavailable_reason(const Item& item, const Plan& plan,
                                                const EngineLocator&) const override;


 private:
  const ImageCodecs& codecs_;
};

std::shared_ptr<Engine> make_image_engine();

// Refuses, before anything is decoded, a picture whose stated size (the primary frame's header)
// exceeds kMaxWorkPixels: "engine_failed", "image too large to process (W×H; the limit is 120
// megapixels)", and an animation of more than kMaxAnimationFrames frames (counted from its
// structure): animation_too_many_frames(). SVG and bytes no reader opens pass (their decoders
// check on their own). `cancel`, when given, is asked while the frames are counted ("cancelled").
Status check_work_size(FileFormat format, std::string_view bytes,
                       const CancelToken* cancel = nullptr);

}  // namespace qm
