/*
 * Answers which encoders and filters the located ffmpeg has, and turns a codec request into an
 * encoder it can run. A lookup first derives a key from the program's path and file status, then
 * reads the shared cache under its mutex. On a miss, one caller marks the key as being asked, runs
 * the two listings with the mutex released, and stores the parsed names, while callers with the
 * same key wait and recheck. The encoder choice is separate: it works only on the set of names
 * passed in.
 */
#include "engine/video/ffmpeg_caps.h"

#include <sys/stat.h>

#include <vector>

#include "tools/engine_version.h"

namespace qm::media {
namespace {

// A failed stat still yields a key, the path with four zeros, so only a tool that cannot be
// located is an error.
Expected<CapsKey> caps_key(const ToolContext& tools) {
  auto located = locate_tool(tools.locator, "ffmpeg");
  if (!located) return run_error_to_core_error(located.error());
  std::string path = located->string();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return CapsKey{std::move(path), 0, 0, 0, 0};
  // Seconds and nanoseconds fold into one count: 5 s and 7 ns give 5'000'000'007.
  return CapsKey{std::move(path), st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size),
                 std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Ends a query on every way out: off the list, and its waiters woken.
class Asking {
 public:
  Asking(CapsCache& cache, CapsKey key) : cache_(cache), key_(std::move(key)) {}
  Asking(const Asking&) = delete;
  Asking& operator=(const Asking&) = delete;
  ~Asking() {
    {
      // The inner scope frees the mutex before the notify, so woken waiters need not block on it
      // again.
      std::lock_guard lock(cache_.mu);
      cache_.asking.erase(key_);
    }
    cache_.settled.notify_all();
  }

 private:
  CapsCache& cache_;
  const CapsKey key_;
};

}  // namespace

CapsCache& process_caps_cache() {
  static CapsCache cache;
  return cache;
}

SharedCaps cached_ffmpeg_caps(CapsCache& cache, const ToolContext& tools) {
  auto key = caps_key(tools);
  if (!key.ok()) return nullptr;
  std::lock_guard lock(cache.mu);
  const auto it = cache.caps.find(*key);
  return it == cache.caps.end() ? nullptr : it->second;
}

Expected<SharedCaps> ffmpeg_caps(CapsCache& cache, const ToolContext& tools,
                                 const CancelToken& cancel) {
  QM_ASSIGN_OR_RETURN(const CapsKey key, caps_key(tools));
  std::unique_lock lock(cache.mu);
  // The record is looked up before the asking mark, so a waiter returns a finished result; after a
  // failed query it finds neither and runs the query itself.
  while (true) {
    if (const auto it = cache.caps.find(key); it != cache.caps.end()) return it->second;
    if (!cache.asking.count(key)) break;
    if (cancel.is_cancelled()) return run_error_to_core_error(EngineRunError::cancelled());
    cache.settled.wait_for(lock, kToolTickPeriod);
    if (tools.tick) {
      // The callback runs without the mutex, so the cache may change meanwhile; the loop checks
      // everything afresh.
      lock.unlock();
      tools.tick();
      lock.lock();
    }
  }
  // Inserted under the same lock as the checks above, so two callers cannot both start a query for
  // one key.
  cache.asking.insert(key);
  lock.unlock();
  const Asking asking(cache, key);
  // The two listings only (each tried once more when it finds no answer in time): the version is
  // not needed here, and each start costs a fraction of a processor second.
  auto encoders = run_listing(tools, std::get<0>(key), {"-hide_banner", "-encoders"}, cancel);
  if (!encoders.ok()) return run_error_to_core_error(encoders.error());
  auto filters = run_listing(tools, std::get<0>(key), {"-hide_banner", "-filters"}, cancel);
  if (!filters.ok()) return run_error_to_core_error(filters.error());
  auto caps = std::make_shared<FfmpegCaps>();
  caps->encoders = name_set(parse_ffmpeg_listing(*encoders));
  caps->filters = name_set(parse_ffmpeg_listing(*filters));
  // Destroyed before `asking`, whose destructor locks this mutex again; the record is thus stored
  // before waiters wake.
  std::lock_guard store(cache.mu);
  return cache.caps[key] = std::move(caps);
}

std::string_view encoder_name(VideoEncoder e) {
  switch (e) {
    case VideoEncoder::libx264: return "libx264";
    case VideoEncoder::libx265: return "libx265";
    case VideoEncoder::libsvtav1: return "libsvtav1";
    case VideoEncoder::libvpx_vp9: return "libvpx-vp9";
    case VideoEncoder::hevc_videotoolbox: return "hevc_videotoolbox";
    case VideoEncoder::h264_videotoolbox: return "h264_videotoolbox";
  }
  return "";
}

Expected<VideoEncoder> pick_video_encoder(std::string_view codec, bool hardware, bool hdr,
                                          const std::set<std::string>& encoders) {
  using E = VideoEncoder;
  std::vector<E> candidates;
  if (codec == "av1") {
    candidates = {E::libsvtav1};
  } else if (codec == "vp9") {
    candidates = hdr ? std::vector<E>{E::libsvtav1} : std::vector<E>{E::libvpx_vp9, E::libsvtav1};
  } else if (codec == "hevc" || (codec == "h264" && hdr)) {
    // HDR h264 keeps libx265 first even when `hardware` is set.
    candidates = hardware && codec == "hevc"
                     ? std::vector<E>{E::hevc_videotoolbox, E::libx265}
                     : std::vector<E>{E::libx265, E::hevc_videotoolbox};
  } else if (codec == "h264") {
    candidates = hardware ? std::vector<E>{E::h264_videotoolbox, E::libx264}
                          : std::vector<E>{E::libx264, E::h264_videotoolbox};
  }
  // List order is preference: hardware h264 with only libx264 present gives libx264. An unknown
  // codec has no candidates and ends in the error.
  for (E e : candidates)
    if (encoders.count(std::string(encoder_name(e)))) return e;
  return core_error(ErrorCode::engine_missing,
                    "the bundled ffmpeg has no encoder for " + std::string(codec));
}

}  // namespace qm::media
