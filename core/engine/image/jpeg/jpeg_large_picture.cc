#include "engine/image/jpeg/jpeg_large_picture.h"

#include <algorithm>
#include <cmath>

#include "engine/image/jpeg/jpeg_sample_settle.h"
#include "quality/banded_score.h"

namespace qm {

namespace {

// Best-profile encodes of a huge picture's bands (jpeg_bands) that steer its quality before the
// whole picture is encoded: the sample's tiles hold only its most detailed parts, and on a flat
// drawing of 100 MP they scored 92 at every quality where the whole picture scored 80.
constexpr int kBandSteerSteps = 5;

// Score points under the passing line at which a whole encode's forecast (jpeg_passing_forecast)
// is taken as passing, when it decides whether a miss steps up: a forecast of a few qualities
// ahead was within about a point on wallpaper photos, and a wrong stop keeps the larger rewrite.
constexpr double kForecastSlack = 0.5;

// The bands' score of an encode of them: decoded and scored whole, band of rows by band of
// rows (banded_ssimulacra2), against black and white for translucent bands as a verdict does.
StopOr<double> bands_score(const RgbaImage& bands, bool translucent, const std::string& bytes,
                           const CancelTest& cancel) {
  auto decoded = jpeg_step(decode_jpeg(bytes, cancel));
  if (!decoded.ok()) return std::move(decoded).error();
  const CancelTest test = cancel ? cancel : CancelTest(never_cancelled);
  auto score = banded_ssimulacra2(bands, *decoded, translucent, 0.0f, test);
  if (score && translucent) {
    const auto white = banded_ssimulacra2(bands, *decoded, true, 1.0f, test);
    score = white ? std::optional<double>(std::fmin(*score, *white)) : std::nullopt;
  }
  if (!score) return Stop::cancel();
  return std::clamp(*score, -100.0, 100.0);
}

}  // namespace

StopOr<void> JpegCeiling::tighten(double foretold_bytes) {
  if (!smaller || asked || !bytes || foretold_bytes < kSmallerCeilingShare * double(*bytes)) return {};
  auto tighter = smaller();
  if (!tighter.ok()) return std::move(tighter).error();
  asked = true;
  bytes = std::min(*bytes, *tighter);
  return {};
}

StopOr<std::optional<JpegBandSteer>> steer_jpeg_by_bands(const JpegSearchClosure& across,
                                                          ImageEncodeOptions& options, uint32_t quality,
                                                          JpegChroma chroma, JpegProfile best) {
  using Found = std::optional<JpegBandSteer>;
  const bool translucent = has_translucent_pixel(across.image8);
  const double goal = options.goal.score;
  std::optional<std::pair<uint32_t, double>> miss, pass;
  std::optional<size_t> pass_bytes;
  double slope = kSettleSlope;
  for (int step = 0; step < kBandSteerSteps; ++step) {
    if (options.cancelled()) return Stop::cancel();
    auto bytes = jpeg_encode_step(across, float(quality), chroma, best);
    if (!bytes.ok()) return std::move(bytes).error();
    count_probe(options);
    auto score = bands_score(across.image8, translucent, *bytes, options.cancel);
    if (!score.ok()) return std::move(score).error();
    const auto seen_from = [&](const std::optional<std::pair<uint32_t, double>>& other) {
      return (*score - other->second) / (double(quality) - double(other->first));
    };
    if (options.goal.passes(*score)) {
      if (miss && quality > miss->first && std::isfinite(seen_from(miss)) && seen_from(miss) > 0)
        slope = std::clamp(seen_from(miss), kSettleSlopeMin, 5.0);
      pass = std::pair{quality, *score};
      pass_bytes = bytes->size();
      if (!(*score > goal + kLandSlack) || quality <= kJpegLow) break;
      const double drop = std::floor((*score - goal - kLandAim) / slope);
      int64_t next = int64_t(quality) - int64_t(std::isfinite(drop) ? std::clamp(drop, 1.0, 30.0) : 1.0);
      if (miss && next <= int64_t(miss->first)) next = (int64_t(miss->first) + quality) / 2;
      next = std::max<int64_t>(next, kJpegLow);
      if (next >= int64_t(quality) || (miss && next <= int64_t(miss->first))) break;
      quality = uint32_t(next);
      continue;
    }
    if (quality >= 100) break;
    if (miss && miss->first < quality) {
      const double seen = seen_from(miss);
      // A step that gained next to nothing, or whose gain kept up to quality 100 falls short:
      // the goal is out of reach.
      if (!pass && (!(*score - miss->second >= kSettleFlat) ||
                    !(*score + kSettleReachFactor * seen * double(100 - quality) >= goal - kScoreTolerance)))
        break;
      if (std::isfinite(seen)) slope = std::clamp(seen, kSettleSlopeMin, kSettleSlope);
    }
    miss = std::pair{quality, *score};
    uint32_t next;
    if (pass) {
      next = (miss->first + pass->first) / 2;
      if (next <= miss->first) break;
    } else {
      const double gap = goal + 0.25 - *score;
      const double rise = std::isfinite(gap) ? std::clamp(std::ceil(gap / slope), 1.0, kSettleRiseMax) : 1.0;
      next = std::min<uint32_t>(100, quality + uint32_t(rise));
    }
    quality = next;
  }
  if (!pass) return Found{};
  return Found{JpegBandSteer{pass->first, *pass_bytes}};
}

StopOr<JpegWholeForecast> jpeg_foretell_whole(const JpegSearchClosure& closure, ImageEncodeOptions& options,
                                              JpegBandScans& band_scans, std::optional<JpegSample>& sample,
                                              uint32_t quality, JpegChroma chroma, JpegProfile best, bool huge,
                                              JpegCeiling& ceiling) {
  JpegWholeForecast out;
  const std::optional<RgbaImage>& bands = band_scans.bands;
  bool use_bands = huge && bands;
  std::optional<size_t> band_best_bytes;
  if (use_bands) {
    // The whole picture is encoded at the quality its bands pass at, or not at all.
    sample.reset();
    const JpegSearchClosure across{*bands, closure.kept, options, closure.reference, nullptr, nullptr, nullptr, false,
                                   &band_scans};
    auto steered = steer_jpeg_by_bands(across, options, quality, chroma, best);
    if (!steered.ok()) return std::move(steered).error();
    if (!*steered) {
      out.none = true;
      return out;
    }
    quality = (*steered)->quality;
    band_best_bytes = (*steered)->bytes;
    out.steered_by_bands = true;
  }
  if (ceiling.bytes) {
    // The whole picture's best-profile bytes, foretold by its quick probe and the share the
    // best profile takes of the quick probe on bands across the picture (the tiles hold only
    // its most detailed parts, where that share is larger). That share is under one (trellis,
    // optimised Huffman tables), so a quick probe under the ceiling foretells nothing that
    // counts (only a foretelling at or over the ceiling does): its bands are not encoded then.
    auto whole_probe = jpeg_encode_step(closure, float(quality), chroma, JpegProfile::probe);
    if (!whole_probe.ok()) return std::move(whole_probe).error();
    if (whole_probe->size() >= *ceiling.bytes) use_bands = bool(bands);
    if (use_bands) {
      const JpegSearchClosure across{*bands, closure.kept, options, closure.reference, nullptr, nullptr, nullptr, false,
                                     &band_scans};
      if (!band_best_bytes) {
        auto band_best = jpeg_encode_step(across, float(quality), chroma, best);
        if (!band_best.ok()) return std::move(band_best).error();
        band_best_bytes = band_best->size();
      }
      auto band_probe = jpeg_encode_step(across, float(quality), chroma, JpegProfile::probe);
      if (!band_probe.ok()) return std::move(band_probe).error();
      out.foretold = double(whole_probe->size()) * double(*band_best_bytes) /
                     double(std::max<size_t>(band_probe->size(), 1));
    }
    // The whole picture's encodes that cannot beat the smaller rewrite are then not made.
    if (out.foretold) {
      auto tightened = ceiling.tighten(*out.foretold);
      if (!tightened.ok()) return std::move(tightened).error();
    }
  }
  out.quality = quality;
  return out;
}

JpegCanStepUp jpeg_band_step_up(const std::map<uint32_t, double>& line, ImageEncodeOptions& options,
                                JpegBandScans& band_scans, const JpegSearchClosure& closure, JpegChroma chroma,
                                JpegProfile best, size_t limit, JpegCeiling& ceiling) {
  return [&line, &options, &band_scans, &closure, chroma, best, limit, &ceiling](const Candidate& miss,
                                                                               uint32_t next) -> StopOr<bool> {
    std::optional<uint32_t> needed = next;
    if (line.size() >= 2)
      needed = jpeg_passing_forecast(line, miss.quality, miss.score,
                                     options.goal.score - kScoreTolerance - kForecastSlack);
    if (!needed) return false;
    const JpegSearchClosure across{*band_scans.bands, closure.kept, options, closure.reference, nullptr, nullptr,
                                   nullptr, false, &band_scans};
    const auto band_bytes = [&](uint32_t q) -> StopOr<size_t> {
      const auto known = band_scans.bytes.find({int(q), 0, chroma, best});
      if (known != band_scans.bytes.end()) return known->second;
      auto made = jpeg_encode_step(across, float(q), chroma, best);
      if (!made.ok()) return std::move(made).error();
      return made->size();
    };
    auto at_miss = band_bytes(miss.quality);
    if (!at_miss.ok()) return std::move(at_miss).error();
    auto at_pass = band_bytes(*needed);
    if (!at_pass.ok()) return std::move(at_pass).error();
    const double foretold = double(miss.bytes.size()) * double(*at_pass) / double(std::max<size_t>(*at_miss, 1));
    // The step is made only where it can beat the smaller rewrite too.
    auto tightened = ceiling.tighten(foretold);
    if (!tightened.ok()) return std::move(tightened).error();
    return foretold < double(std::min(limit, ceiling.bytes.value_or(SIZE_MAX)));
  };
}

}  // namespace qm
