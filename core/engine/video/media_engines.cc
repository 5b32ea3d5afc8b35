#include "engine/video/media_engines.h"

#include "engine/video/audio_compress.h"
#include "engine/video/video_compress.h"
#include "fs/guarded_calls.h"
#include "fs/walk.h"
#include "jobs/job_memory.h"

namespace qm::media {

namespace {
constexpr auto kScratchMaxAge = std::chrono::seconds(86400);
}  // namespace

QuietJob::QuietJob(const JobContext& job)
    : pulse_(job.progress, {}, kQuietReportAfter),
      tools_(job.tools),
      context_{job.item,   job.plan, job.recipe, job.tmp, job.scratch,
               job.cancel, pulse_,   job.roots,  tools_} {
  tools_.tick = [this] { pulse_.tick(); };
}

ScratchGuard::~ScratchGuard() {
  if (!roots_) return;
  auto meta = guarded_lstat_entry(*roots_, folder_.native());
  if (meta.ok() && meta->type == FileType::kDirectory)
    (void)guarded_remove_dir_all(*roots_, folder_.native());
}

void sweep_scratch(const AllowedRoots& roots, const std::filesystem::path& folder,
                   std::chrono::system_clock::time_point now) {
  auto entries = walk_allowed_dir(roots, folder.native());
  if (!entries.ok()) return;
  for (const WalkEntry& e : *entries) {
    if (!e.is_dir) continue;
    auto meta = guarded_lstat_entry(roots, e.path.native());
    if (!meta.ok() || meta->type != FileType::kDirectory) continue;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(meta->modified.seconds) +
            std::chrono::nanoseconds(meta->modified.nanoseconds)));
    if (modified > now) continue;  // the clock went backwards: age unknown
    if (now - modified >= kScratchMaxAge) (void)guarded_remove_dir_all(roots, e.path.native());
  }
}

VideoEngine::VideoEngine(std::filesystem::path scratch_folder)
    : scratch_(std::move(scratch_folder)) {}

bool VideoEngine::sweep_once(const AllowedRoots& roots) const {
  if (swept_.exchange(true, std::memory_order_acq_rel)) return false;
  sweep_scratch(roots, scratch_, std::chrono::system_clock::now());
  return true;
}

// One job's peak with its ffmpeg processes, measured by bench/job_memory_bench.py (alone in the
// harness, release build, 8 processors, resident memory of the harness and its children over
// their idle figure; MiB): a 4 s H.264 clip at 1280×720 448 (ffmpeg 428 of it), at 1920×1080 885
// (ffmpeg 853), at 3840×2160 at least 3,408 (ffmpeg 2,911; stopped after 400 s); a 20 s WAV
// 46. The ffmpeg processes hold nearly all of it, about 420 bytes a pixel.
std::uint64_t VideoEngine::memory_estimate(const Item& item, const Plan&) const {
  return job_memory_estimate(item, {.base = std::uint64_t{128} << 20, .per_pixel = 440});
}

std::uint64_t AudioEngine::memory_estimate(const Item& item, const Plan&) const {
  return job_memory_estimate(item, {.base = std::uint64_t{48} << 20, .per_pixel = 0});
}

EngineOutcome VideoEngine::compress(const JobContext& ctx) const {
  const QuietJob job(ctx);
  return video_compress(job.context(), *this);
}

EngineOutcome AudioEngine::compress(const JobContext& ctx) const {
  const QuietJob job(ctx);
  return audio_compress(job.context(), caps_cache());
}

}  // namespace qm::media
