// The picture side's state, made once with the core. Each process keeps its preview and frame
// files in a subfolder named after its journal's stem, so that an instance relaunched beside
// the old one keeps its own files when the old one exits.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fs/allowed_roots.h"
#include "preview/lru_cache.h"
#include "preview/preview_store.h"
#include "preview/preview_tokens.h"

namespace qm {

// Size budget of the stored trial encodes, in bytes (300 MiB).
inline constexpr std::uint64_t kPreviewStoreBudget = 314'572'800;
// Budgets of the in-memory picture caches.
inline constexpr std::uint64_t kDisplayCacheBudget = 201'326'592;   // 192 MiB
inline constexpr std::uint64_t kFrameCacheBudget = 100'663'296;     // 96 MiB
inline constexpr std::uint64_t kThumbnailCacheBudget = 50'331'648;  // 48 MiB

// HDR facts of output files, by file key.
class HdrFacts {
 public:
  std::optional<bool> get(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = facts_.find(key);
    if (it == facts_.end()) return std::nullopt;
    return it->second;
  }
  void put(const std::string& key, bool hdr) {
    std::lock_guard lock(mu_);
    facts_[key] = hdr;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, bool> facts_;
};

struct PictureState {
  // `process_stem` names this process's subfolders; empty puts the files directly in
  // "<cache>/preview" and "<cache>/frames".
  explicit PictureState(const std::filesystem::path& cache_folder,
                        const std::string& process_stem = {})
      : preview_root(cache_folder / "preview"),
        frames_root(cache_folder / "frames"),
        preview_folder(process_stem.empty() ? preview_root : preview_root / process_stem),
        frames_folder(process_stem.empty() ? frames_root : frames_root / process_stem) {}

  const std::filesystem::path preview_root;  // every process's preview subfolders
  const std::filesystem::path frames_root;   // every process's frame subfolders
  const std::filesystem::path preview_folder;
  const std::filesystem::path frames_folder;
  PreviewStore preview_store{kPreviewStoreBudget};  // stored trial encodes
  PreviewTokens preview_tokens;  // newest previewEncode request per item
  PreviewTokens frame_tokens;    // newest video-frame request per "{id}/{side}"
  std::atomic<std::uint64_t> preview_sequence{1};  // each previewEncode takes one value
  LruCache display_cache;
  LruCache frame_cache;
  HdrFacts hdr_facts;
  std::mutex tonemap_mu;  // held through tonemap_filters_available's check
  std::optional<bool> tonemap_available;  // the check's answer, once one was not cancelled
  std::atomic<std::uint64_t> frame_sequence{1};
};

using SharedPictureState = std::shared_ptr<PictureState>;

// Exit-time reset: request tokens cancelled, preview map, display and frame caches emptied,
// then this process's preview and frames folders removed (failures ignored).
void reset_picture_state(PictureState& pictures, const AllowedRoots& roots);

}  // namespace qm
