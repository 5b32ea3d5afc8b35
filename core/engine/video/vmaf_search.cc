/*
 * Searches for the encoder quality value whose VMAF score lands near a target, and does the
 * arithmetic around that search: where to sample a clip, how to weigh sample scores and bytes, how
 * heavy the work is, and how audio is carried over. run_quality_search calls a probe callback and
 * hands the growing list of probes to the functions that propose the next value; pick_probe
 * chooses from such a list. Scores are compared as closeness, a log scale of the distance from
 * 100. part_bounds feeds part_stretches, whose windows carry the weights that
 * weighted_stretch_score, weighted_sample_bytes and ByteClock read.
 */
#include "engine/video/vmaf_search.h"

#include <algorithm>
#include <cmath>

#include "model/quality_goal.h"

namespace qm::media {
namespace {

// Quality values come from snap_quality as multiples of 0.5 or 1, so 1e-9 absorbs rounding noise
// without merging neighbours.
bool same_q(double a, double b) { return std::abs(a - b) < 1e-9; }

// How far the quality value moves for one doubling of the score's distance from 100. A grid
// without its own figure uses its step.
double doubling(const SearchGrid& g) { return g.doubling > 0 ? g.doubling : g.step; }

bool probed(const std::vector<VmafProbe>& probes, double q) {
  return std::any_of(probes.begin(), probes.end(),
                     [q](const VmafProbe& p) { return same_q(p.q, q); });
}

// Half the channels, rounded up: 6 gives 3, 5 gives 3, and 0 counts as one channel and gives 1.
// Written as a subtraction because c + 1 could overflow.
std::uint32_t channel_pairs(std::uint32_t channels) {
  const std::uint32_t c = std::max<std::uint32_t>(channels, 1);
  return c - c / 2;
}

}  // namespace

double round_to(double v, int places) {
  const double f = std::pow(10.0, places);
  return std::round(v * f) / f;  // std::round rounds halves away from zero
}

// In each row come the start value, the lowest and highest value, the step, the grid unit, whether
// a higher number means better quality, and the doubling. Only the VideoToolbox encoders count
// upwards, so code that moves along a grid goes through towards_lower rather than adding or
// subtracting directly.
SearchGrid search_grid(VideoEncoder enc) {
  using E = VideoEncoder;
  switch (enc) {
    case E::libx264: return {23, 12, 38, 4, 0.5, false, 4.5};
    case E::libx265: return {25, 14, 40, 4, 0.5, false, 4};
    case E::libsvtav1: return {32, 16, 58, 6, 1.0, false, 6};
    case E::libvpx_vp9: return {32, 12, 56, 6, 1.0, false, 6};
    case E::hevc_videotoolbox:
    case E::h264_videotoolbox: return {58, 20, 90, 6, 1.0, true, 6};
  }
  // Reached only for a value outside the enumerators; it repeats the libx264 row.
  return {23, 12, 38, 4, 0.5, false, 4.5};
}

// Rounds first and clamps after. The limits in search_grid are themselves multiples of the grid
// unit, so the result stays on the grid: 23.3 on a 0.5 grid becomes 47 × 0.5 = 23.5.
double snap_quality(const SearchGrid& g, double x) {
  return std::clamp(std::round(x / g.grid) * g.grid, g.low, g.high);
}

// Moves by `amount` towards lower quality whichever way the encoder counts; a negative amount
// moves towards higher quality. The result is not clamped, so callers pass it through
// snap_quality.
double towards_lower(const SearchGrid& g, double q, double amount) {
  return g.higher_is_better ? q - amount : q + amount;
}

// Each halving of the distance from 100 adds 1: a score of 96 gives -2, 98 gives -1 and 99 gives
// 0. The floor kLeastDistance keeps a score of 100 finite.
double closeness(double score) { return -std::log2(std::max(100.0 - score, kLeastDistance)); }

// A target below kStartTarget shifts the start towards lower quality, one doubling for each
// doubling of the distance from 100. A target at or above it begins at g.start, since negative
// steps are cut to 0.
double start_value(const SearchGrid& g, double target) {
  const double steps = std::max(closeness(kStartTarget) - closeness(target), 0.0);
  return snap_quality(g, towards_lower(g, g.start, steps * doubling(g)));
}

// Tries three ways in turn: interpolating between two probes around the target, a straight line
// fitted through all probes, and a plain step beyond the probes. The result is snapped to the grid
// and never repeats a probed value; nullopt means that no new value is left to try.
std::optional<double> next_search_value(const SearchGrid& g, const std::vector<VmafProbe>& probes,
                                        double target) {
  if (probes.empty()) return start_value(g, target);
  std::vector<const VmafProbe*> sorted;
  for (const VmafProbe& p : probes) sorted.push_back(&p);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const VmafProbe* a, const VmafProbe* b) { return a->q < b->q; });

  // Lines through the closeness of the scores, which the probes show close to straight.
  const double goal = closeness(target);
  std::optional<double> next;
  // Probes are walked in order of q and the first crossing wins. A product of zero counts, so a
  // probe exactly on the goal is a bracket too; pairs with nearly equal closeness are passed over
  // because the next line divides by their difference. With a target of 96, q 23 scoring 98 and q
  // 27 scoring 92 give 23 + (-1 × 4) / -2 = 25.
  for (std::size_t i = 0; i + 1 < sorted.size() && !next; ++i) {
    const VmafProbe& a = *sorted[i];
    const VmafProbe& b = *sorted[i + 1];
    const double ca = closeness(a.score), cb = closeness(b.score);
    if ((ca - goal) * (cb - goal) <= 0 && std::abs(ca - cb) > 1e-9)
      next = a.q + (goal - ca) * (b.q - a.q) / (cb - ca);
  }
  // With no bracket, all probes lie on one side of the goal, and a least-squares line of closeness
  // over q extrapolates to it.
  if (!next && probes.size() >= 2) {
    double qm = 0, cm = 0;
    for (const VmafProbe& p : probes) {
      qm += p.q;
      cm += closeness(p.score);
    }
    qm /= probes.size();
    cm /= probes.size();
    double num = 0, den = 0;
    for (const VmafProbe& p : probes) {
      num += (p.q - qm) * (closeness(p.score) - cm);
      den += (p.q - qm) * (p.q - qm);
    }
    const double slope = den > 0 ? num / den : 0.0;
    // The slope must have the sign the encoder's direction calls for. Noisy probes can tilt the
    // line the other way, and following it would lead away from the target.
    if (g.higher_is_better ? slope > 1e-6 : slope < -1e-6) next = qm + (goal - cm) / slope;
  }
  if (!next) {
    double best = probes.front().score;
    for (const VmafProbe& p : probes) best = std::max(best, p.score);
    // Lowest and highest quality among the probes.
    const double lo_q = g.higher_is_better ? sorted.front()->q : sorted.back()->q;
    const double hi_q = g.higher_is_better ? sorted.back()->q : sorted.front()->q;
    // If even the best score reaches the target, go one step below the lowest quality tried;
    // otherwise go one step above the highest.
    next = best >= target ? towards_lower(g, lo_q, g.step) : towards_lower(g, hi_q, -g.step);
  }

  double q = snap_quality(g, *next);
  const auto hit = std::find_if(probes.begin(), probes.end(),
                                [q](const VmafProbe& p) { return same_q(p.q, q); });
  if (hit != probes.end()) {
    // Snapping landed on a known value, so move one grid unit to the side its score asks for:
    // higher quality if it missed the target, lower if it met it. At the grid's end the clamp
    // returns the same value, which the next check turns into nullopt.
    q = snap_quality(g, towards_lower(g, q, hit->score < target ? -g.grid : g.grid));
    if (probed(probes, q)) return std::nullopt;
  }
  return q;
}

namespace {

// Whether another probe could still find a smaller pick: not once a probe is within the
// tolerance of the target, nor once two neighbouring probes on either side of the target lie
// at most kBracketWidth apart.
bool search_settled(const std::vector<VmafProbe>& probes, double target) {
  for (const VmafProbe& p : probes)
    if (std::abs(p.score - target) <= kScoreTolerance) return true;
  std::vector<const VmafProbe*> sorted;
  for (const VmafProbe& p : probes) sorted.push_back(&p);
  std::sort(sorted.begin(), sorted.end(),
            [](const VmafProbe* a, const VmafProbe* b) { return a->q < b->q; });
  for (std::size_t i = 0; i + 1 < sorted.size(); ++i) {
    const VmafProbe& a = *sorted[i];
    const VmafProbe& b = *sorted[i + 1];
    // Raw scores are enough here, as only the side of the target matters. The list is sorted by q,
    // so the width is never negative.
    if ((a.score - target) * (b.score - target) <= 0 && b.q - a.q <= kBracketWidth + 1e-9)
      return true;
  }
  return false;
}

// The second value: one `doubling` for each doubling or halving that takes the first probe's
// distance from 100 to the target's, at least one grid unit and at most kFirstMoveMaxSteps
// steps; none when the grid's end allows no move.
std::optional<double> first_move(const SearchGrid& g, const VmafProbe& first, double target) {
  const double steps = closeness(first.score) - closeness(target);
  // For libx264, a first score of 98 against a target of 96 is one doubling, so 4.5 before the
  // clamp. The lower limit of one grid unit makes a tiny difference still move the value.
  const double size =
      std::clamp(std::abs(steps) * doubling(g), g.grid, kFirstMoveMaxSteps * g.step);
  const double q = snap_quality(g, towards_lower(g, first.q, steps >= 0 ? size : -size));
  if (same_q(q, first.q)) return std::nullopt;
  return q;
}

}  // namespace

// Probes one value after another until the probes settle, give_up says so, no new value is left or
// `most` is reached. An error from the probe is returned at once and the earlier probes are
// dropped with it. On success the list holds at least one probe, because `most` is raised to 1,
// and that is what pick_probe and expected_pick need.
StopOr<std::vector<VmafProbe>> run_quality_search(
    const SearchGrid& g, double target, const std::function<StopOr<VmafProbe>(double)>& probe,
    const std::function<bool(const std::vector<VmafProbe>&)>& give_up, int most) {
  std::vector<VmafProbe> probes;
  double q = start_value(g, target);
  while (static_cast<int>(probes.size()) < std::max(most, 1)) {
    auto p = probe(q);
    if (!p.ok()) return std::move(p).error();
    probes.push_back(*p);
    // give_up may be empty. It is asked after the newest probe has been added, so it sees that one
    // as well.
    if ((give_up && give_up(probes)) || search_settled(probes, target)) break;
    // One probe gives no line to follow, so the second value comes from first_move and the later
    // ones from all the probes so far.
    const auto next = probes.size() == 1 ? first_move(g, probes.front(), target)
                                         : next_search_value(g, probes, target);
    if (!next || probed(probes, *next)) break;
    q = *next;
  }
  return probes;
}

// A known count of at most one frame decides by itself. Without it, an unknown or non-positive
// duration counts as moving, and an unusable rate is taken as 30.
bool is_still(double d, double rate, std::optional<std::uint64_t> frames) {
  if (frames && *frames <= 1) return true;
  if (!std::isfinite(d) || !(d > 0)) return false;
  const double r = std::isfinite(rate) && rate > 0 ? rate : 30.0;
  return d < kLeastStretchSeconds || d * r < kLeastStretchFrames - 1e-9;
}

// Returns the counted frames only when they differ from duration × rate by more than
// kRateDisagreement of it; nullopt means the stated rate can be used. The negated comparisons also
// turn NaN away.
std::optional<double> uneven_frames(double d, double rate, std::optional<double> counted) {
  if (!counted || !(*counted >= 1) || !std::isfinite(*counted)) return std::nullopt;
  if (!std::isfinite(d) || !(d > 0) || !std::isfinite(rate) || !(rate > 0)) return std::nullopt;
  const double stated = d * rate;
  if (std::abs(*counted - stated) <= kRateDisagreement * stated) return std::nullopt;
  return *counted;
}

std::optional<double> step_up_value(const SearchGrid& g, double q, double whole, double target) {
  const double gain = std::max(closeness(target) - closeness(whole), 0.0) * doubling(g);
  // The 1e-9 stops a gain that is an exact number of grid units from being rounded up to one more.
  const double amount = std::max(std::ceil(gain / g.grid - 1e-9), 1.0) * g.grid;
  const double next = snap_quality(g, towards_lower(g, q, -amount));
  if (same_q(next, q)) return std::nullopt;
  return next;
}

// The largest size among the probes that missed the target by more than the tolerance, or 0 when
// none did.
std::uint64_t pick_floor_bytes(const std::vector<VmafProbe>& probes, double target) {
  std::uint64_t floor = 0;
  for (const VmafProbe& p : probes)
    if (p.score < target - kScoreTolerance) floor = std::max(floor, p.bytes);
  return floor;
}

// Takes the smallest probe that reaches the target within the tolerance, and the higher score
// among equal sizes. `probes` must not be empty, and the reference returned points into it, so the
// list has to outlive its use.
const VmafProbe& pick_probe(const std::vector<VmafProbe>& probes, double target) {
  const VmafProbe* best = nullptr;
  for (const VmafProbe& p : probes) {
    if (p.score < target - kScoreTolerance) continue;
    if (!best || p.bytes < best->bytes || (p.bytes == best->bytes && p.score > best->score))
      best = &p;
  }
  if (best) return *best;
  best = &probes.front();
  for (const VmafProbe& p : probes)
    if (p.score >= best->score) best = &p;
  return *best;
}

// Gives clips longer than 60 seconds three to six windows of 8 seconds, each in the middle of an
// equal piece. For 300 seconds, ceil(300 / 90) is 4, the pieces are 75 seconds and the first
// window starts at 37.5 - 4 = 33.5. A piece is at least 20 seconds long, so windows do not
// overlap.
std::vector<SampleWindow> sample_windows(double d) {
  if (!(d > 60)) return {};
  const int n = std::clamp(static_cast<int>(std::ceil(d / 90.0)), 3, 6);
  const double len = d / n;
  std::vector<SampleWindow> out;
  for (int i = 0; i < n; ++i) {
    const double start = std::min(std::max(len * (i + 0.5) - 4.0, 0.0), std::max(d - 8.0, 0.0));
    out.push_back({round_to(start, 3), 8.0});
  }
  return out;
}

namespace {

// Whether `t` is one of the sorted keyframe times (to a microsecond).
bool at_keyframe(const std::vector<double>& sorted_keys, double t) {
  const auto it = std::lower_bound(sorted_keys.begin(), sorted_keys.end(), t - 1e-6);
  return it != sorted_keys.end() && *it <= t + 1e-6;
}

}  // namespace

// Divides the clip into bins, then keeps merging the two neighbours closest in bytes per packet.
// Returns the end of each part in rising order, the last one being d. The list is empty only when
// d is not a positive finite number; packets that tell nothing give one part.
std::vector<double> part_bounds(const std::vector<std::pair<double, std::uint64_t>>& packets,
                                const std::vector<double>& keyframes, double d, double rate,
                                int most) {
  if (!(d > 0) || !std::isfinite(d)) return {};
  most = std::max(most, 1);
  // A bin spans at least six frames, so low rates get wider ones: at 10 frames a second no less
  // than 0.6 seconds. The count is held to 48, and the width is then recomputed so that the bins
  // fill the clip exactly.
  const double least_bin = std::max(kPartBinSeconds, 6.0 / std::max(rate, 1e-3));
  const std::size_t bins =
      static_cast<std::size_t>(std::clamp(std::floor(d / least_bin), 1.0, 48.0));
  const double width = d / static_cast<double>(bins);
  const double frame = 1 / std::max(rate, 1e-3);
  std::vector<double> keys;
  for (double k : keyframes)
    if (std::isfinite(k)) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  // Keyframes as many as the bins or more, or evenly spaced ones, tell nothing of the scenes.
  bool keys_part = keys.size() <= bins;
  if (keys.size() >= 4) {
    double shortest = INFINITY, longest = 0;
    for (std::size_t i = 1; i < keys.size(); ++i) {
      shortest = std::min(shortest, keys[i] - keys[i - 1]);
      longest = std::max(longest, keys[i] - keys[i - 1]);
    }
    // Gaps count as even when the longest is within 10% and one frame of the shortest: 2.0 and 2.1
    // seconds are even at 30 frames a second.
    if (longest <= shortest * 1.1 + frame) keys_part = false;
  }
  // Bytes and packets of each bin: non-keyframes, and all; whether a keyframe (past the
  // clip's first) begins it.
  std::vector<double> bytes(bins, 0), count(bins, 0), all_bytes(bins, 0), all_count(bins, 0);
  std::vector<bool> keyed(bins, false);
  bool any_inter = false;
  std::vector<double> edges(bins + 1);
  for (std::size_t i = 0; i <= bins; ++i) edges[i] = i == bins ? d : width * static_cast<double>(i);
  // A keyframe past the first frame begins the bin it falls in (the latest one there).
  auto bin_of = [&](double t) {
    // The small addition keeps a time lying on an edge out of the bin before it, and the minimum
    // keeps times close to d in the last bin.
    return std::min(static_cast<std::size_t>(t / width + 1e-9), bins - 1);
  };
  for (double k : keys) {
    if (!keys_part || !(k >= frame / 2) || k >= d) continue;
    const std::size_t i = bin_of(k);
    if (i == 0) continue;
    keyed[i] = true;
    // An edge moves only later and stays inside its own bin, so the edges remain in order. It is
    // both the end of bin i - 1 and the start of bin i.
    edges[i] = std::max(edges[i], k);
  }
  for (const auto& [t, b] : packets) {
    if (!std::isfinite(t) || t < 0 || t >= d) continue;
    std::size_t i = bin_of(t);
    // Packets ahead of a moved edge belong to the bin before. One step back is enough, because
    // that bin's own edge lies before this bin's nominal start.
    if (i > 0 && t < edges[i] - 1e-9) --i;
    all_bytes[i] += static_cast<double>(b);
    all_count[i] += 1;
    if (at_keyframe(keys, t)) continue;
    bytes[i] += static_cast<double>(b);
    count[i] += 1;
    any_inter = true;
  }
  // A source made of keyframes alone leaves the non-keyframe sums empty, so all packets are used
  // instead.
  if (!any_inter) bytes = all_bytes, count = all_count;

  // A part's end, bytes and packets, and whether a keyframe begins it.
  struct Part {
    double end, bytes, count;
    bool keyed;
    // Log scale: a difference of 1 means twice the bytes per packet. Needs a count above zero,
    // which the merging of empty bins below ensures before this is called.
    double level() const { return std::log2(bytes / count + 1); }
  };
  std::vector<Part> parts;
  for (std::size_t i = 0; i < bins; ++i) {
    const double end = edges[i + 1];
    // A bin without packets joins the part before it (the first one, the next bin).
    if (count[i] == 0 && !parts.empty()) {
      parts.back().end = end;
      continue;
    }
    if (!parts.empty() && parts.back().count == 0) {
      parts.back() = {end, bytes[i], count[i], parts.back().keyed};
      continue;
    }
    parts.push_back({end, bytes[i], count[i], i > 0 && keyed[i]});
  }
  // A part without packets can only be the first and sole one, so this catches a clip in which no
  // bin received any.
  if (parts.empty() || parts.back().count == 0) return {d};
  // Neighbours apart by their difficulties, and by kPartContrast more across a keyframe (the
  // source's encoder put one there, mostly at a change of scene).
  while (parts.size() > 1) {
    std::size_t closest = 0;
    double gap = INFINITY;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      const double g = std::abs(parts[i].level() - parts[i + 1].level()) +
                       (parts[i + 1].keyed ? kPartContrast : 0.0);
      if (g < gap) gap = g, closest = i;
    }
    // Both conditions are needed to stop. A pair split by a keyframe has a gap of at least
    // kPartContrast, so it is merged only while there are more than `most` parts.
    if (gap >= kPartContrast && parts.size() <= static_cast<std::size_t>(most)) break;
    Part& p = parts[closest];
    const Part& q = parts[closest + 1];
    // The merged part keeps the left one's `keyed`, as its beginning does not change. This has to
    // come before the erase, since q refers to the element erased.
    p = {q.end, p.bytes + q.bytes, p.count + q.count, p.keyed};
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(closest) + 1);
  }
  std::vector<double> ends;
  for (const Part& p : parts) ends.push_back(p.end);
  return ends;
}

// Places short stretches in clips longer than kWholeClipSeconds and up to 60 seconds, the range
// below sample_windows. Each stretch carries as its weight the seconds of the clip it stands for.
std::vector<SampleWindow> part_stretches(
    const std::vector<std::pair<double, std::uint64_t>>& packets,
    const std::vector<double>& keyframes, double d, double rate, double most_seconds) {
  if (!(d > kWholeClipSeconds) || d > 60) return {};
  rate = std::isfinite(rate) && rate > 0 ? rate : 30.0;
  const std::vector<double> ends = part_bounds(packets, keyframes, d, rate, kMostStretches);
  const int n = std::max(static_cast<int>(ends.size()), kLeastStretches);
  double len = std::max({d * kShortClipShare / n, 1.0 / n, kLeastStretchSeconds,
                         kLeastStretchFrames / rate});
  // The cap on the total comes after the minimum lengths and so overrides them; only the length of
  // one frame, on the next line, is held against it.
  if (std::isfinite(most_seconds)) len = std::min(len, most_seconds / n);
  len = round_to(std::max(len, 1.0 / rate), 3);

  // One stretch a part, the rest to the parts with the most seconds a stretch.
  std::vector<int> share(ends.size(), 1);
  auto seconds = [&ends, d](std::size_t i) {
    return std::min(ends[i], d) - (i == 0 ? 0.0 : ends[i - 1]);
  };
  // Each extra stretch goes to the part with the most seconds per stretch, the earlier one on a
  // tie. Parts of 20 and 10 seconds sharing three stretches end up with two and one.
  for (int given = static_cast<int>(ends.size()); given < n; ++given) {
    std::size_t most = 0;
    for (std::size_t i = 1; i < ends.size(); ++i)
      if (seconds(i) / share[i] > seconds(most) / share[most] + 1e-9) most = i;
    ++share[most];
  }
  std::vector<SampleWindow> out;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    const double from = i == 0 ? 0.0 : ends[i - 1];
    const double piece = seconds(i) / share[i];
    for (int j = 0; j < share[i]; ++j) {
      const double a = from + piece * j;
      // Centred in its piece: a 2-second stretch in a 10-second piece starting at 20 begins at 24.
      // ByteClock::unlike_pieces relies on this centring to find the piece again.
      const double start = std::clamp(a + (piece - len) / 2, 0.0, std::max(d - len, 0.0));
      out.push_back({round_to(start, 3), len, round_to(piece, 3), j == 0});
    }
  }
  return out;
}

// Sums the seconds a decoder goes through when it starts each stretch at the last keyframe at or
// before it: a 2-second stretch at 12 with a keyframe at 10 costs 4. Without an earlier keyframe
// it starts from 0. Keyframes are taken by value because they are filtered and sorted here.
double decoded_seconds(const std::vector<SampleWindow>& stretches, std::vector<double> keyframes) {
  std::erase_if(keyframes, [](double k) { return !std::isfinite(k); });
  std::sort(keyframes.begin(), keyframes.end());
  double total = 0;
  for (const SampleWindow& w : stretches) {
    const auto after = std::upper_bound(keyframes.begin(), keyframes.end(), w.start + 1e-6);
    const double from = after == keyframes.begin() ? 0.0 : std::min(*(after - 1), w.start);
    total += w.start + w.length - std::max(from, 0.0);
  }
  return total;
}

// Averages the scores within each stretch, then weighs those means by the seconds each stands for:
// means of 90 and 98 with weights 30 and 10 give 92. Stretches without scored frames drop out of
// both sums. Returns NaN when there is nothing to average, so callers have to check for it.
double weighted_stretch_score(const std::vector<std::pair<std::uint64_t, double>>& frames,
                              const std::vector<SampleWindow>& stretches, double rate) {
  if (frames.empty()) return NAN;
  if (stretches.empty()) {
    double sum = 0;
    for (const auto& f : frames) sum += f.second;
    return sum / static_cast<double>(frames.size());
  }
  std::vector<double> ends, sums(stretches.size(), 0), counts(stretches.size(), 0);
  double running = 0;
  for (const SampleWindow& w : stretches) ends.push_back(running += w.length * rate);
  for (const auto& [index, score] : frames) {
    // Half a frame is added so that rounding in the ends cannot misplace a frame: with an end at
    // 60, frame 59 stays in the first stretch and frame 60 opens the second. Frames past the last
    // end count towards the last stretch.
    const auto it = std::upper_bound(ends.begin(), ends.end(), static_cast<double>(index) + 0.5);
    const std::size_t i = std::min(static_cast<std::size_t>(it - ends.begin()), ends.size() - 1);
    sums[i] += score;
    counts[i] += 1;
  }
  double weighted = 0, total = 0;
  for (std::size_t i = 0; i < stretches.size(); ++i) {
    if (counts[i] == 0) continue;
    const double w = stretches[i].weight > 0 ? stretches[i].weight : stretches[i].length;
    weighted += w * sums[i] / counts[i];
    total += w;
  }
  return total > 0 ? weighted / total : NAN;
}

// Estimates what the clip's pieces would take at each stretch's mean packet sizes, then scales
// that back to the sample's own length. Keyframes are counted apart, because a joined sample can
// hold them in another proportion than the clip. Without weights, packets or a rate it returns the
// plain sum of bytes.
double weighted_sample_bytes(const std::vector<std::pair<double, std::uint64_t>>& packets,
                             const std::vector<double>& keyframes,
                             const std::vector<SampleWindow>& stretches, double rate) {
  double sum = 0;
  for (const auto& p : packets) sum += static_cast<double>(p.second);
  double lengths = 0, weights = 0;
  for (const SampleWindow& w : stretches) lengths += w.length, weights += w.weight;
  if (stretches.empty() || !(weights > 0) || !(rate > 0) || packets.empty()) return sum;
  std::vector<double> keys = keyframes, ends;
  std::sort(keys.begin(), keys.end());
  double running = 0;
  for (const SampleWindow& w : stretches) ends.push_back(running += w.length);
  const std::size_t n = stretches.size();
  std::vector<double> inter(n, 0), inter_count(n, 0), key(n, 0), key_count(n, 0);
  const double half_frame = 0.5 / rate;
  for (const auto& [t, b] : packets) {
    const auto it = std::upper_bound(ends.begin(), ends.end(), t + half_frame);
    const std::size_t i = std::min(static_cast<std::size_t>(it - ends.begin()), n - 1);
    if (at_keyframe(keys, t)) {
      key[i] += static_cast<double>(b);
      key_count[i] += 1;
    } else {
      inter[i] += static_cast<double>(b);
      inter_count[i] += 1;
    }
  }
  double total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const SampleWindow& w = stretches[i];
    const double frames = (w.weight > 0 ? w.weight : w.length) * rate;
    // One keyframe for a stretch that opens a part, plus one for every kKeyframeSpacing frames of
    // the piece it stands for.
    const double keys_wanted = (w.opens_part ? 1.0 : 0.0) + frames / kKeyframeSpacing;
    const double key_mean = key_count[i] > 0 ? key[i] / key_count[i] : 0;
    if (inter_count[i] > 0)
      total += inter[i] / inter_count[i] * std::max(frames - keys_wanted, 0.0) +
               key_mean * keys_wanted;
    else
      total += key_mean * frames;
  }
  // Brings the estimate from the pieces' seconds to the sample's: 4 seconds of stretches standing
  // for 40 give a tenth of it.
  return total * lengths / weights;
}

namespace {

// How many times the pixels a second of 720p at 30 frames a second (1 when unknown).
double against_720p30(double pixels_per_second) {
  constexpr double kPixelsPerSecond = 1280.0 * 720 * 30;
  return std::isfinite(pixels_per_second) ? pixels_per_second / kPixelsPerSecond : 1.0;
}

// How much slower fewer than four processors go than four.
double fewer_processors(long processors) {
  return processors > 0 && processors < 4 ? 4.0 / static_cast<double>(processors) : 1.0;
}

}  // namespace

// Scales a base pace by picture rate, processors and `share`, and by a term that grows faster than
// linearly with the source's bits per pixel. Bits are weighted by codec generation, so one bit of
// AV1 counts as two of H.264. A missing, negative or infinite figure, such as
// source_bits_per_pixel returns for an empty picture, falls back to kAssumedBitsPerPixel.
double assumed_encode_pace(double pixels_per_second, std::optional<double> bits_per_pixel,
                           std::string_view source_codec, long processors, double share) {
  const double fewer = fewer_processors(processors);
  double bits = kAssumedBitsPerPixel;
  if (bits_per_pixel && std::isfinite(*bits_per_pixel) && *bits_per_pixel >= 0) {
    const int generation = codec_generation(normalise_video_codec(source_codec));
    const double weight = generation >= 4   ? 2.0
                          : generation == 3 ? 1.5
                          : generation == 2 ? 1.0
                                            : 0.5;
    bits = std::min(*bits_per_pixel * weight, kMostBitsPerPixel);
  }
  const double pixels = against_720p30(pixels_per_second);
  const double linear = bits / kLinearBitsPerPixel, square = bits / kSquareBitsPerPixel;
  const double part = std::isfinite(share) ? std::clamp(share, 0.0, 1.0) : 1.0;
  return std::clamp(kFramesPace * pixels * fewer * part * (1 + linear + square * square), 0.05,
                    200.0);
}

// Halves for each step below the start value's quality: libx264 at q 31 is two steps of 4 below
// 23, so 0.25. Values of higher quality than the start stay at 1.
double pace_share_at(const SearchGrid& g, double q) {
  const double lower = g.higher_is_better ? g.start - q : q - g.start;
  if (!std::isfinite(lower) || !(g.step > 0)) return 1.0;
  return std::min(std::exp2(-lower / g.step), 1.0);
}

// The same rule between two values but without the limit: for libx264, going from 27 to 23 gives
// 2.
double pace_ratio(const SearchGrid& g, double from, double to) {
  const double lower = g.higher_is_better ? from - to : to - from;
  if (!std::isfinite(lower) || !(g.step > 0)) return 1.0;
  return std::exp2(-lower / g.step);
}

// Predicts the value the search will end on, using the same interpolation as next_search_value.
// Unlike that function it may return a value already probed. `probes` must not be empty.
double expected_pick(const SearchGrid& g, const std::vector<VmafProbe>& probes, double target) {
  std::vector<const VmafProbe*> sorted;
  for (const VmafProbe& p : probes) sorted.push_back(&p);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const VmafProbe* a, const VmafProbe* b) { return a->q < b->q; });
  const double goal = closeness(target);
  for (std::size_t i = 0; i + 1 < sorted.size(); ++i) {
    const double ca = closeness(sorted[i]->score), cb = closeness(sorted[i + 1]->score);
    if ((ca - goal) * (cb - goal) <= 0 && std::abs(ca - cb) > 1e-9)
      return snap_quality(g, sorted[i]->q + (goal - ca) * (sorted[i + 1]->q - sorted[i]->q) /
                                                (cb - ca));
  }
  const VmafProbe* nearest = sorted.front();
  for (const VmafProbe* p : sorted)
    if (std::abs(p->score - target) < std::abs(nearest->score - target)) nearest = p;
  // Without a bracket, extrapolates from the probe whose score is nearest the target, one doubling
  // for each unit of closeness; a score above the target moves towards lower quality.
  return snap_quality(
      g, towards_lower(g, nearest->q, (closeness(nearest->score) - goal) * doubling(g)));
}

// Grows linearly with bits per pixel and, unlike assumed_encode_pace, takes no account of the
// source codec.
double assumed_scoring_pace(double pixels_per_second, std::optional<double> bits_per_pixel,
                            long processors) {
  const double bits = bits_per_pixel && std::isfinite(*bits_per_pixel) && *bits_per_pixel >= 0
                          ? std::min(*bits_per_pixel, kMostBitsPerPixel)
                          : kAssumedBitsPerPixel;
  const double pace = kScoringPace * against_720p30(pixels_per_second) *
                      fewer_processors(processors) * (1 + bits / kScoringBitsPerPixel);
  return std::clamp(pace, 0.02, 100.0);
}

ByteClock::ByteClock(std::vector<std::pair<double, std::uint64_t>> packets, double d,
                     double equal_rate) {
  std::erase_if(packets, [](const auto& p) { return !std::isfinite(p.first) || p.first < 0; });
  if (!(d > 0) || !std::isfinite(d)) return;
  // Set before the rate is checked, so that work_share can still go by time alone when the rate is
  // unusable.
  d_ = d;
  if (!(equal_rate > 0) || !std::isfinite(equal_rate)) return;
  equal_rate_ = equal_rate;
  std::sort(packets.begin(), packets.end());
  double sum = 0;
  for (const auto& [t, bytes] : packets) {
    if (t >= d) break;
    times_.push_back(t);
    // Holds the bytes before packet i, not including it; share() adds the packet's own bytes
    // gradually.
    cumulative_.push_back(sum);
    sum += static_cast<double>(bytes);
  }
  if (!(sum > 0)) {
    times_.clear();
    cumulative_.clear();
    return;
  }
  total_ = sum;
}

// The share of the bytes that lie before t. With 100 bytes at 0, 300 at 1 and a duration of 2, t =
// 1.5 gives (100 + 0.5 × 300) / 400 = 0.625.
double ByteClock::share(double t) const {
  if (!valid() || !(t > 0)) return 0;
  if (t >= d_) return 1;
  // The last packet starting at or before t, its bytes spread to the next one's start.
  const auto it = std::upper_bound(times_.begin(), times_.end(), t);
  if (it == times_.begin()) return 0;
  const std::size_t i = static_cast<std::size_t>(it - times_.begin()) - 1;
  const double end = i + 1 < times_.size() ? times_[i + 1] : d_;
  const double next = i + 1 < cumulative_.size() ? cumulative_[i + 1] : total_;
  const double within = end > times_[i] ? (t - times_[i]) / (end - times_[i]) : 1.0;
  return (cumulative_[i] + within * (next - cumulative_[i])) / total_;
}

// Progress at time t with both frames and bytes counted as work. For 10 seconds holding 20
// seconds' worth of bytes, half the time and a quarter of the bytes give (5 + 5) / 30, a third.
// Without byte data it is the share of time.
double ByteClock::work_share(double t) const {
  const double time_share = d_ > 0 ? std::clamp(t / d_, 0.0, 1.0) : 0.0;
  if (!valid()) return time_share;
  // Frames and bytes in seconds of work: d seconds of frames, total ÷ equal_rate of bytes.
  const double bytes_seconds = total_ / equal_rate_;
  return (time_share * d_ + share(t) * bytes_seconds) / (d_ + bytes_seconds);
}

// Work up to t in seconds, not as a share. It divides by equal_rate_, so callers check valid()
// first.
double ByteClock::work_before(double t) const {
  return std::clamp(t, 0.0, d_) + share(t) * total_ / equal_rate_;
}

// Turns a share f of a joined sample's time into a share of its work by walking the stretches in
// order. With two 1-second stretches of work 1 and 3, f = 0.5 gives 0.25. Returns f unchanged when
// there are no bytes or no length to go by.
double ByteClock::sample_work_share(const std::vector<SampleWindow>& stretches, double f) const {
  f = std::clamp(f, 0.0, 1.0);
  if (!valid()) return f;
  double length = 0, total = 0;
  for (const SampleWindow& w : stretches) {
    length += std::max(w.length, 0.0);
    total += work_before(w.start + std::max(w.length, 0.0)) - work_before(w.start);
  }
  if (!(total > 0) || !(length > 0)) return f;
  double left = f * length, done = 0;
  for (const SampleWindow& w : stretches) {
    const double within = std::min(left, std::max(w.length, 0.0));
    done += work_before(w.start + within) - work_before(w.start);
    left -= within;
    if (left <= 0) break;
  }
  return std::clamp(done / total, 0.0, 1.0);
}

// Work per second in the stretches relative to the whole clip, 1 meaning alike. With an
// equal_rate_ of 100 bytes a second, stretches at 300 and a clip at 100 give (1 + 3) / (1 + 1) =
// 2, before the limits apply.
double ByteClock::work_rate(const std::vector<SampleWindow>& stretches) const {
  if (!valid()) return 1;
  double seconds = 0, bytes_share = 0;
  for (const SampleWindow& w : stretches) {
    const double from = std::clamp(w.start, 0.0, d_), to = std::clamp(w.start + w.length, 0.0, d_);
    if (!(to > from)) continue;
    seconds += to - from;
    bytes_share += share(to) - share(from);
  }
  if (!(seconds > 0)) return 1;
  const double stretch_rate = bytes_share * total_ / seconds, whole_rate = total_ / d_;
  return std::clamp((1 + stretch_rate / equal_rate_) / (1 + whole_rate / equal_rate_), kLeastRate,
                    kMostRate);
}

// Compares the byte rates of the pieces the stretches stand for, not of the stretches alone. The
// threshold is kPartContrast read as a power of two, matching the log scale in part_bounds; a
// piece without bytes beside one with bytes also counts as unlike.
bool ByteClock::unlike_pieces(const std::vector<SampleWindow>& stretches) const {
  if (!valid()) return false;
  double least = INFINITY, most = 0;
  for (const SampleWindow& w : stretches) {
    const double mid = w.start + w.length / 2, half = (w.weight > 0 ? w.weight : w.length) / 2;
    const double from = std::clamp(mid - half, 0.0, d_), to = std::clamp(mid + half, 0.0, d_);
    if (!(to > from)) continue;
    const double rate = (share(to) - share(from)) / (to - from);
    least = std::min(least, rate);
    most = std::max(most, rate);
  }
  return most > 0 && most >= least * std::exp2(kPartContrast);
}

unsigned vmaf_subsample(double rate, double divisor) {
  const double raw = std::round(rate / divisor);
  const unsigned u = std::isfinite(raw) ? static_cast<unsigned>(std::clamp(raw, 1.0, 12.0)) : 1;
  // Lowers even results by one, so the interval is odd and at most 11: 6 becomes 5 and 5 stays. u
  // is at least 1, so this cannot wrap below zero.
  return u + (u % 2) - 1;
}

// Gives vp8 and h265 the names the comparisons here use, so vp8 counts as generation 3 in
// assumed_encode_pace.
std::string normalise_video_codec(std::string_view codec) {
  if (codec == "vp8") return "vp9";
  if (codec == "h265") return "hevc";
  return std::string(codec);
}

int codec_generation(std::string_view c) {
  if (c == "av1") return 4;
  if (c == "vp9" || c == "hevc" || c == "h265") return 3;
  if (c == "h264") return 2;
  return 0;
}

// For hevc with `smaller` at 720 this is 0.04 × 1.25 = 0.05. Codecs other than av1 and hevc have
// no threshold.
std::optional<double> efficiency_threshold(std::string_view codec, std::uint32_t smaller) {
  double base = 0;
  if (codec == "av1") base = 0.03;
  else if (codec == "hevc") base = 0.04;
  else return std::nullopt;
  double factor = 0.7;
  if (smaller <= 480) factor = 1.6;
  else if (smaller <= 720) factor = 1.25;
  else if (smaller <= 1080) factor = 1.0;
  else if (smaller <= 1440) factor = 0.85;
  return base * factor;
}

// Uses the video stream's own rate if stated, else the total less the audio, counting 128 kb/s for
// a track without a rate. A file of 10,000,000 bytes over 80 seconds with one such track gives
// 1,000,000 - 128,000 = 872,000. The floor of 1 keeps the result positive when the audio exceeds
// the total.
std::optional<double> source_video_rate(const MediaProbe& probe) {
  if (probe.video && probe.video->bit_rate && *probe.video->bit_rate != 0)
    return static_cast<double>(*probe.video->bit_rate);
  double total = 0;
  if (probe.bit_rate) {
    total = static_cast<double>(*probe.bit_rate);
  } else {
    if (!probe.size || !(probe.duration > 0)) return std::nullopt;
    total = static_cast<double>(*probe.size) * 8.0 / probe.duration;
  }
  for (const AudioStream& a : probe.audio)
    total -= a.bit_rate ? static_cast<double>(*a.bit_rate) : 128000.0;
  return std::max(total, 1.0);
}

std::optional<double> source_bits_per_pixel(const MediaProbe& probe, const MediaStream& v,
                                            std::uint32_t width, std::uint32_t height) {
  const auto rate = source_video_rate(probe);
  if (!rate) return std::nullopt;
  double fps = v.avg_frame_rate ? *v.avg_frame_rate : v.r_frame_rate.value_or(0.0);
  fps = std::isfinite(fps) && fps > 0 ? std::max(fps, 1.0) : 30.0;
  const double px = static_cast<double>(width) * height * fps;
  // A picture without area gives infinity, which the assumed_* functions treat as an unknown
  // figure.
  if (!(px > 0)) return INFINITY;
  return *rate / px;
}

double stream_rate(const MediaStream& v) {
  for (const auto& r : {v.avg_frame_rate, v.r_frame_rate})
    if (r && std::isfinite(*r) && *r > 0) return *r;
  return 30.0;
}

std::pair<std::uint32_t, std::uint32_t> displayed_size(const MediaStream& v) {
  if (v.rotation % 180 == 90) return {v.height, v.width};
  return {v.width, v.height};
}

// Plans one entry per audio track in the source's order, or none for GIF and for removed audio. A
// track is copied if the container accepts its codec and its rate is low enough, and otherwise
// encoded with the first suitable encoder available.
std::vector<AudioTrackPlan> plan_audio_tracks(const MediaProbe& probe, const Plan& plan,
                                              const Recipe& recipe, const FfmpegCaps& caps,
                                              std::optional<std::uint32_t> tier) {
  std::vector<AudioTrackPlan> out;
  if (plan.target_format == FileFormat::gif || recipe.video.audio == VideoAudioChoice::remove)
    return out;
  const FileFormat f = plan.target_format;
  const bool opus_target = f == FileFormat::mkv || f == FileFormat::webm;
  for (const AudioStream& a : probe.audio) {
    AudioTrackPlan t;
    t.stream_index = a.index;
    const std::uint32_t pairs = channel_pairs(a.channels);
    const std::string& c = a.codec_name;
    bool copy = false;
    if (tier) {
      // With a tier, a track of unknown rate is encoded. A tier of 128 with 6 channels allows
      // copying up to 3 × 128 × 1000 = 384,000 bits a second; the 64-bit factor comes first so
      // that the product does not overflow.
      copy = (c == "opus" || c == "aac" || c == "mp3") && container_accepts_audio(f, c) &&
             a.bit_rate && *a.bit_rate <= std::uint64_t{pairs} * *tier * 1000;
    } else if ((c == "opus" || c == "alac" || c == "aac" || c == "mp3") &&
               container_accepts_audio(f, c)) {
      // Without a tier the limit is 256 kb/s a channel pair. A track of unknown rate is copied
      // unless it is alac, which is lossless and may be large.
      copy = a.bit_rate ? *a.bit_rate <= std::uint64_t{256000} * pairs : c != "alac";
    }
    if (copy) {
      t.mode = AudioTrackPlan::Mode::copy;
    } else {
      t.mode = AudioTrackPlan::Mode::encode;
      if (opus_target && caps.encoders.count("libopus")) {
        t.encoder = "libopus";
        t.kbps = (tier ? *tier : 128) * pairs;
      } else if (caps.encoders.count("aac_at")) {
        t.encoder = "aac_at";
        t.kbps = (tier ? *tier : 160) * pairs;
        // Multiples of 11025, such as 22050, go to 44100 and the others to 48000. set_sample_rate
        // is true only for known source rates below 44100.
        t.sample_rate = a.sample_rate % 11025 == 0 ? 44100 : 48000;
        t.set_sample_rate = a.sample_rate >= 1 && a.sample_rate <= 44099;
      } else {
        t.encoder = "aac";
        t.kbps = (tier ? *tier : 160) * pairs;
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Adds up rate × duration for the planned tracks; 60 seconds at 160 kb/s are 1,200,000 bytes. A
// copied track takes its source rate, found by stream index, or 160 kb/s if none is stated.
std::uint64_t estimated_audio_bytes(const std::vector<AudioTrackPlan>& tracks,
                                    const MediaProbe& probe, double d) {
  std::uint64_t total = 0;
  for (const AudioTrackPlan& t : tracks) {
    double rate = t.kbps * 1000.0;
    if (t.mode == AudioTrackPlan::Mode::copy) {
      rate = 160000.0;
      for (const AudioStream& a : probe.audio)
        if (a.index == t.stream_index && a.bit_rate) rate = static_cast<double>(*a.bit_rate);
    }
    const double bytes = d * rate / 8.0;
    // Converting a negative, NaN or infinite double to an integer is undefined, so such results
    // add nothing.
    if (bytes > 0 && std::isfinite(bytes)) total += static_cast<std::uint64_t>(bytes);
  }
  return total;
}

double vmaf_target(const Quality& q) {
  constexpr ModeTargets targets = mode_targets(QualityKind::video);
  switch (q.mode) {
    case QualityMode::smart: return targets.smart;
    case QualityMode::smaller: return targets.smaller;
    case QualityMode::lossless: return 100;
    case QualityMode::custom:
      // A custom value counts only when no target size is set, and is held to 70 to 99; in other
      // cases custom mode uses the smart target.
      if (q.value && !q.target_bytes) return std::clamp(*q.value, 70.0, 99.0);
      return targets.smart;
  }
  return targets.smart;
}

}  // namespace qm::media
