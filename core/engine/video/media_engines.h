// The two engine objects over ffmpeg and ffprobe, "video" (heavy lane) and "audio" (light lane),
// sharing the process's capability cache; the job context they run a job in, which keeps it in
// view while it is quiet; the per-job route record and its scratch-folder guard.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "engine/video/ffmpeg_caps.h"
#include "engine/video/media_probe.h"
#include "fs/allowed_roots.h"
#include "jobs/job_context.h"
#include "jobs/engine.h"

namespace qm::media {

// Removes the job's scratch folder (a directory, looked up without following a final link) when
// released; errors are ignored. Moving hands the duty over.
class ScratchGuard {
 public:
  ScratchGuard(std::filesystem::path folder, const AllowedRoots& roots)
      : folder_(std::move(folder)), roots_(&roots) {}
  ScratchGuard(ScratchGuard&& other) noexcept
      : folder_(std::move(other.folder_)), roots_(std::exchange(other.roots_, nullptr)) {}
  ScratchGuard(const ScratchGuard&) = delete;
  ScratchGuard& operator=(const ScratchGuard&) = delete;
  ScratchGuard& operator=(ScratchGuard&&) = delete;
  ~ScratchGuard();

  const std::filesystem::path& path() const { return folder_; }

 private:
  std::filesystem::path folder_;
  const AllowedRoots* roots_;
};

// After this long without a report, a media job's last report goes out again.
inline constexpr std::chrono::milliseconds kQuietReportAfter{500};

// A media job's context: the same job, its reports passing through a pulse (ProgressPulse) that
// every tool run ticks (ToolContext::tick), so a quiet tool or step between two reports repeats
// the last report every kQuietReportAfter. Lives for one compress call.
class QuietJob {
 public:
  explicit QuietJob(const JobContext& job);
  QuietJob(const QuietJob&) = delete;
  QuietJob& operator=(const QuietJob&) = delete;

  const JobContext& context() const { return context_; }

 private:
  ProgressPulse pulse_;
  ToolContext tools_;
  JobContext context_;
};

// What a video job's routes share. Lives for one compress call.
struct MediaRoute {
  MediaProbe probe;
  MediaStream video;                 // the probe's primary video stream
  std::filesystem::path input;       // the item's file or the lossless intermediate
  ScratchGuard scratch;
  const JobContext& job;             // the tool context and cancel token come from here
  SharedCaps caps;
  bool animated_source = false;      // the item is a GIF
  bool irregular_cadence = false;
  // When the engine took the job on; the epoch when unknown (no time counted before a route).
  std::chrono::steady_clock::time_point started{};
};

// Removes every folder directly inside `folder` last modified at least 24 hours before `now`.
// Plain files stay; every error is ignored.
void sweep_scratch(const AllowedRoots& roots, const std::filesystem::path& folder,
                   std::chrono::system_clock::time_point now);

class VideoEngine : public Engine {
 public:
  // `scratch_folder`: the cache folder's "scratch", where the jobs' scratch folders live.
  explicit VideoEngine(std::filesystem::path scratch_folder);

  std::string name() const override { return "video"; }
  bool is_heavy(const Item&, const Plan&) const override { return true; }
  std::uint64_t memory_estimate(const Item& item, const Plan& plan) const override;
  EngineOutcome compress(const JobContext& ctx) const override;

  // The first call in the process sweeps the scratch folder; true for that call only.
  bool sweep_once(const AllowedRoots& roots) const;
  CapsCache& caps_cache() const { return process_caps_cache(); }

 private:
  std::filesystem::path scratch_;
  mutable std::atomic<bool> swept_{false};
};

class AudioEngine : public Engine {
 public:
  std::string name() const override { return "audio"; }
  bool is_heavy(const Item&, const Plan&) const override { return false; }
  std::uint64_t memory_estimate(const Item& item, const Plan& plan) const override;
  EngineOutcome compress(const JobContext& ctx) const override;

  CapsCache& caps_cache() const { return process_caps_cache(); }
};

}  // namespace qm::media
