#include "engine/image/png/optimiser/png_optimiser.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>

#include "engine/image/png/optimiser/optimal_deflate.h"
#include "engine/image/png/optimiser/png_layout.h"
#include "engine/image/png/optimiser/reductions.h"
#include "engine/image/png/optimiser/row_filters.h"
#include "engine/image/png/optimiser/side_by_side.h"
#include "imagesource/raster/png_decode.h"
#include "platform/deflate.h"
#include "platform/processors.h"
#include "base/work_clock.h"

namespace qm {

namespace {

using namespace pngopt;

constexpr size_t kIdatChunkBytes = 1 << 20;
// Thorough mode: how many of the best filter trials of each palette order get libzopfli.
constexpr size_t kThoroughTrials = 2;
// The best trials by their quick size that get the strongest level: the quick level's order
// differs from the strongest level's among the top two or three filterings.
constexpr size_t kFinalists = 2;

// Filterings past this size are a large picture's (4 MP of RGBA, 8 of RGB).
constexpr size_t kLargeFiltering = size_t(32) << 20;
// The optimal parse takes filterings up to this size (20 MP of RGB); libdeflate's strongest level
// takes larger ones.
constexpr size_t kOptimalMaxBytes = size_t(64) << 20;
constexpr int kLargeFinalLevel = 12;

size_t rows_count(const std::vector<std::vector<std::string>>& passes) {
  size_t n = 0;
  for (const auto& rows : passes) n += rows.size();
  return n;
}

size_t rows_size(const std::vector<std::vector<std::string>>& passes) {
  size_t n = 0;
  for (const auto& rows : passes)
    for (const std::string& row : rows) n += row.size() + 1;
  return n;
}

bool is_animation(const std::vector<PngChunk>& chunks) {
  return std::any_of(chunks.begin(), chunks.end(), [](const PngChunk& c) {
    return c.type == "acTL" || c.type == "fcTL" || c.type == "fdAT";
  });
}

CoreError stopped() { return core_error(ErrorCode::cancelled, "stopped"); }

// The source's chunks with a new header, palette, transparency and image data.
std::string assemble(const PngLayout& layout, const PixelFormat& format, const std::string& zlib) {
  const bool same = format == layout.format;
  std::vector<PngChunk> out;
  bool idat_done = false;
  for (const PngChunk& c : layout.chunks) {
    if (c.type == "IHDR") {
      out.push_back(PngChunk{"IHDR", ihdr_data(layout.width, layout.height, format, false), {}});
      continue;
    }
    if (!same && (c.type == "PLTE" || c.type == "tRNS")) continue;
    if (c.type != "IDAT") {
      out.push_back(c);
      continue;
    }
    if (idat_done) continue;
    idat_done = true;
    if (!same && format.colour == kPalette) {
      std::string plte, trns;
      for (const auto& e : format.palette) plte.append({char(e[0]), char(e[1]), char(e[2])});
      size_t last = 0;
      for (size_t i = 0; i < format.palette.size(); ++i)
        if (format.palette[i][3] != 255) last = i + 1;
      for (size_t i = 0; i < last; ++i) trns.push_back(char(format.palette[i][3]));
      out.push_back(PngChunk{"PLTE", plte, {}});
      if (!trns.empty()) out.push_back(PngChunk{"tRNS", trns, {}});
    }
    if (!same && format.key) {
      std::string trns;
      const int n = format.colour == kGrey ? 1 : 3;
      for (int i = 0; i < n; ++i) trns.append({char((*format.key)[i] >> 8), char((*format.key)[i] & 0xFF)});
      out.push_back(PngChunk{"tRNS", trns, {}});
    }
    for (size_t at = 0; at < zlib.size(); at += kIdatChunkBytes)
      out.push_back(PngChunk{"IDAT", zlib.substr(at, kIdatChunkBytes), {}});
  }
  return write_png_chunks(out);
}

}  // namespace

Expected<std::string> optimise_png(std::string_view png, PngOptimiserMode mode,
                                   const std::atomic<bool>* stop,
                                   const OptimiserProgress& progress) {
  const WorkClock clock(TimedWork::encode);
  auto should_stop = [stop] { return stop && stop->load(std::memory_order_acquire); };
  auto layout = read_png_layout(png);
  if (!layout.ok()) {
    // What libpng reads but this reader does not (extra data after the image, say) stays as it is.
    auto decoded = decode_png(png);
    if (!decoded.ok()) return std::move(decoded).error();
    return std::string(png);
  }
  if (is_animation(layout->chunks)) return std::string(png);
  if (should_stop()) return stopped();

  // A palette's order changes how well its indices compress: both orders are tried.
  std::vector<PixelFormat> formats{reduced_format(*layout, PaletteOrder::first_seen)};
  if (formats[0].colour == kPalette) {
    PixelFormat other = reduced_format(*layout, PaletteOrder::most_used);
    if (other != formats[0]) formats.push_back(std::move(other));
  }

  // A trial keeps its filter choice (a type per row) and its size, not its filtering: the
  // filtering is built again when it is compressed, so no more are held at once than are being
  // compressed.
  struct Trial {
    size_t format = 0;
    FilterStrategy strategy = FilterStrategy::none;
    std::vector<uint8_t> types;
    size_t size = SIZE_MAX;
  };
  std::vector<std::vector<std::vector<std::string>>> rows(formats.size());
  std::vector<Trial> trials;
  size_t filtered_bytes = 0;
  for (size_t f = 0; f < formats.size(); ++f) {
    // Plain rows: Adam7's passes cost 10 to 20 % on photos, and every reader shows both alike.
    if (should_stop()) return stopped();
    rows[f] = pack_rows(layout->pixels, formats[f], false);
    filtered_bytes = std::max<size_t>(filtered_bytes, rows_size(rows[f]));
    for (FilterStrategy strategy : kAllStrategies) trials.push_back(Trial{f, strategy, {}, SIZE_MAX});
  }
  // A large picture gets the trials of a bounded time: no brute-force choice (a Deflate run per
  // row and filter), no second ranking, and past kOptimalMaxBytes libdeflate's strongest level
  // for its one finalist instead of the optimal parse.
  const bool large = filtered_bytes > kLargeFiltering;
  if (large)
    std::erase_if(trials, [](const Trial& t) { return t.strategy == FilterStrategy::brute_force; });
  layout->pixels = RgbaImage{};  // the rows hold them from here on
  auto filtering = [&](const Trial& t) {
    return filter_rows(rows[t.format], filter_distance(formats[t.format]), t.types);
  };
  const size_t finalists = std::min(large ? 1 : kFinalists, trials.size());
  const size_t finals =
      finalists + (mode == PngOptimiserMode::thorough ? formats.size() * kThoroughTrials : 0);
  // A step: each trial's choice of filters, each trial compressed, each final compression.
  const double steps = double(2 * trials.size() + finals);
  std::atomic<size_t> done{0};
  auto step_done = [&] {
    const size_t n = done.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (progress) progress(std::min(1.0, double(n) / steps));
  };
  const long cpus = usable_processors();
  const size_t threads = std::clamp<size_t>(cpus > 0 ? size_t(cpus) : 1, 1, kPngTrialThreads);
  // Filterings compressed at once: as many as fit in the working memory, each with its stream.
  const size_t at_once =
      std::clamp<size_t>(kPngWorkingMemory / std::max<size_t>(1, 2 * filtered_bytes), 1, threads);

  // The smallest quick stream so far, ties to the earlier trial.
  std::mutex best_lock;
  std::string best;
  size_t best_trial = SIZE_MAX;
  auto offer = [&](size_t i, std::string z) {
    const std::lock_guard<std::mutex> hold(best_lock);
    if (best_trial == SIZE_MAX || z.size() < best.size() || (z.size() == best.size() && i < best_trial)) {
      best = std::move(z);
      best_trial = i;
    }
  };
  // Each strategy's choice of filters. Strategies often choose alike (on palette indices most
  // choose no filter on every row): a choice met before is compressed once.
  side_by_side(trials.size(), at_once, [&](size_t i) {
    if (should_stop()) return;
    Trial& t = trials[i];
    const auto& r = rows[t.format];
    if (const int fixed = fixed_filter(t.strategy); fixed >= 0)
      t.types.assign(rows_count(r), uint8_t(fixed));
    else
      filter_image(r, filter_distance(formats[t.format]), t.strategy, &t.types, stop);
    step_done();
  });
  if (should_stop()) return stopped();
  for (size_t i = trials.size(); i-- > 1;) {
    const bool repeated = std::any_of(trials.begin(), trials.begin() + std::ptrdiff_t(i), [&](const Trial& t) {
      return t.format == trials[i].format && t.types == trials[i].types;
    });
    if (repeated) {
      trials.erase(trials.begin() + std::ptrdiff_t(i));
      step_done();
    }
  }

  // Each trial's filtering at `level`: its size, and the stream offered as the best.
  std::vector<char> failed(trials.size(), 0);
  double smallest_share = 1;
  std::mutex share_lock;
  auto rank_at = [&](int level, bool first) {
    side_by_side(trials.size(), at_once, [&](size_t i) {
      if (should_stop()) return;
      Trial& t = trials[i];
      const std::string filtered = filtering(t);
      auto z = deflate_compress(filtered, level, DeflateWrapper::zlib);
      if (!z) {
        failed[i] = 1;
        return;
      }
      t.size = z->size();
      if (first) {
        const std::lock_guard<std::mutex> hold(share_lock);
        smallest_share = std::min(smallest_share, double(z->size()) / double(std::max<size_t>(1, filtered.size())));
      }
      offer(i, std::move(*z));
      if (first) step_done();
    });
  };
  auto any_failed = [&] { return std::any_of(failed.begin(), failed.end(), [](char c) { return c != 0; }); };
  rank_at(kTrialLevel, true);
  if (should_stop()) return stopped();
  if (!large && !any_failed() && smallest_share < kDrawnShare) {
    // A drawn picture: the quick level misorders its filterings, the next one does not.
    best.clear();
    best_trial = SIZE_MAX;
    rank_at(kDrawnTrialLevel, false);
    if (should_stop()) return stopped();
  }
  if (any_failed()) return core_error(ErrorCode::engine_failed, "libdeflate: out of memory");
  std::stable_sort(trials.begin(), trials.end(),
                   [](const Trial& a, const Trial& b) { return a.size < b.size; });
  size_t best_format = trials.front().format;
  auto keep_smaller = [&](std::string z, size_t format) {
    if (z.size() < best.size()) {
      best = std::move(z);
      best_format = format;
    }
  };

  // The trial level ranks the filterings; the best few get the optimal-parse coder.
  std::vector<std::optional<std::string>> strong(finalists);
  const size_t finals_at_once = std::min(finalists, at_once);
  OptimalDeflateSettings final_settings = kFinalSettings;
  final_settings.threads = int(std::max<size_t>(1, threads / finals_at_once));
  std::atomic<bool> no_memory{false};
  side_by_side(finalists, finals_at_once, [&](size_t k) {
    if (should_stop()) return;
    try {
      const std::string filtered = filtering(trials[k]);
      if (filtered.size() > kOptimalMaxBytes) {
        if (auto z = deflate_compress(filtered, kLargeFinalLevel, DeflateWrapper::zlib)) strong[k] = std::move(*z);
        else no_memory.store(true);
      } else {
        strong[k] = optimal_zlib(filtered, final_settings, stop);
      }
    } catch (const std::bad_alloc&) {
      no_memory.store(true);
    }
    step_done();
  });
  if (should_stop()) return stopped();
  if (no_memory.load())
    return core_error(ErrorCode::engine_failed, std::string(kPngOptimiserName) + ": out of memory");
  for (size_t k = 0; k < finalists; ++k)
    if (strong[k]) keep_smaller(std::move(*strong[k]), trials[k].format);

  if (mode == PngOptimiserMode::thorough) {
    // The best trials of each palette order get the exhaustive encoder, side by side.
    std::vector<size_t> picked, runs(formats.size(), 0);
    for (size_t i = 0; i < trials.size(); ++i) {
      if (runs[trials[i].format] >= kThoroughTrials) continue;
      ++runs[trials[i].format];
      picked.push_back(i);
    }
    std::vector<std::string> deep(picked.size());
    side_by_side(picked.size(), at_once, [&](size_t k) {
      if (should_stop()) return;
      deep[k] = zopfli_zlib(filtering(trials[picked[k]]), kZopfliIterations, kZopfliBlockSplits);
      step_done();
    });
    for (size_t k = 0; k < picked.size(); ++k)
      if (!deep[k].empty()) keep_smaller(std::move(deep[k]), trials[picked[k]].format);
  }
  if (should_stop()) return stopped();
  rows.clear();
  rows.shrink_to_fit();

  const PixelFormat& format = formats[best_format];
  std::string out = assemble(*layout, format, best);
  if (out.size() >= png.size()) return std::string(png);
  // The answer must show the same pixels as the input, as libpng decodes both.
  auto before = decode_png(png);
  if (!before.ok()) return std::move(before).error();
  auto after = decode_png(out);
  if (!after.ok() || !pixels_identical(*before, *after)) return std::string(png);
  return out;
}

}  // namespace qm
