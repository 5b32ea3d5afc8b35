#include "engine/image/jpeg/jpeg_driver.h"

#include <algorithm>

#include "engine/image/jpeg/jpeg_codec.h"
#include "engine/image/jpeg/jpeg_search.h"
#include "engine/image/jpeg/jpeg_trace.h"
#include "engine/image/jpeg/jpeg_transcode.h"
#include "imagesource/jpeg_block_cache.h"

namespace qm {

StopOr<ImageDriverResult> compress_jpeg(ImageEncodeOptions& options, std::string_view bytes) {
  // The rewrite, the decode and the search's encodes and decodes reuse each other's arrays.
  auto header = read_jpeg_header(bytes);
  if (!header.ok()) return Stop::fail(std::move(header).error());
  imgsrc::JpegBlockCache warm_blocks(
      imgsrc::jpeg_block_cache_bytes(std::uint64_t{header->width} * header->height));
  jpeg_trace_width = header->width;
  jpeg_trace_height = header->height;
  KeptMetadata kept =
      apply_metadata_policy(read_image_metadata(FileFormat::jpeg, bytes), options.metadata, false);
  if (options.drop_icc) kept.icc.reset();

  const bool resize = options.max_edge && *options.max_edge != 0 &&
                      std::max(header->width, header->height) > *options.max_edge;
  std::vector<Candidate> candidates;
  bool search = true;
  // A quick lossless rewrite comes first and bounds the search: in libjpeg's fixed progression
  // (two to four times quicker than mozjpeg's searched scans, 0.1 to 6.4 % larger on 30
  // wallpapers), or in one sequential scan where a lossy search follows and the searched one is
  // made when it could win (three times quicker again, 2 % under to 4.5 % over the fixed one).
  // The searched one (its scans chosen on bands of rows where they agree, RewriteScans::banded) is
  // made too and the smaller kept, unless a Score search ends with a passing candidate under
  // kScanSearchGain of the first (kSequentialScanGain of a sequential one): it could not win
  // then. A search that foretells its best encode near the ceiling asks for it before its
  // whole-picture encodes (`smaller`).
  bool rewritten = false;
  // The rewrite in searched scans is made (once) for pictures up to kScanSearchPixels.
  const bool scan_search = std::uint64_t{header->width} * header->height <= kScanSearchPixels;
  const bool lossy = !header->cmyk && options.goal.mode != QualityGoal::Mode::lossless;
  const RewriteScans first_scans = scan_search && lossy ? RewriteScans::sequential : RewriteScans::fixed;
  bool searched_rewrite = false;
  const auto rewrite = [&](bool search_scans) -> StopOr<std::string> {
    const RewriteScans scans = search_scans ? RewriteScans::banded : first_scans;
    const double from = jpeg_tracing() ? jpeg_trace_ms() : 0.0;
    auto transcoded = transcode_jpeg_lossless(bytes, options.metadata, kept, options.cancel, scans);
    if (jpeg_tracing())
      jpeg_trace("rewrite %s -> %zu B %.0f ms",
                 search_scans ? "searched" : scans == RewriteScans::sequential ? "sequential" : "fixed",
                 transcoded.ok() ? transcoded->size() : size_t{0}, jpeg_trace_ms() - from);
    if (!transcoded.ok()) {
      if (transcoded.error().code == ErrorCode::cancelled) return Stop::cancel();
      return Stop::fail(std::move(transcoded).error());
    }
    count_probe(options);
    return std::move(*transcoded);
  };
  if (!resize || header->cmyk) {
    auto transcoded = rewrite(false);
    if (!transcoded.ok()) return std::move(transcoded).error();
    candidates.push_back(Candidate{std::move(*transcoded), 100.0, kNoQuality});
    rewritten = true;
    // CMYK and YCCK sources are never decoded, re-encoded or resized.
    search = lossy;
  }
  if (search) {
    if (options.cancelled()) return Stop::cancel();
    auto decoded = decode_jpeg(bytes, options.cancel);
    if (!decoded.ok()) {
      if (decoded.error().code == ErrorCode::cancelled) return Stop::cancel();
      return Stop::fail(std::move(decoded).error());
    }
    auto fitted = fit_within_max_edge(options.max_edge, std::move(*decoded));
    if (!fitted.ok()) return Stop::fail(std::move(fitted).error());
    std::optional<size_t> ceiling;
    if (!candidates.empty()) ceiling = candidates[0].bytes.size();
    // The source's own quality starts the search: a camera's photo needs about as much.
    std::optional<uint32_t> start;
    if (header->quality > 0 && !fitted->second) start = uint32_t(header->quality);
    // The rewrite in searched scans, when the search asks for it before its end.
    SmallerCeiling smaller;
    if (rewritten && scan_search) smaller = [&]() -> StopOr<size_t> {
      if (!searched_rewrite) {
        auto searched = rewrite(true);
        if (!searched.ok()) return std::move(searched).error();
        searched_rewrite = true;
        if (searched->size() < candidates[0].bytes.size()) candidates[0].bytes = std::move(*searched);
      }
      return candidates[0].bytes.size();
    };
    auto found = search_jpeg(options, fitted->first, kept, ceiling, start, smaller);
    if (!found.ok()) return std::move(found).error();
    for (auto& c : *found) candidates.push_back(std::move(c));
    if (resize && options.goal.mode == QualityGoal::Mode::score &&
        !goal_met(options.goal, candidates)) {
      auto fallback = jpeg_q100_candidate(options, fitted->first, kept);
      if (!fallback.ok()) return std::move(fallback).error();
      candidates.push_back(std::move(*fallback));
    }
  }
  if (rewritten && scan_search && !searched_rewrite) {
    const double gain = first_scans == RewriteScans::sequential ? kSequentialScanGain : kScanSearchGain;
    const double bound = gain * double(candidates[0].bytes.size());
    const bool beaten = options.goal.mode == QualityGoal::Mode::score &&
                        std::any_of(candidates.begin() + 1, candidates.end(), [&](const Candidate& c) {
                          return options.goal.passes(c.score) && double(c.bytes.size()) < bound;
                        });
    if (!beaten) {
      if (options.cancelled()) return Stop::cancel();
      auto searched = rewrite(true);
      if (!searched.ok()) return std::move(searched).error();
      if (searched->size() < candidates[0].bytes.size()) candidates[0].bytes = std::move(*searched);
    }
  }
  auto chosen = pick_candidate(options, std::move(candidates));
  if (chosen.ok()) jpeg_trace("chosen %zu B score %.2f", chosen->bytes.size(), chosen->score);
  if (!chosen.ok()) return Stop::fail(std::move(chosen).error());
  ImageDriverResult result;
  result.bytes = std::move(chosen->bytes);
  result.score = chosen->score;
  result.format = FileFormat::jpeg;
  return result;
}

}  // namespace qm
