// The perceptual score of a candidate against its source on the SSIMULACRA2 scale (100 =
// pixel-identical, never below −100). A source is prepared once (`prepare_reference`) and every
// candidate of a search is compared against it (`compare_images`). Large sources are scored on
// seven tiles (512 × 512, or thin ones across a thin picture); transparent pictures over black
// and over white, the worse counting; animations on at most six sampled frames.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "imagesource/raster/rgba_image.h"
#include "quality/ssimulacra2.h"

namespace qm {

// Answers true when the job is to stop. A comparison may ask it from several threads at once
// (regions scored side by side on lent lanes).
using CancelTest = std::function<bool()>;
// The cancel test of callers outside a job.
bool never_cancelled();

struct MetricRegion {
  uint32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const MetricRegion&) const = default;
};

struct TileDetail {
  uint32_t x = 0, y = 0, width = 0, height = 0;
  double detail = 0.0;
};

// Scratch of the comparisons against one reference, kept from probe to probe. Taken and given
// back under a lock, so comparisons running at once stay apart (each makes its own when none is
// kept; a few are kept); a copied or moved reference starts without any.
class MetricScratch {
 public:
  MetricScratch() = default;
  MetricScratch(const MetricScratch&) {}
  MetricScratch(MetricScratch&&) noexcept {}
  MetricScratch& operator=(const MetricScratch&) { return *this; }
  MetricScratch& operator=(MetricScratch&&) noexcept { return *this; }

  std::unique_ptr<Ssimulacra2Workspace> take() const;
  void give_back(std::unique_ptr<Ssimulacra2Workspace> work) const;

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::unique_ptr<Ssimulacra2Workspace>> kept_;
};

// A source prepared for repeated scoring; read-only once built (apart from the scratch).
struct MetricReference {
  std::vector<MetricRegion> regions;  // one covering the canvas, or seven tiles
  std::vector<RgbaImage> region_images;
  uint32_t canvas_width = 0;
  uint32_t canvas_height = 0;
  bool has_alpha = false;  // some source pixel below full alpha
  // Per region of at least 8 × 8: the source side of the SSIMULACRA2 computation, plain
  // (opaque source) or over black and over white (source with alpha).
  std::vector<std::optional<Ssimulacra2Source>> plain, over_black, over_white;
  MetricScratch scratch;
};

struct AnimationReference {
  std::vector<uint64_t> frame_times;  // start of each sampled frame, ms
  std::vector<MetricReference> references;
};

MetricReference prepare_reference(const RgbaImage& source);
// A source prepared to be scored on its whole canvas whatever its size (compare_images then
// gives the whole picture's score). An opaque 8-bit source keeps about 52 bytes a pixel up to
// 4,000,000 pixels and 28 above (its comparisons then take longer); one with transparency keeps
// two sets of planes. Each comparison running at once adds about 16 bytes a pixel of scratch,
// kept with the reference.
MetricReference prepare_whole_reference(const RgbaImage& source);

// The regions a source is scored on: the whole canvas up to 4,000,000 pixels or when a side is
// below 8; else the six most detailed whole tiles (metric_tile_size) and one picked by the image
// size.
std::vector<MetricRegion> metric_regions(const RgbaImage& source);

// The score, or none when the cancel test answered true. A candidate of another size scores 0.
// Against tiles only the tiles' pixels are read (translucency elsewhere changes nothing).
std::optional<double> compare_images(const MetricReference& reference, const RgbaImage& candidate,
                                     const CancelTest& cancel);

// compare_images over the candidate's parts already cut to `reference.regions`, in order, so a
// caller may decode only those; parts of another count or size score 0.
std::optional<double> compare_region_images(const MetricReference& reference,
                                            const std::vector<RgbaImage>& parts,
                                            const CancelTest& cancel);

// One SSIMULACRA2 computation of a region; none when cancelled (asked once, first).
std::optional<double> ssimulacra2_score(const RgbaImage& reference, const RgbaImage& candidate,
                                        bool composite, float background,
                                        const CancelTest& cancel);

// The linear-light R, G and B planes of `image`; composited in encoded sRGB over `background`
// (0 or 1) when `composite`, else alpha is ignored.
LinearRgb linear_planes(const RgbaImage& image, bool composite, float background);

// Most detailed first; stable; insertion sort up to 20 tiles.
void sort_tiles_by_detail(std::vector<TileDetail>& tiles);

// Up to six frames: all below seven, else 0, d/5, 2d/5, 3d/5, 4d/5 and d (d = count − 1).
AnimationReference sample_gif_frames(const Animation& animation);

}  // namespace qm
