#include "engine/image/png/optimiser/png_optimiser.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>

#include "engine/image/png/optimiser/optimal_deflate.h"
#include "engine/image/png/optimiser/pieced_deflate.h"
#include "engine/image/png/optimiser/png_layout.h"
#include "engine/image/png/optimiser/reductions.h"
#include "engine/image/png/optimiser/row_filters.h"
#include "engine/image/png/optimiser/same_pixels.h"
#include "engine/image/png/optimiser/side_by_side.h"
#include "imagesource/raster/png_decode.h"
#include "platform/deflate.h"
#include "jobs/processor_share.h"
#include "base/work_clock.h"

namespace qm {

namespace {

using namespace pngopt;

constexpr size_t kIdatChunkBytes = 1 << 20;
// The best trials by their quick size that get the optimal parse: on a drawn picture the quick
// level's order differs from the optimal parse's among the top two or three filterings; on a
// photo (palette indices of one too) the first wins or trails by under 0.1 %, so it goes alone.
constexpr size_t kFinalists = 2;
constexpr size_t kPhotoFinalists = 1;

// The optimal parse takes filterings up to this size (20 MP of RGB); libdeflate's strongest level
// takes larger ones.
constexpr size_t kOptimalMaxBytes = size_t(64) << 20;
constexpr int kLargeFinalLevel = 12;
// A large picture's trials see this many bytes of its rows, in kSampleBands bands spread over it.
constexpr size_t kSampleBytes = size_t(8) << 20;
constexpr size_t kSampleBands = 8;
// Past kOptimalMaxBytes the finalist is compressed in pieces of about this many bytes of rows,
// at kLargeFinalLevel when that level saves at least 1/kStrongGain of the sample's bytes over
// kLargeQuickLevel and the filtering is at most kStrongMaxBytes, else at kLargeQuickLevel.
constexpr size_t kPieceRowsBytes = size_t(8) << 20;
constexpr int kLargeQuickLevel = 9;
constexpr size_t kStrongGain = 1000;
constexpr size_t kStrongMaxBytes = size_t(256) << 20;
// A sample whose quick stream is under 1/kPacksSmall of its bytes packs small.
constexpr size_t kPacksSmall = 100;

// kSampleBands bands of rows, kSampleBytes in all, spread evenly from the first row to the last,
// each after the row above it (its filters' context; the row itself is no part of the sample).
std::vector<std::vector<std::string>> sample_rows(const std::vector<std::string>& rows) {
  if (rows.empty()) return {};
  const size_t row = rows.front().size() + 1;
  const size_t band = std::clamp<size_t>(kSampleBytes / kSampleBands / row, 1, rows.size());
  const size_t bands = std::min(kSampleBands, rows.size() / band);
  std::vector<std::vector<std::string>> out;
  for (size_t b = 0; b < bands; ++b) {
    const size_t first = bands > 1 ? b * (rows.size() - band) / (bands - 1) : 0;
    out.emplace_back(rows.begin() + std::ptrdiff_t(first ? first - 1 : 0),
                     rows.begin() + std::ptrdiff_t(first + band));
    // Above the first row, zeros: the same filtered bytes as no row at all.
    if (!first) out.back().insert(out.back().begin(), std::string(rows.front().size(), '\0'));
  }
  return out;
}

// A sample's filtering with its rows' types (its context rows' included), the context rows left
// out.
std::string sample_filtering(const std::vector<std::vector<std::string>>& bands, int bpp,
                             const std::vector<uint8_t>& types) {
  std::string out;
  size_t at = 0;
  for (const auto& band : bands) {
    const std::vector<uint8_t> own(types.begin() + std::ptrdiff_t(std::min(at, types.size())),
                                   types.begin() + std::ptrdiff_t(std::min(at + band.size(), types.size())));
    filter_rows_into(band, bpp, own, 1, band.size(), out);
    at += band.size();
  }
  return out;
}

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

Expected<std::string> optimise_png(std::string_view png, PngOptimiserMode /*mode: both alike*/,
                                   const std::atomic<bool>* stop,
                                   const OptimiserProgress& progress) {
  const WorkClock clock(TimedWork::encode);
  auto should_stop = [stop] { return stop && stop->load(std::memory_order_acquire); };
  auto layout = read_png_layout(png, stop);
  if (!layout.ok() && layout.error().code == ErrorCode::cancelled) return stopped();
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
    if (f + 1 == formats.size() && formats[f] == layout->format) rows[f].push_back(std::move(layout->rows));
    else rows[f] = pack_rows(*layout, formats[f], stop);
    if (should_stop()) return stopped();
    filtered_bytes = std::max<size_t>(filtered_bytes, rows_size(rows[f]));
    for (FilterStrategy strategy : kAllStrategies) trials.push_back(Trial{f, strategy, {}, SIZE_MAX});
  }
  // A large picture gets the trials of a bounded time: no brute-force choice (a Deflate run per
  // row and filter), its trials chosen and ranked on a sample of its rows, no second ranking, and
  // past kOptimalMaxBytes libdeflate for its one finalist, in pieces, instead of the optimal parse.
  const bool large = filtered_bytes > kPngLargeFiltering ||
                     uint64_t{layout->width} * layout->height > kPngLargePixels;
  if (large)
    std::erase_if(trials, [](const Trial& t) { return t.strategy == FilterStrategy::brute_force; });
  std::vector<std::string>().swap(layout->rows);  // the packed rows hold them from here on
  // The rows the trials see: all of them, or a large picture's sample.
  std::vector<std::vector<std::vector<std::string>>> sampled;
  if (large) {
    sampled.reserve(formats.size());
    for (const auto& passes : rows) sampled.push_back(sample_rows(passes.front()));
  }
  const auto& trial_rows = large ? sampled : rows;
  auto filtering = [&](const Trial& t) {
    const int bpp = filter_distance(formats[t.format]);
    return large ? sample_filtering(trial_rows[t.format], bpp, t.types)
                 : filter_rows(trial_rows[t.format], bpp, t.types);
  };
  // A step: each trial's choice of filters, each trial compressed, each finalist's compression.
  const size_t most_finalists = std::min(large ? 1 : kFinalists, trials.size());
  const double steps = double(2 * trials.size() + most_finalists);
  std::atomic<size_t> done{0};
  auto step_done = [&] {
    const size_t n = done.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (progress) progress(std::min(1.0, double(n) / steps));
  };
  const size_t threads = processor_share(unsigned(kPngTrialThreads));
  // Filterings compressed at once: as many as fit in the working memory, each with its stream.
  const size_t trial_bytes = large ? kSampleBytes : filtered_bytes;
  const size_t at_once =
      std::clamp<size_t>(kPngWorkingMemory / std::max<size_t>(1, 2 * trial_bytes), 1, threads);

  // The smallest quick stream so far, ties to the earlier trial (a sample's stream is no answer).
  std::mutex best_lock;
  std::string best;
  size_t best_trial = SIZE_MAX;
  auto offer = [&](size_t i, std::string z) {
    if (large) return;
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
    const auto& r = trial_rows[t.format];
    if (const int fixed = fixed_filter(t.strategy); fixed >= 0) {
      t.types.assign(rows_count(r), uint8_t(fixed));
    } else if (auto types = choose_filters(r, filter_distance(formats[t.format]), t.strategy, stop)) {
      t.types = std::move(*types);
    }
    if (large) {
      // A band's row above is context, no part of the sample: its type is the same for every
      // trial, so trials that choose alike on the sample are seen to.
      size_t at = 0;
      for (const auto& band : r) {
        if (at < t.types.size()) t.types[at] = 0;
        at += band.size();
      }
    }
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
  const bool drawn = smallest_share < kDrawnShare;
  if (!large && !any_failed() && drawn) {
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
    if (best.empty() || z.size() < best.size()) {
      best = std::move(z);
      best_format = format;
    }
  };

  if (large) {
    // The winner's choice over every row; its strength chosen on the sample: libdeflate's
    // strongest level only where it pays (on flat or repeated rows it saves next to nothing,
    // at twenty times the time) and the filtering is not too large for it.
    Trial& t = trials.front();
    const int bpp = filter_distance(formats[t.format]);
    int level = kLargeQuickLevel;
    const std::string sample = filtering(t);
    if (filtered_bytes <= kStrongMaxBytes) {
      const auto quick = deflate_compress(sample, kLargeQuickLevel, DeflateWrapper::zlib);
      const auto strong = deflate_compress(sample, kLargeFinalLevel, DeflateWrapper::zlib);
      if (quick && strong && (quick->size() - std::min(quick->size(), strong->size())) * kStrongGain >= sample.size())
        level = kLargeFinalLevel;
    }
    const auto& all = rows[t.format];
    if (const int fixed = fixed_filter(t.strategy); fixed >= 0) {
      t.types.assign(rows_count(all), uint8_t(fixed));
    } else {
      auto types = choose_filters(all, bpp, t.strategy, stop);
      if (!types) return stopped();
      t.types = std::move(*types);
    }
    if (should_stop()) return stopped();
    const std::vector<std::string>& image = all.front();
    const size_t row_size = image.empty() ? 1 : image.front().size() + 1;
    const size_t per_piece = std::max<size_t>(1, kPieceRowsBytes / row_size);
    const size_t pieces = (image.size() + per_piece - 1) / per_piece;
    // Rows that pack over a hundred to one (flat or repeated) gain little from the optimal parse,
    // which is slowest on them.
    const bool packs_small = t.size * kPacksSmall < sample.size();
    if (filtered_bytes <= kOptimalMaxBytes && !packs_small) {
      try {
        std::string filtered;
        filtered.reserve(filtered_bytes);
        filter_rows_into(image, bpp, t.types, 0, image.size(), filtered);
        OptimalDeflateSettings settings = kFinalSettings;
        settings.threads = int(threads);
        auto z = optimal_zlib(filtered, settings, stop);
        if (!z) return stopped();
        keep_smaller(std::move(*z), t.format);
      } catch (const std::bad_alloc&) {
        return core_error(ErrorCode::engine_failed, std::string(kPngOptimiserName) + ": out of memory");
      }
    } else {
      auto z = pieced_zlib(
          pieces,
          [&](size_t k, std::string& out) {
            // Sized, not cleared: a worker's buffer is written over, not filled with zeros first.
            const size_t begin = k * per_piece, end = std::min(image.size(), begin + per_piece);
            out.resize((end - begin) * row_size);
            filter_rows_to(image, bpp, t.types, begin, end, reinterpret_cast<uint8_t*>(out.data()));
          },
          level, threads, stop);
      if (z.result == PiecedResult::stopped) return stopped();
      if (z.result != PiecedResult::ok)
        return core_error(ErrorCode::engine_failed, std::string(kPngOptimiserName) + ": out of memory");
      keep_smaller(std::move(z.zlib), t.format);
    }
    step_done();
  } else {
    // The trial level ranks the filterings; the best one or two get the optimal-parse coder.
    const size_t finalists = std::min(drawn ? kFinalists : kPhotoFinalists, trials.size());
    for (size_t k = finalists; k < most_finalists; ++k) step_done();
    std::vector<std::optional<std::string>> strong(finalists);
    const size_t finals_at_once = std::min(finalists, at_once);
    OptimalDeflateSettings final_settings = kFinalSettings;
    final_settings.threads = int(std::max<size_t>(1, threads / finals_at_once));
    std::atomic<bool> no_memory{false};
    side_by_side(finalists, finals_at_once, [&](size_t k) {
      if (should_stop()) return;
      try {
        strong[k] = optimal_zlib(filtering(trials[k]), final_settings, stop);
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
  }

  if (should_stop()) return stopped();
  rows.clear();
  rows.shrink_to_fit();

  const PixelFormat& format = formats[best_format];
  std::string out = assemble(*layout, format, best);
  if (out.size() >= png.size()) return std::string(png);
  // The answer must show the same pixels as the input, as libpng decodes both: a large one's a
  // row at a time.
  if (large && !layout->interlaced) {
    const auto same = same_pixels_by_rows(png, out, stop);
    if (!same) return stopped();
    return *same ? out : std::string(png);
  }
  auto before = decode_png(png);
  if (!before.ok()) return std::move(before).error();
  auto after = decode_png(out);
  if (!after.ok() || !pixels_identical(*before, *after)) return std::string(png);
  return out;
}

}  // namespace qm
