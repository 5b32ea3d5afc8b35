/*
 * Runs a caller's encode function at chosen qualities until its output meets a score or a byte
 * ceiling, then helps choose between finished candidates and fits pictures to a maximum edge. The
 * score search brackets the target with probes, has finish_winner turn the smallest passing one
 * into output, and lets judge correct that when a verdict is given. The byte search measures
 * finished sizes, drops the bytes and encodes the chosen quality once more. Both count probes in
 * options.probes, which drives the progress curve, and a stop or an error from a callback ends the
 * search at once.
 */
#include "engine/image/quality_search.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "imagesource/raster/resize.h"

namespace qm {

namespace {

constexpr int kMaxScoreProbes = 6;
constexpr int kMaxBisections = 9;
constexpr double kDefaultSlope = 0.6;  // score points per quality step before two probes differ

// A probe's numbers without its bytes, which wait in a map keyed by quality until a winner is
// known.
struct ProbeRecord {
  uint64_t size = 0;
  double score = 0.0;
  int64_t quality = 0;
};

// Halves move away from zero, so 68.5 becomes 69. The cast is undefined outside the int64_t range,
// so callers must rule out huge and non-finite values first.
int64_t round_half_away(double v) { return static_cast<int64_t>(std::round(v)); }

// A step of 2 to 25 quality points; a score that is not a number steps by 2.
int64_t clamp_step(double v) {
  // The negated comparison also catches NaN. A step of at least 2 leaves a quality in between:
  // after a fail at 68 and a pass at 70, 69 can still be probed.
  if (!(v >= 2.0)) return 2;
  if (v > 25.0) return 25;
  return static_cast<int64_t>(v);
}

CoreError unreachable(uint64_t smallest) {
  return core_error(ErrorCode::target_unreachable,
                    "the smallest this image gets is " + std::to_string(smallest) + " bytes");
}

StopOr<std::optional<Candidate>> finish_winner(ImageEncodeOptions& options,
                                               const CandidateFunction& candidate,
                                               const Finish& finish, Encoded winner,
                                               uint32_t win_quality);

// The upward and the downward loop each have this limit, so a verdict can cost up to six encodes
// on top of the probes.
constexpr int kVerdictSteps = 3;
constexpr double kVerdictSlack = 1.0;  // points over the goal a judged winner may keep

// The search's winner judged by the verdict: stepped up while the verdict misses (at most
// kVerdictSteps encodes, up to hi), then down while a lower quality passes in fewer bytes and
// the candidate is more than kVerdictSlack over the goal. `slope`: score points per quality step
// the probes saw. Each step encodes as the finish does (final, post step).
StopOr<Candidate> judge(ImageEncodeOptions& options, uint32_t lo, uint32_t hi,
                        const CandidateFunction& candidate, const Finish& finish,
                        const Verdict& verdict, Candidate won, double slope) {
  const QualityGoal& goal = options.goal;
  // Estimates aim a quarter point above the goal, so one that lands slightly low can still pass.
  const double aim = goal.score + 0.25;
  // Makes a deliverable candidate at q. The post step runs before the verdict, so score and size
  // both belong to the bytes that would be returned.
  auto make = [&](uint32_t q) -> StopOr<Candidate> {
    if (options.cancelled()) return Stop::cancel();
    auto made = candidate(q, true);
    if (!made.ok()) return std::move(made).error();
    count_probe(options);
    std::string bytes = std::move(made->bytes);
    if (finish.kind == SearchFinish::post_process) {
      auto post = finish.post(std::move(bytes));
      if (!post.ok()) return std::move(post).error();
      bytes = std::move(*post);
    }
    auto score = verdict(bytes);
    if (!score.ok()) return std::move(score).error();
    return Candidate{std::move(bytes), *score, q};
  };
  // The winner still carries the score its encode reported. Replacing it with the verdict's lets
  // both loops compare scores of one kind.
  auto score = verdict(won.bytes);
  if (!score.ok()) return std::move(score).error();
  won.score = *score;
  std::optional<std::pair<uint32_t, double>> miss;
  // Each step replaces the winner even if it still misses. When the steps or the range run out,
  // the failing candidate is returned as it is and the downward loop is skipped.
  for (int step = 0; step < kVerdictSteps && !goal.passes(won.score) && won.quality < hi; ++step) {
    miss = std::pair{won.quality, won.score};
    // With a goal of 80, a verdict of 78.05 and a slope of 0.6, ceil(2.2 / 0.6) raises the quality
    // by 4.
    const double r = std::ceil((aim - won.score) / slope);
    // The double is clamped before the cast, as converting an out-of-range value is undefined. A
    // NaN score gives a rise of 1.
    const int64_t rise = std::isfinite(r) ? std::clamp<int64_t>(int64_t(std::clamp(r, 1.0, 25.0)), 1, 25) : 1;
    const auto q = static_cast<uint32_t>(std::min<int64_t>(int64_t(won.quality) + rise, hi));
    auto up = make(q);
    if (!up.ok()) return std::move(up).error();
    // The divisor is at least 1, since the loop requires a quality below hi and the rise is at
    // least 1. A flat, falling or NaN result leaves the old slope in place, so it stays positive
    // for the divisions.
    const double seen = (up->score - won.score) / double(q - won.quality);
    if (std::isfinite(seen) && seen > 0.05) slope = std::min(seen, 5.0);
    won = std::move(*up);
  }
  for (int step = 0; step < kVerdictSteps && goal.passes(won.score) &&
                     won.score > goal.score + kVerdictSlack && won.quality > lo;
       ++step) {
    int64_t q;
    // With a known miss below, the next quality comes from the line between the two points. For a
    // goal of 80, a miss of 78.25 at 60 and a pass of 83.25 at 70 give 0.5 points per step, so
    // ceil(2 / 0.5) leads to 64.
    if (miss && miss->first < won.quality) {
      const double line = (won.score - miss->second) / double(won.quality - miss->first);
      if (!(line > 0)) break;
      const double rise = std::ceil((aim - miss->second) / line);
      q = int64_t(miss->first) + int64_t(std::isfinite(rise) ? std::clamp(rise, 1.0, 100.0) : 1.0);
    } else {
      // Without a miss the slope alone sets the drop: 3 points above the aim at 0.5 per step is 6
      // qualities down.
      const double drop = std::floor((won.score - aim) / slope);
      q = int64_t(won.quality) - int64_t(std::isfinite(drop) ? std::clamp(drop, 1.0, 25.0) : 1.0);
    }
    q = std::max<int64_t>(q, lo);
    // Only a quality strictly between the last miss and the winner can teach anything new.
    if (q >= int64_t(won.quality) || (miss && q <= int64_t(miss->first))) break;
    auto down = make(static_cast<uint32_t>(q));
    if (!down.ok()) return std::move(down).error();
    const double seen = (won.score - down->score) / double(int64_t(won.quality) - q);
    if (std::isfinite(seen) && seen > 0.05) slope = std::min(seen, 5.0);
    // A failed step down keeps the winner and becomes the new lower bound, which tightens the next
    // estimate.
    if (!goal.passes(down->score)) {
      miss = std::pair{down->quality, down->score};
      continue;
    }
    // A lower quality that saves no bytes is no gain, so the current winner stays.
    if (down->bytes.size() >= won.bytes.size()) break;
    won = std::move(*down);
  }
  return won;
}

StopOr<std::optional<Candidate>> search_score(ImageEncodeOptions& options, uint32_t lo,
                                              uint32_t hi, uint32_t start,
                                              const CandidateFunction& candidate,
                                              const Finish& finish, const Verdict& verdict) {
  const QualityGoal& goal = options.goal;
  // The search stops early on a passing score no more than 1.5 points above the goal.
  const double hi_ok = goal.score + 1.5, aim = goal.score + 0.25;
  int64_t q = start < lo ? lo : std::min(start, hi);
  std::vector<ProbeRecord> probes;
  std::map<int64_t, Encoded> kept;  // every probe's bytes until the winner is taken

  while (probes.size() < kMaxScoreProbes) {
    if (options.cancelled()) return Stop::cancel();
    auto made = candidate(static_cast<uint32_t>(q), false);
    if (!made.ok()) return std::move(made).error();
    count_probe(options);
    const double s = made->score;
    // The size has to be read before the next line moves the bytes away.
    probes.push_back({made->bytes.size(), s, q});
    kept[q] = std::move(*made);
    if (goal.passes(s) && s <= hi_ok) break;

    // These point into the probes vector, whose next push_back may move its elements, so they are
    // found afresh in every round.
    const ProbeRecord* pass = nullptr;  // lowest passing quality
    const ProbeRecord* fail = nullptr;  // highest failing quality
    for (const auto& p : probes) {
      if (goal.passes(p.score)) {
        if (!pass || p.quality < pass->quality) pass = &p;
      } else if (!fail || p.quality > fail->quality) {
        fail = &p;
      }
    }
    double slope = kDefaultSlope;
    if (probes.size() >= 2) {
      const auto& a = probes[probes.size() - 2];
      const auto& b = probes.back();
      if (a.quality != b.quality) {
        const double sl = (b.score - a.score) / double(b.quality - a.quality);
        // Slopes of 0.05 or less, including negative ones, are ignored, because dividing by them
        // would give huge or backward steps.
        if (sl > 0.05) slope = std::min(sl, 5.0);
      }
    }
    int64_t next;
    if (pass && fail) {
      // No untried quality lies between neighbours. Scores that do not rise with quality can also
      // put the highest fail above the lowest pass, which ends the search here too.
      if (pass->quality - fail->quality < 2) break;
      // Interpolates towards the aim. For a goal of 80, a fail of 76.25 at 60 and a pass of 84.25
      // at 80 give t = 4 / 8, so 70 is next. Nearly equal scores take the middle instead of
      // dividing by almost zero.
      const double t = std::fabs(pass->score - fail->score) > 0.000001
                           ? (aim - fail->score) / (pass->score - fail->score)
                           : 0.5;
      const double v = double(fail->quality) + t * double(pass->quality - fail->quality);
      next = std::isfinite(v) && std::fabs(v) < 1e12 ? round_half_away(v) : fail->quality;
      // Rounding can land on an end already probed: with a fail of 79.9 at 60 and a pass of 90 at
      // 63, 60.1 rounds to 60, so the midpoint 61 is used. The gap of at least 2 keeps the
      // midpoint strictly inside.
      if (!(next > fail->quality && next < pass->quality)) next = (pass->quality + fail->quality) / 2;
    } else if (pass) {
      if (pass->quality <= lo) break;
      // Rounding down here, and up in the branch below, keeps estimates on the passing side. For a
      // goal of 80, a score of 86.45 at quality 80 with slope 0.6 gives floor(6.2 / 0.6) = 10, so
      // 70 is next.
      const int64_t step = clamp_step(std::floor((pass->score - aim) / slope));
      next = std::max<int64_t>(pass->quality - step, lo);
    } else {
      if (fail->quality >= hi) break;
      const int64_t step = clamp_step(std::ceil((aim - fail->score) / slope));
      next = std::min<int64_t>(fail->quality + step, hi);
    }
    if (std::any_of(probes.begin(), probes.end(),
                    [&](const ProbeRecord& p) { return p.quality == next; }))
      break;
    q = next;
  }

  // Chosen by size rather than by lowest quality, as a lower quality need not be smaller. The
  // earlier probe wins a tie.
  const ProbeRecord* best = nullptr;
  for (const auto& p : probes)
    if (goal.passes(p.score) && (!best || p.size < best->size)) best = &p;
  // An empty result is no error: it tells the caller that no probe passed.
  if (!best) return std::optional<Candidate>{};
  const auto win_quality = static_cast<uint32_t>(best->quality);
  Encoded winner = std::move(kept[best->quality]);
  // Releases the losing probes' bytes before any further encode.
  kept.clear();
  if (options.cancelled()) return Stop::cancel();
  report_progress_clamped(options, Phase::encode, 0.82);

  // The slope the last two probes saw, for the verdict's steps.
  double slope = kDefaultSlope;
  if (probes.size() >= 2) {
    const auto& a = probes[probes.size() - 2];
    const auto& b = probes.back();
    const double sl = a.quality != b.quality ? (b.score - a.score) / double(b.quality - a.quality) : 0.0;
    if (sl > 0.05) slope = std::min(sl, 5.0);
  }
  // Passes errors, empty results and searches without a verdict through unchanged; otherwise the
  // finished winner goes to judge.
  auto judged = [&](StopOr<std::optional<Candidate>> found) -> StopOr<std::optional<Candidate>> {
    if (!verdict || !found.ok() || !*found) return found;
    auto out = judge(options, lo, hi, candidate, finish, verdict, std::move(**found), slope);
    if (!out.ok()) return std::move(out).error();
    return std::optional<Candidate>{std::move(*out)};
  };
  return judged(finish_winner(options, candidate, finish, std::move(winner), win_quality));
}

// The winning probe as the finish makes it.
StopOr<std::optional<Candidate>> finish_winner(ImageEncodeOptions& options,
                                               const CandidateFunction& candidate,
                                               const Finish& finish, Encoded winner,
                                               uint32_t win_quality) {
  const QualityGoal& goal = options.goal;
  switch (finish.kind) {
    case SearchFinish::use_probe:
      return std::optional<Candidate>{Candidate{std::move(winner.bytes), winner.score, win_quality}};
    case SearchFinish::reencode: {
      auto final_encode = candidate(win_quality, true);
      if (!final_encode.ok()) return std::move(final_encode).error();
      report_progress_clamped(options, Phase::verify, 0.9);
      // The final encode may score or compress differently from the probe, so the probe's bytes,
      // which are known to pass, remain the fallback. On equal size the final encode wins.
      if (!goal.passes(final_encode->score) || final_encode->bytes.size() > winner.bytes.size())
        return std::optional<Candidate>{
            Candidate{std::move(winner.bytes), winner.score, win_quality}};
      return std::optional<Candidate>{
          Candidate{std::move(final_encode->bytes), final_encode->score, win_quality}};
    }
    case SearchFinish::post_process: {
      auto post = finish.post(std::move(winner.bytes));
      if (!post.ok()) return std::move(post).error();
      // The score is the one measured before the post step; only a verdict measures the processed
      // bytes.
      return std::optional<Candidate>{Candidate{std::move(*post), winner.score, win_quality}};
    }
  }
  return std::optional<Candidate>{};
}

// Makes the byte search's result, since probe_size_at kept only a size. It repeats the same steps,
// with final = true and any post step, so the output corresponds to what was measured.
StopOr<Candidate> final_encode(ImageEncodeOptions& options, const CandidateFunction& candidate,
                               const Finish& finish, uint32_t q) {
  if (options.cancelled()) return Stop::cancel();
  report_progress_clamped(options, Phase::verify, 0.9);
  auto made = candidate(q, true);
  if (!made.ok()) return std::move(made).error();
  if (options.cancelled()) return Stop::cancel();
  std::string bytes = std::move(made->bytes);
  if (finish.kind == SearchFinish::post_process) {
    auto post = finish.post(std::move(bytes));
    if (!post.ok()) return std::move(post).error();
    bytes = std::move(*post);
  }
  return Candidate{std::move(bytes), made->score, q};
}

StopOr<std::optional<Candidate>> search_bytes(ImageEncodeOptions& options, uint32_t lo,
                                              uint32_t hi, const CandidateFunction& candidate,
                                              const Finish& finish, const Verdict& verdict) {
  const uint64_t ceiling = options.goal.bytes;
  // The reported score of the chosen encode is the verdict's when there is one.
  auto wrap = [&](StopOr<Candidate> c) -> StopOr<std::optional<Candidate>> {
    if (!c.ok()) return std::move(c).error();
    if (verdict) {
      auto score = verdict(c->bytes);
      if (!score.ok()) return std::move(score).error();
      c->score = *score;
    }
    return std::optional<Candidate>{std::move(*c)};
  };
  // The top quality is tried first, so an image that fits there needs no bisection.
  auto at_hi = probe_size_at(options, candidate, finish, hi);
  if (!at_hi.ok()) return std::move(at_hi).error();
  if (*at_hi <= ceiling) return wrap(final_encode(options, candidate, finish, hi));

  int64_t low = lo, high = hi;
  std::optional<std::pair<uint32_t, uint64_t>> best;  // quality, size
  uint64_t smallest = *at_hi;
  int measured = 0;
  bool in_band = false;
  // Nine halvings cover up to 511 qualities; a range of 1 to 100 needs at most seven.
  while (low <= high && measured < kMaxBisections) {
    const int64_t mid = (low + high) / 2;
    auto size = probe_size_at(options, candidate, finish, static_cast<uint32_t>(mid));
    if (!size.ok()) return std::move(size).error();
    ++measured;
    smallest = std::min(smallest, *size);
    if (*size > ceiling) {
      high = mid - 1;
      continue;
    }
    // The largest output that fits stands for the best quality.
    if (!best || *size > best->second) best = {static_cast<uint32_t>(mid), *size};
    // Within 2% below the ceiling is close enough: for 100000 bytes, any size from 98000 up ends
    // the search.
    if (double(*size) >= 0.98 * double(ceiling)) {
      in_band = true;
      break;
    }
    low = mid + 1;
  }
  if (best) return wrap(final_encode(options, candidate, finish, best->first));
  // True when the probe limit, not an exhausted range, ended the bisection. The lowest quality may
  // then be unmeasured, so it is tried below before giving up.
  const bool limit_ended = !in_band && low <= high;
  auto at_lo = probe_size_at(options, candidate, finish, lo);
  if (!at_lo.ok()) return std::move(at_lo).error();
  if (*at_lo <= ceiling) return wrap(final_encode(options, candidate, finish, lo));
  // After a cut-short bisection a middle quality may have been smaller than the lowest one, so the
  // error reports the lesser size.
  return Stop::fail(unreachable(limit_ended ? std::min(smallest, *at_lo) : *at_lo));
}

}  // namespace

void count_probe(ImageEncodeOptions& options) {
  options.probes += 1;
  report_probe_share(options, 0.0);
}

// Four finished encodes and half of a fifth give 0.1 + 0.7 × 0.45 = 0.415. A share of 1 equals the
// value count_probe reports next, so the curve has no jump, and it levels off at 0.8 after ten
// encodes.
void report_probe_share(const ImageEncodeOptions& options, double share) {
  const double n = double(options.probes) + std::clamp(share, 0.0, 1.0);
  report_progress_clamped(options, Phase::search,
                          std::min(0.1 + 0.7 * std::min(n / 10.0, 1.0), 1.0));
}

// Encodes with final = true, because the ceiling applies to the finished output and not to a quick
// probe. Cancellation is checked again after the encode, before the post step starts.
StopOr<uint64_t> probe_size_at(ImageEncodeOptions& options, const CandidateFunction& candidate,
                               const Finish& finish, uint32_t quality) {
  if (options.cancelled()) return Stop::cancel();
  auto made = candidate(quality, true);
  if (!made.ok()) return std::move(made).error();
  count_probe(options);
  if (options.cancelled()) return Stop::cancel();
  if (finish.kind == SearchFinish::post_process) {
    auto post = finish.post(std::move(made->bytes));
    if (!post.ok()) return std::move(post).error();
    return uint64_t{post->size()};
  }
  return uint64_t{made->bytes.size()};
}

StopOr<std::optional<Candidate>> search_quality(ImageEncodeOptions& options, uint32_t lo,
                                                uint32_t hi, uint32_t start,
                                                const CandidateFunction& candidate,
                                                const Finish& finish, const Verdict& verdict) {
  // Only the score search uses `start`; the byte search begins at hi.
  switch (options.goal.mode) {
    case QualityGoal::Mode::lossless:
      return std::optional<Candidate>{};
    case QualityGoal::Mode::score:
      return search_score(options, lo, hi, start, candidate, finish, verdict);
    case QualityGoal::Mode::bytes:
      return search_bytes(options, lo, hi, candidate, finish, verdict);
  }
  return std::optional<Candidate>{};
}

// For Lossless and Bytes goals a single candidate of whatever score is enough to answer false.
bool needs_top_quality_fallback(const ImageEncodeOptions& options, const std::vector<Candidate>& candidates) {
  if (candidates.empty()) return true;
  if (options.goal.mode != QualityGoal::Mode::score) return false;
  for (const Candidate& c : candidates)
    if (options.goal.passes(c.score)) return false;
  return true;
}

// Missing a score is no error here, and the closest candidate is returned; exceeding a byte
// ceiling is one. `chosen` points into the local vector, so the result is copied out before that
// is destroyed.
Expected<Candidate> pick_candidate(const ImageEncodeOptions& options,
                                   std::vector<Candidate> candidates) {
  if (candidates.empty())
    return core_error(ErrorCode::engine_failed, "no candidate could be produced");
  const Candidate* chosen = nullptr;
  switch (options.goal.mode) {
    case QualityGoal::Mode::lossless:
      for (const auto& c : candidates)
        if (options.goal.passes(c.score) && (!chosen || c.bytes.size() < chosen->bytes.size()))
          chosen = &c;
      if (!chosen)
        for (const auto& c : candidates)
          if (!chosen || c.score >= chosen->score) chosen = &c;  // later on equal scores
      break;
    case QualityGoal::Mode::score: {
      for (const auto& c : candidates)
        if (options.goal.passes(c.score) && (!chosen || c.bytes.size() < chosen->bytes.size()))
          chosen = &c;
      if (!chosen) {
        // Starting from NaN lets fmax take the first real score. If none exists, top stays NaN and
        // equals nothing, which leads to the front candidate.
        double top = NAN;
        for (const auto& c : candidates) top = std::fmax(top, c.score);  // NaN ignored
        for (const auto& c : candidates)
          if (c.score == top) {
            chosen = &c;
            break;
          }
        if (!chosen) chosen = &candidates.front();  // every score NaN
      }
      break;
    }
    case QualityGoal::Mode::bytes: {
      const uint64_t ceiling = options.goal.bytes;
      for (const auto& c : candidates) {
        if (c.bytes.size() > ceiling) continue;
        // The best score under the ceiling wins; equal scores go to the smaller output, and equal
        // sizes to the later candidate.
        if (!chosen || c.score > chosen->score ||
            (c.score == chosen->score && c.bytes.size() <= chosen->bytes.size()))
          chosen = &c;
      }
      if (!chosen) {
        uint64_t smallest = candidates.front().bytes.size();
        for (const auto& c : candidates) smallest = std::min<uint64_t>(smallest, c.bytes.size());
        return unreachable(smallest);
      }
      break;
    }
  }
  return Candidate{chosen->bytes, chosen->score, chosen->quality};
}

// An empty optional from resize_pixels means no resize was needed, and only then is the original
// moved into the result.
Expected<std::pair<RgbaImage, bool>> fit_within_max_edge(std::optional<uint32_t> max_edge,
                                                         RgbaImage image) {
  auto r = resize_pixels(image, max_edge);
  if (!r.ok()) return std::move(r).error();
  if (*r) return std::pair<RgbaImage, bool>{std::move(**r), true};
  return std::pair<RgbaImage, bool>{std::move(image), false};
}

StopOr<std::pair<Animation, bool>> downscale_frames(const ImageEncodeOptions& options,
                                                    Animation animation) {
  const FittedSize size = fit_size(animation.width, animation.height, options.max_edge);
  if (!size.changed) return std::pair<Animation, bool>{std::move(animation), false};
  Animation out;
  out.width = size.width;
  out.height = size.height;
  out.loop_count = animation.loop_count;
  // Each frame's pixels are moved into a canvas that lives for one round, so source frames are
  // released as the resized ones accumulate. Every frame must cover the full animation size,
  // because the canvas takes its dimensions from the animation.
  for (auto& frame : animation.frames) {
    if (options.cancelled()) return Stop::cancel();
    RgbaImage canvas{std::move(frame.pixels), animation.width, animation.height, false};
    auto resized = resize_to(canvas, size.width, size.height);
    if (!resized.ok()) return Stop::fail(std::move(resized).error());
    out.frames.push_back({pixels_to_8bit(*resized), frame.delay_ms});
  }
  return std::pair<Animation, bool>{std::move(out), true};
}

}  // namespace qm
