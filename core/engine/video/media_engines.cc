#include "engine/video/media_engines.h"

#include "engine/video/audio_compress.h"
#include "engine/video/video_compress.h"
#include "fs/guarded_calls.h"
#include "fs/walk.h"

namespace qm::media {

namespace {
constexpr auto kScratchMaxAge = std::chrono::seconds(86400);
}  // namespace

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

EngineOutcome VideoEngine::compress(const JobContext& ctx) const {
  return video_compress(ctx, *this);
}

EngineOutcome AudioEngine::compress(const JobContext& ctx) const {
  return audio_compress(ctx, caps_);
}

}  // namespace qm::media
