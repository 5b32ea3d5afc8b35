#include "engine/image/jpeg/jpeg_chroma_choice.h"

#include <algorithm>
#include <cmath>

#include "engine/image/jpeg/looks_like_graphics.h"

namespace qm {

namespace {

// Qualities under the 4:2:0 winner's at which 4:4:4 is probed first: at equal score it needs a
// few less.
constexpr uint32_t kFullChromaDrop = 5;
// A flat drawing's chroma choices whose quick probe is larger than the smallest by more than
// this share get no best-profile encode: trellis narrows the gap by a few percent at most.
constexpr double kDrawnProbeSlack = 1.10;
// The highest 4:2:2 winner's quality of a flat drawing at which coarse chroma steps are searched
// too: they need more quality than 4:2:2 for its score. On ten wallpaper photos taken for flat
// drawings, at the 4:2:2 winner's 94 they scored 4 to 6 points under it and missed at 100 too.
constexpr uint32_t kCoarseChromaTop = 90;
// How far under the goal a flat drawing's 4:2:0 probe may score and 4:2:0 still be searched.
constexpr double kDrawnHalfReach = 2.0;

bool probed_by_size(const JpegProbed& a, const JpegProbed& b) {
  return a.candidate.bytes.size() < b.candidate.bytes.size();
}

// The growth of quick probes' log bytes per score point between the probe at `passing` and the
// highest probed quality under it; none without such a pair, or where bytes do not grow with the
// score there.
std::optional<double> bytes_growth(const std::map<uint32_t, double>& scores,
                                   const std::map<uint32_t, size_t>& bytes_by_quality, uint32_t passing) {
  const auto top = scores.find(passing);
  if (top == scores.end() || top == scores.begin() || !bytes_by_quality.contains(passing)) return std::nullopt;
  const auto below = std::prev(top);
  if (!bytes_by_quality.contains(below->first)) return std::nullopt;
  const double gain = top->second - below->second;
  const double growth =
      std::log(double(bytes_by_quality.at(passing)) / double(std::max<size_t>(bytes_by_quality.at(below->first), 1))) /
      gain;
  if (!(gain > 0) || !std::isfinite(growth) || !(growth > 0)) return std::nullopt;
  return growth;
}

}  // namespace

StopOr<Encoded> JpegQuickProbes::at(uint32_t quality, JpegChroma chroma, JpegProfile with) {
  auto made = jpeg_candidate(closure, static_cast<int32_t>(quality), chroma, with);
  if (made.ok() && with == JpegProfile::probe) {
    scores[chroma][quality] = made->score;
    if (chroma == JpegChroma::half) half_bytes[quality] = made->bytes.size();
  }
  return made;
}

StopOr<std::optional<Candidate>> JpegQuickProbes::search(JpegChroma chroma, JpegProfile with, uint32_t start) {
  const CandidateFunction probe = [this, chroma, with](uint32_t quality, bool) { return at(quality, chroma, with); };
  return search_quality(options, low, high, start, probe, Finish{});
}

StopOr<std::optional<Candidate>> JpegQuickProbes::search_from(JpegChroma chroma, uint32_t start, Encoded first) {
  std::optional<Encoded> held = std::move(first);
  const CandidateFunction probe = [&, chroma, start](uint32_t quality, bool) -> StopOr<Encoded> {
    if (held && quality == start) {
      Encoded out = std::move(*held);
      held.reset();
      return out;
    }
    return at(quality, chroma, profile);
  };
  return search_quality(options, low, kJpegHighScore, start, probe, Finish{});
}

JpegProfile JpegQuickProbes::best_for(JpegChroma chroma) const {
  return affordable_profile(JpegProfile::best, picture.width, picture.height, picture.grey, chroma);
}

bool jpeg_searched_as_drawing(const RgbaImage& image8, bool score_goal, bool full_chroma, bool sampled) {
  return score_goal && !full_chroma && !image8.grey && looks_like_flat_drawing(image8) &&
         (!sampled || has_colour_marks(image8));
}

const JpegProbed& JpegChromaChoice::chosen() const {
  return *std::min_element(passing.begin(), passing.end(), probed_by_size);
}

StopOr<JpegChromaChoice> jpeg_choose_chroma(JpegQuickProbes& probes, std::optional<Candidate> winner,
                                            JpegChroma first_chroma, bool drawn, bool full_chroma, bool sampled,
                                            const JpegProbed* only, std::optional<JpegProbed>* runner_up) {
  ImageEncodeOptions& options = probes.options;
  JpegChromaChoice choice;
  std::vector<JpegProbed>& passing = choice.passing;
  if (winner) passing.push_back({std::move(*winner), first_chroma});
  if (only) {
    passing.push_back(*only);
  } else if (first_chroma == JpegChroma::half && (passing.empty() || passing[0].candidate.quality >= kJpegHigh)) {
    // Saturated colour that 4:2:0 blurs can keep a photo from the target below quality 95: the
    // search runs again at 4:4:4 over its own range, from the usual start (it needs far less
    // quality than 4:2:0 there).
    if (options.cancelled()) return Stop::cancel();
    auto full = probes.search(JpegChroma::full, probes.profile);
    if (!full.ok()) return std::move(full).error();
    if (*full) passing.push_back({std::move(**full), JpegChroma::full});
  } else if (drawn) {
    // Searched from the 4:2:2 winner's quality. Colour that 4:2:2 cannot keep below quality 95
    // is too fine for coarse chroma steps too: plain 4:4:4 is searched alone then.
    const bool fine = passing.empty() || passing[0].candidate.quality >= kJpegHigh;
    const uint32_t start = passing.empty() ? kJpegStart : passing[0].candidate.quality;
    for (const JpegChroma other : {JpegChroma::coarse, JpegChroma::full}) {
      if ((fine || start > kCoarseChromaTop) && other == JpegChroma::coarse) continue;
      if (options.cancelled()) return Stop::cancel();
      auto found = probes.search(other, probes.profile, start);
      if (!found.ok()) return std::move(found).error();
      if (*found) passing.push_back({std::move(**found), other});
    }
    // Smooth gradients with few marks keep best in plain 4:2:0: one probe a few qualities under
    // the 4:2:2 winner's decides whether it is searched.
    if (!passing.empty() && passing[0].chroma == JpegChroma::wide) {
      if (options.cancelled()) return Stop::cancel();
      const uint32_t half_start =
          std::max(probes.low, start > kFullChromaDrop ? start - kFullChromaDrop : probes.low);
      auto first = probes.at(half_start, JpegChroma::half, probes.profile);
      if (!first.ok()) return std::move(first).error();
      if (first->score >= options.goal.score - kDrawnHalfReach) {
        auto found = probes.search_from(JpegChroma::half, half_start, std::move(*first));
        if (!found.ok()) return std::move(found).error();
        if (*found) passing.push_back({std::move(**found), JpegChroma::half});
      } else {
        count_probe(options);
      }
    }
  } else if (!passing.empty() && first_chroma == JpegChroma::half) {
    // 4:4:4 reaches the same score a few qualities lower, sometimes in fewer bytes: one probe at
    // the quality it is predicted to need decides. Failing there in more bytes, it cannot win;
    // else its search starts there. On a sample, failing in fewer bytes, it is searched only
    // where its bytes, grown to the passing line kFullChromaPace times as fast as 4:2:0's grow
    // per score point, stay under the 4:2:0 winner's (on 30 wallpaper photos over 4 MP such a
    // search never won).
    if (options.cancelled()) return Stop::cancel();
    const Candidate& sub = passing[0].candidate;
    const uint32_t start =
        std::max(probes.low, sub.quality > kFullChromaDrop ? sub.quality - kFullChromaDrop : probes.low);
    auto first = probes.at(start, JpegChroma::full, probes.profile);
    if (!first.ok()) return std::move(first).error();
    bool can_win = options.goal.passes(first->score) || first->bytes.size() < sub.bytes.size();
    if (can_win && sampled && !options.goal.passes(first->score)) {
      const auto foretold = jpeg_bytes_at_score(probes.scores[JpegChroma::half], probes.half_bytes, sub.quality,
                                                double(first->bytes.size()), first->score,
                                                options.goal.score - kScoreTolerance, kFullChromaPace);
      can_win = !foretold || *foretold < double(sub.bytes.size());
    }
    if (can_win) {
      auto found = probes.search_from(JpegChroma::full, start, std::move(*first));
      if (!found.ok()) return std::move(found).error();
      if (*found) passing.push_back({std::move(**found), JpegChroma::full});
    } else {
      count_probe(options);
    }
  } else if (!passing.empty()) {
    // The other chroma at the winner's quality, scored only when it is the smaller: a larger
    // one is never chosen.
    if (options.cancelled()) return Stop::cancel();
    const uint32_t quality = passing[0].candidate.quality;
    auto other = jpeg_encode_step(probes.closure, float(quality), chroma_of(!full_chroma), probes.profile);
    if (!other.ok()) return std::move(other).error();
    count_probe(options);
    if (other->size() < passing[0].candidate.bytes.size()) {
      auto score = jpeg_score_step(probes.closure, *other);
      if (!score.ok()) return std::move(score).error();
      if (options.goal.passes(*score))
        passing.push_back({Candidate{std::move(*other), *score, quality}, chroma_of(!full_chroma)});
    }
  }
  if (runner_up && first_chroma == JpegChroma::half && !sampled && passing.size() == 2) {
    // The quick profile's bytes rank the chroma choices roughly: trellis and the standard tables
    // shrink 4:4:4 by a larger share, so a close second is settled too.
    const JpegProbed& small =
        passing[0].candidate.bytes.size() <= passing[1].candidate.bytes.size() ? passing[0] : passing[1];
    const JpegProbed& large = &small == &passing[0] ? passing[1] : passing[0];
    const std::optional<double> growth = bytes_growth(probes.scores[JpegChroma::half], probes.half_bytes,
                                                      passing[0].candidate.quality);
    if (jpeg_close_second(small, large, growth)) *runner_up = large;
  }
  if (passing.empty()) {
    // Where no quick probe passes, trellis quantisation may still reach the goal (it can score
    // far above them on small saturated details): the best profile searches at 4:4:4 itself.
    if (options.cancelled()) return Stop::cancel();
    auto best = probes.search(JpegChroma::full, probes.best_for(JpegChroma::full));
    if (!best.ok()) return std::move(best).error();
    if (!*best) return choice;
    passing.push_back({std::move(**best), JpegChroma::full});  // encoded whole below (on a sample)
    choice.best_searched = true;
    if (!sampled) return choice;
  }
  // The best profile's search made that encode already.
  if (choice.best_searched) choice.best_encode = passing[0].candidate.bytes;
  if (drawn && passing.size() > 1) {
    // Trellis quantisation shrinks the chroma choices by different shares, so their
    // best-profile encodes decide, between the probes within kDrawnProbeSlack of the smallest.
    const double smallest =
        double(std::min_element(passing.begin(), passing.end(), probed_by_size)->candidate.bytes.size());
    std::erase_if(passing,
                  [&](const JpegProbed& p) { return double(p.candidate.bytes.size()) > kDrawnProbeSlack * smallest; });
    if (passing.size() > 1) {
      for (JpegProbed& p : passing) {
        if (options.cancelled()) return Stop::cancel();
        auto made = jpeg_encode_step(probes.closure, float(p.candidate.quality), p.chroma, probes.best_for(p.chroma));
        if (!made.ok()) return std::move(made).error();
        count_probe(options);
        p.candidate.bytes = std::move(*made);
      }
      std::iter_swap(passing.begin(), std::min_element(passing.begin(), passing.end(), probed_by_size));
      passing.resize(1);
      choice.best_encode = std::move(passing[0].candidate.bytes);
    }
  }

  return choice;
}

bool jpeg_close_second(const JpegProbed& small, const JpegProbed& large, std::optional<double> growth) {
  const double bytes = double(large.candidate.bytes.size());
  const double pace = large.chroma == JpegChroma::full ? kFullChromaPace : 1.0;
  const double gap = small.candidate.score - large.candidate.score;
  const double level = growth ? bytes * std::exp(pace * *growth * gap) : bytes;
  return std::min(bytes, level) <= kChromaProbeSlack * double(small.candidate.bytes.size());
}

std::optional<double> jpeg_bytes_at_score(const std::map<uint32_t, double>& scores,
                                          const std::map<uint32_t, size_t>& bytes_by_quality, uint32_t passing,
                                          double bytes, double score, double pass, double pace) {
  const std::optional<double> growth = bytes_growth(scores, bytes_by_quality, passing);
  if (!growth) return std::nullopt;
  return bytes * std::exp(pace * *growth * std::max(pass - score, 0.0));
}

}  // namespace qm
