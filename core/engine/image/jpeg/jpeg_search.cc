#include "engine/image/jpeg/jpeg_search.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>

#include "engine/image/jpeg/jpeg_chroma_choice.h"
#include "engine/image/jpeg/jpeg_codec.h"
#include "engine/image/jpeg/jpeg_large_picture.h"
#include "engine/image/jpeg/jpeg_sample.h"
#include "engine/image/jpeg/jpeg_sample_settle.h"
#include "engine/image/jpeg/jpeg_settle.h"
#include "engine/image/jpeg/jpeg_standard_tables.h"
#include "engine/image/jpeg/jpeg_trace.h"
#include "engine/image/jpeg/looks_like_graphics.h"
#include "imagesource/jpeg_block_cache.h"
#include "platform/free_memory.h"
#include "quality/metric_coverage.h"
#include "quality/recursive_gaussian.h"

namespace qm {

namespace {

// Score points added to the whole picture's score that the sample foretells for the best encode
// (its sample score moved by what the standard encode scored whole against its sample): on a
// wallpaper photo the two profiles' moves differed by about a point.
constexpr double kForetoldScoreMargin = 1.0;

// The planes a search's scoring holds at most, as the job estimates count them: 120 bytes a scored
// pixel, and for a picture scored on tiles its whole-picture verdict's 44 bytes a pixel (a band
// of rows at a time past kWholeKeepPixels).
size_t search_plane_bytes(uint32_t width, uint32_t height) {
  const uint64_t pixels = uint64_t{width} * height;
  uint64_t bytes = 120 * metric_scored_pixels(width, height);
  if (!metric_scores_whole(width, height)) bytes += 44 * std::min<uint64_t>(pixels, kWholeKeepPixels);
  return size_t(bytes);
}

// The search of search_jpeg. With `only`, that passing probe is settled and landed without a
// search of its own; else, when the other chroma's passing probe is within a tenth of the chosen
// one's bytes, it is handed back in `runner_up` (pictures scored whole only).
StopOr<std::vector<Candidate>> search_jpeg_choice(ImageEncodeOptions& options, const RgbaImage& image,
                                                  const KeptMetadata& kept, std::optional<size_t> ceiling_bytes,
                                                  std::optional<uint32_t> start, const JpegProbed* only,
                                                  std::optional<JpegProbed>* runner_up, const SmallerCeiling& smaller) {
  // The ceiling a passing standard encode lands under, whatever `smaller` gives later.
  const std::optional<size_t> first_ceiling = ceiling_bytes;
  JpegCeiling ceiling{ceiling_bytes, smaller};
  std::optional<RgbaImage> copy;
  const RgbaImage& image8 = jpeg_eight_bit(image, copy);
  // Probes are steered by the metric's reference (seven tiles of a large picture); what the
  // search hands back is scored on the whole picture.
  MetricReference reference = prepare_reference(image);
  WholeScorer whole(image, &reference);
  RgbaImage decoded;
  const bool full_chroma = looks_like_graphics(image8);
  JpegBandScans band_scans(image8);
  const JpegSearchClosure closure{image8, kept, options, reference, &whole, &decoded, nullptr, false, &band_scans};
  const JpegSearchClosure steer{image8, kept, options, reference};

  if (options.goal.mode == QualityGoal::Mode::lossless) {
    auto made = jpeg_candidate(closure, 100, chroma_of(full_chroma));
    if (!made.ok()) return std::move(made).error();
    return std::vector<Candidate>{Candidate{std::move(made->bytes), made->score, 100}};
  }

  // A Bytes search measures every probe as written; a Score search probes with the quick
  // profile and settles its choice with the best one.
  const bool score_goal = options.goal.mode == QualityGoal::Mode::score;
  const bool huge = uint64_t{image.width} * image.height > kStandardTryPixels;
  // A picture scored on tiles probes its sample (none when it is scored whole).
  std::optional<JpegSample> sample;
  // The sample takes the tiles' planes: the whole picture is then scored whole only.
  if (score_goal) sample = jpeg_sample(image8, std::move(reference));
  // What the probes encode and score: the sample, or the picture itself.
  std::vector<RgbaImage> sample_parts;  // the sample's tiles of each probe
  // The sample's encodes are scored and weighed against each other only, never kept: they skip
  // mozjpeg's scan search.
  const JpegSearchClosure probed = sample ? JpegSearchClosure{sample->image, kept, options, sample->reference,
                                                              nullptr, nullptr, &sample_parts, true}
                                          : score_goal ? closure : steer;
  const uint32_t low = score_goal ? kJpegLow : kJpegLowBytes;
  JpegQuickProbes probes{.closure = probed,
                         .picture = image8,
                         .options = options,
                         .profile = score_goal ? JpegProfile::probe : JpegProfile::best,
                         .low = low,
                         .high = score_goal ? kJpegHighScore : kJpegHigh,
                         .scores = {},
                         .half_bytes = {}};
  const bool drawn = jpeg_searched_as_drawing(image8, score_goal, full_chroma, sample.has_value());
  const JpegChroma first_chroma = drawn ? JpegChroma::wide : chroma_of(full_chroma);
  const uint32_t first_start =
      score_goal && start ? std::clamp<uint32_t>(*start, low, kJpegHighScore) : kJpegStart;
  auto winner = only ? StopOr<std::optional<Candidate>>(std::optional<Candidate>{})
                     : probes.search(first_chroma, probes.profile, first_start);
  if (!winner.ok()) return std::move(winner).error();
  if (!score_goal) {
    if (!*winner) return std::vector<Candidate>{};
    Candidate& found = **winner;
    if (!metric_scores_whole(image.width, image.height)) {
      auto score = jpeg_score_step(closure, found.bytes);
      if (!score.ok()) return std::move(score).error();
      found.score = *score;
    }
    return std::vector<Candidate>{std::move(found)};
  }

  auto choice = jpeg_choose_chroma(probes, std::move(*winner), first_chroma, drawn, full_chroma, sample.has_value(),
                                   only, runner_up);
  if (!choice.ok()) return std::move(choice).error();
  if (choice->passing.empty()) return std::vector<Candidate>{};
  if (choice->best_searched && !sample) return std::vector<Candidate>{std::move(choice->passing[0].candidate)};
  std::optional<std::string>& best_encode = choice->best_encode;
  const JpegProbed& chosen = choice->chosen();
  uint32_t quality = chosen.candidate.quality;
  // A picture scored on tiles tries the standard tables on its sample, at the quality found there.
  const bool tiled = sample.has_value();
  JpegSampleSettled settled_sample;
  JpegWholeForecast whole_forecast;
  std::optional<double> shift;  // the standard encode's whole score less its sample score
  std::map<uint32_t, double> sample_line;  // the best profile's scores on the sample, by quality
  if (sample) {
    auto settled = jpeg_settle_on_sample(probes, chosen, best_encode, choice->best_searched, huge, sample_line);
    if (!settled.ok()) return std::move(settled).error();
    settled_sample = std::move(*settled);
    auto forecast = jpeg_foretell_whole(closure, options, band_scans, sample, settled_sample.quality, chosen.chroma,
                                        probes.best_for(chosen.chroma), huge, ceiling);
    if (!forecast.ok()) return std::move(forecast).error();
    if (forecast->none) return std::vector<Candidate>{};
    whole_forecast = std::move(*forecast);
    quality = whole_forecast.quality;
    // Only the whole picture's encodes follow: a huge picture's probes give what they held back
    // to the system before the largest buffers of the job are taken. A smaller one keeps it
    // (trimming returns the free pages of every lane's heap, and the jobs fault them in again).
    sample.reset();
    if (huge) release_free_memory();
  }
  if (settled_sample.standard_quality) {
    if (options.cancelled()) return Stop::cancel();
    const uint32_t standard_quality = *settled_sample.standard_quality;
    auto made = jpeg_candidate(closure, int32_t(standard_quality), chosen.chroma, JpegProfile::standard);
    if (!made.ok()) return std::move(made).error();
    count_probe(options);
    shift = made->score - *settled_sample.standard_sample;
    if (options.goal.passes(made->score) && made->bytes.size() < first_ceiling.value_or(SIZE_MAX)) {
      auto landed = jpeg_land(closure, options, chosen.chroma,
                              Candidate{std::move(made->bytes), made->score, standard_quality}, std::nullopt,
                              JpegProfile::standard);
      if (!landed.ok()) return std::move(landed).error();
      return std::vector<Candidate>{std::move(*landed)};
    }
  }
  // Foretold well over the ceiling, the best profile's encode cannot win.
  const std::optional<double>& foretold = whole_forecast.foretold;  // the whole picture's best-profile bytes
  if (foretold && ceiling.bytes && *foretold > kCeilingSlack * double(*ceiling.bytes)) return std::vector<Candidate>{};
  // The best encode's whole score as the sample and the standard encode foretell it (generously).
  const bool score_foretold = shift && settled_sample.sample_best;
  const double foretold_score = score_foretold ? *settled_sample.sample_best + *shift + kForetoldScoreMargin : 0.0;
  // Foretold at the ceiling and missing the goal, it could only step up, adding bytes.
  if (foretold && ceiling.bytes && *foretold >= double(*ceiling.bytes) && score_foretold &&
      !options.goal.passes(foretold_score))
    return std::vector<Candidate>{};
  if (options.cancelled()) return Stop::cancel();
  if (!best_encode) {
    auto made = jpeg_encode_step(closure, float(quality), chosen.chroma, JpegProfile::best);
    if (!made.ok()) return std::move(made).error();
    count_probe(options);
    best_encode = std::move(*made);
  }
  std::string first = std::move(*best_encode);
  const size_t first_size = first.size();
  const size_t limit = ceiling.bytes.value_or(SIZE_MAX);
  // An encode over the ceiling by less than kCeilingSlack may still land under it; what ends at
  // or over the ceiling is no candidate.
  const bool within_reach = double(first_size) < kCeilingSlack * double(limit);
  const auto under_ceiling = [&](Candidate found) {
    if (found.bytes.size() >= limit) return std::vector<Candidate>{};
    return std::vector<Candidate>{std::move(found)};
  };
  if (huge) {
    if (!within_reach) return std::vector<Candidate>{};
    // Steered by its bands, the whole picture gets one step up at most and no landing: each
    // verdict of 100 MP takes as long as the rest of the search.
    const int steps = whole_forecast.steered_by_bands ? 1 : kSettleSteps;
    auto settled =
        jpeg_settle(closure, options, quality, chosen.chroma, std::move(first), JpegProfile::best, limit, steps);
    if (!settled.ok()) return std::move(settled).error();
    if (whole_forecast.steered_by_bands) return under_ceiling(std::move(settled->candidate));
    const auto miss = settled->miss;
    auto back = jpeg_settle_back(closure, options, chosen.chroma, std::move(*settled));
    if (!back.ok()) return std::move(back).error();
    auto landed = jpeg_land(closure, options, chosen.chroma, std::move(*back), miss);
    if (!landed.ok()) return std::move(landed).error();
    return under_ceiling(std::move(*landed));
  }
  // A passing standard candidate under the best encode's bytes wins whatever that encode scores
  // (a settle step only adds bytes), so the best encode is scored only when there is none.
  JpegStandardTables tables{.chroma = chosen.chroma, .sequential = {}, .written = {}, .scores = {}, .foretell = {}};
  StopOr<std::optional<Candidate>> standard = std::optional<Candidate>{};
  if (!tiled && (chosen.chroma == JpegChroma::full || quality >= kStandardTryQuality)) {
    standard = jpeg_standard_candidate(closure, options, tables, std::min(first_size, limit) - 1);
    if (!standard.ok()) return std::move(standard).error();
    if (*standard) {
      // Its quality was the highest fitting the budget: one passing well over the goal lands.
      const uint32_t found = (*standard)->quality;
      auto landed = jpeg_land(closure, options, chosen.chroma, std::move(**standard),
                              tables.miss_under(options.goal, found), JpegProfile::standard);
      if (!landed.ok()) return std::move(landed).error();
      return std::vector<Candidate>{std::move(*landed)};
    }
  }
  if (!within_reach) return std::vector<Candidate>{};
  // At or over the ceiling it wins only by landing under it, from a pass well over the goal.
  if (first_size >= limit && score_foretold && !(foretold_score > options.goal.score + kLandSlack))
    return std::vector<Candidate>{};
  // A picture scored on tiles whose whole encode misses steps up only where the sample's probes
  // foretell a pass in fewer bytes than the ceiling (jpeg_band_step_up), to the quality where the
  // sample's scores foretell it (jpeg_sample_aim_up).
  const std::map<uint32_t, double>& line = probes.scores[chosen.chroma];
  JpegCanStepUp can_step_up;
  if (tiled && band_scans.bands)
    can_step_up = jpeg_band_step_up(line, options, band_scans, closure, chosen.chroma,
                                    probes.best_for(chosen.chroma), limit, ceiling);
  JpegAimUp aim_up;
  if (tiled) aim_up = jpeg_sample_aim_up(sample_line.size() >= 2 ? sample_line : line, options);
  auto settled = jpeg_settle(closure, options, quality, chosen.chroma, std::move(first), JpegProfile::best, limit,
                             kSettleSteps, can_step_up, aim_up);
  if (!settled.ok()) return std::move(settled).error();
  const Candidate& stepped = settled->candidate;
  if (!tiled && options.goal.passes(stepped.score) && stepped.bytes.size() > first_size) {
    // The settle stepped up, so trellis cost this picture more than the quick probes showed:
    // the standard tables get the larger budget at any quality.
    standard = jpeg_standard_candidate(closure, options, tables, std::min(stepped.bytes.size(), limit) - 1);
    if (!standard.ok()) return std::move(standard).error();
  }
  std::optional<Candidate>& other = *standard;
  if (other && (!options.goal.passes(stepped.score) || other->bytes.size() < stepped.bytes.size())) {
    auto landed = jpeg_land(closure, options, chosen.chroma, std::move(*other),
                            tables.miss_under(options.goal, other->quality), JpegProfile::standard);
    if (!landed.ok()) return std::move(landed).error();
    return std::vector<Candidate>{std::move(*landed)};
  }
  // Only the settled encode is left to win: it steps back where it passed well over the goal.
  const auto miss = settled->miss;
  auto back = jpeg_settle_back(closure, options, chosen.chroma, std::move(*settled));
  if (!back.ok()) return std::move(back).error();
  auto landed = jpeg_land(closure, options, chosen.chroma, std::move(*back), miss);
  if (!landed.ok()) return std::move(landed).error();
  return under_ceiling(std::move(*landed));
}

}  // namespace

StopOr<std::vector<Candidate>> search_jpeg(ImageEncodeOptions& options, const RgbaImage& image,
                                           const KeptMetadata& kept, std::optional<size_t> ceiling,
                                           std::optional<uint32_t> start, const SmallerCeiling& smaller) {
  // The scoring's planes, as the job's estimate counts them, stay kept for the lane's next job.
  const PlaneBlockReserve warm_planes(search_plane_bytes(image.width, image.height));
  jpeg_trace_width = image.width;
  jpeg_trace_height = image.height;
  jpeg_trace("search goal %.2f ceiling %zu start %u", options.goal.score, ceiling.value_or(0), start.value_or(0));
  // Each encode and decode of the picture reuses the last one's arrays of coefficients.
  imgsrc::JpegBlockCache warm_blocks(
      imgsrc::jpeg_block_cache_bytes(std::uint64_t{image.width} * image.height));
  std::optional<JpegProbed> second;
  auto found = search_jpeg_choice(options, image, kept, ceiling, start, nullptr, &second, smaller);
  if (found.ok())
    for (const Candidate& c : *found) jpeg_trace("candidate q%u %zu B score %.2f", c.quality, c.bytes.size(), c.score);
  if (!found.ok() || !second) return found;
  auto other = search_jpeg_choice(options, image, kept, ceiling, start, &*second, nullptr, smaller);
  if (!other.ok()) return std::move(other).error();
  // The smaller passing candidate of the two chroma choices.
  const auto smallest = [&](const std::vector<Candidate>& list) {
    const Candidate* out = nullptr;
    for (const Candidate& c : list)
      if (options.goal.passes(c.score) && (!out || c.bytes.size() < out->bytes.size())) out = &c;
    return out;
  };
  const Candidate* mine = smallest(*found);
  const Candidate* theirs = smallest(*other);
  if (theirs && (!mine || theirs->bytes.size() < mine->bytes.size())) return std::move(*other);
  return found;
}

StopOr<Candidate> jpeg_q100_scored(ImageEncodeOptions& options, const RgbaImage& image,
                                   const KeptMetadata& kept) {
  const MetricReference reference = prepare_reference(image);
  WholeScorer whole(image, &reference);
  std::optional<RgbaImage> copy;
  auto made = jpeg_candidate({jpeg_eight_bit(image, copy), kept, options, reference, &whole}, 100, JpegChroma::full);
  if (!made.ok()) return std::move(made).error();
  return Candidate{std::move(made->bytes), made->score, 100};
}

StopOr<Candidate> jpeg_q100_candidate(ImageEncodeOptions& options, const RgbaImage& image,
                                      const KeptMetadata& kept) {
  auto made = jpeg_q100_scored(options, image, kept);
  if (made.ok()) count_probe(options);
  return made;
}

bool goal_met(const QualityGoal& goal, const std::vector<Candidate>& candidates) {
  for (const auto& c : candidates) switch (goal.mode) {
      case QualityGoal::Mode::lossless:
        return true;
      case QualityGoal::Mode::score:
        if (goal.passes(c.score)) return true;
        break;
      case QualityGoal::Mode::bytes:
        if (c.bytes.size() <= goal.bytes) return true;
        break;
    }
  return false;
}

}  // namespace qm
