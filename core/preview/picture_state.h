// The picture side's state, made once with the core from the cache folder as chosen.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "preview/preview_store.h"
#include "preview/preview_tokens.h"

namespace qm {

// Size budget of the stored trial encodes, in bytes (300 MiB).
inline constexpr std::uint64_t kPreviewStoreBudget = 314'572'800;

struct PictureState {
  explicit PictureState(const std::filesystem::path& cache_folder)
      : preview_folder(cache_folder / "preview"), frames_folder(cache_folder / "frames") {}

  const std::filesystem::path preview_folder;
  const std::filesystem::path frames_folder;
  PreviewStore preview_store{kPreviewStoreBudget};  // stored trial encodes
  PreviewTokens preview_tokens;  // newest previewEncode request per item
  PreviewTokens frame_tokens;    // newest video-frame request per item
  std::atomic<std::uint64_t> preview_sequence{1};  // each previewEncode takes one value
};

using SharedPictureState = std::shared_ptr<PictureState>;

}  // namespace qm
