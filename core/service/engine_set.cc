// The engines of this build, and the stand-ins for window tests and the dispatch harness.
#include "quillmark/engines.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "engine/image/image_engine.h"
#include "engine/pdf/pdf_engine.h"
#include "engine/office/office_engine.h"
#include "engine/video/media_engines.h"
#include "fs/guarded_calls.h"
#include "jobs/job_context.h"
#include "platform/unique_fd.h"

namespace qm {

namespace {

// Waits `delay_ms`, looking at the cancel token every few milliseconds; false when cancelled.
bool wait_unless_cancelled(const CancelToken& cancel, long delay_ms) {
  // A delay of 0 skips the loop, so only the final check counts; the short sleep keeps a cancel
  // from waiting for the whole delay.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cancel.is_cancelled()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return !cancel.is_cancelled();
}

// Gives 0, meaning no wait, when the variable is unset, empty, negative or not wholly a number:
// "250" gives 250, "250ms" and "-5" give 0.
long fake_delay_ms() {
  const char* text = std::getenv("QUILLMARK_FAKE_DELAY_MS");
  if (!text || !*text) return 0;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  return (end && *end == '\0' && v > 0) ? v : 0;
}

// Stands in for a real engine: its output is the first half of the input's bytes.
class FakeEngine : public Engine {
 public:
  explicit FakeEngine(std::string name) : name_(std::move(name)) {}

  std::string name() const override { return name_; }

  // The name picks the rule: video is heavy for every item, image, pdf and office ask their own
  // functions about the item, and audio falls through to false. The plan plays no part.
  bool is_heavy(const Item& item, const Plan&) const override {
    if (name_ == "video") return true;
    if (name_ == "image") return image_job_is_heavy(item);
    if (name_ == "pdf") return pdf_job_is_heavy(item);
    if (name_ == "office") return office_job_is_heavy(item);
    return false;
  }

  // The cancel token is looked at only during the wait; once the input is being opened, the job
  // runs on to its result or to an error.
  EngineOutcome compress(const JobContext& ctx) const override {
    ctx.progress.report(Phase::encode, 0.1);
    if (!wait_unless_cancelled(ctx.cancel, fake_delay_ms())) return EngineCancelled{};
    auto in = guarded_open(ctx.roots, ctx.item.path);
    if (!in.ok()) return EngineFailed{in.error()};
    std::string bytes;
    if (int rc = read_to_end(in->get(), bytes); rc != 0) {
      return EngineFailed{io_core_error(ctx.item.path, rc)};
    }
    // Integer division rounds down: 5 bytes leave 2, and an input of 1 or 0 bytes gives an empty
    // output.
    bytes.resize(bytes.size() / 2);
    // The output goes to the job's temporary path, which EngineDone hands back; the input is only
    // read.
    auto out = guarded_create_file(ctx.roots, ctx.tmp.string());
    if (!out.ok()) return EngineFailed{out.error()};
    if (int rc = write_all(out->get(), bytes); rc != 0) {
      return EngineFailed{io_core_error(ctx.tmp.string(), rc)};
    }
    ctx.progress.report(Phase::write, 0.9);
    return EngineDone{ctx.tmp, ctx.plan.target_ext, {}, std::nullopt, false,
                      ctx.plan.target_format};
  }

 private:
  std::string name_;
};

}  // namespace

CoreEngines make_engines(const std::filesystem::path& scratch) {
  CoreEngines real;
  auto video = std::make_shared<media::VideoEngine>(scratch);
  auto audio = std::make_shared<media::AudioEngine>();
  real.video = video;
  real.audio = audio;
  real.image = make_image_engine();
  real.pdf = pdf::make_pdf_engine();
  // Nested media jobs of packages use the same engine objects.
  real.office = std::make_shared<office::OfficeEngine>(video, audio);
  return real;
}

// The engines are given by position, so they must follow the order of CoreEngines' fields; the
// name alone decides what is_heavy answers.
CoreEngines make_fake_engines() {
  return CoreEngines{std::make_shared<FakeEngine>("video"), std::make_shared<FakeEngine>("audio"),
                     std::make_shared<FakeEngine>("image"), std::make_shared<FakeEngine>("pdf"),
                     std::make_shared<FakeEngine>("office")};
}

}  // namespace qm
