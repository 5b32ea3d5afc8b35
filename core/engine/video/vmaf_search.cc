#include "engine/video/vmaf_search.h"

#include <algorithm>
#include <cmath>

#include "model/quality_goal.h"

namespace qm::media {
namespace {

bool same_q(double a, double b) { return std::abs(a - b) < 1e-9; }

double doubling(const SearchGrid& g) { return g.doubling > 0 ? g.doubling : g.step; }

bool probed(const std::vector<VmafProbe>& probes, double q) {
  return std::any_of(probes.begin(), probes.end(),
                     [q](const VmafProbe& p) { return same_q(p.q, q); });
}

std::uint32_t channel_pairs(std::uint32_t channels) {
  const std::uint32_t c = std::max<std::uint32_t>(channels, 1);
  return c - c / 2;
}

}  // namespace

double round_to(double v, int places) {
  const double f = std::pow(10.0, places);
  return std::round(v * f) / f;  // std::round rounds halves away from zero
}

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
  return {23, 12, 38, 4, 0.5, false, 4.5};
}

double snap_quality(const SearchGrid& g, double x) {
  return std::clamp(std::round(x / g.grid) * g.grid, g.low, g.high);
}

double towards_lower(const SearchGrid& g, double q, double amount) {
  return g.higher_is_better ? q - amount : q + amount;
}

double closeness(double score) { return -std::log2(std::max(100.0 - score, kLeastDistance)); }

double start_value(const SearchGrid& g, double target) {
  const double steps = std::max(closeness(kStartTarget) - closeness(target), 0.0);
  return snap_quality(g, towards_lower(g, g.start, steps * doubling(g)));
}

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
  for (std::size_t i = 0; i + 1 < sorted.size() && !next; ++i) {
    const VmafProbe& a = *sorted[i];
    const VmafProbe& b = *sorted[i + 1];
    const double ca = closeness(a.score), cb = closeness(b.score);
    if ((ca - goal) * (cb - goal) <= 0 && std::abs(ca - cb) > 1e-9)
      next = a.q + (goal - ca) * (b.q - a.q) / (cb - ca);
  }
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
    if (g.higher_is_better ? slope > 1e-6 : slope < -1e-6) next = qm + (goal - cm) / slope;
  }
  if (!next) {
    double best = probes.front().score;
    for (const VmafProbe& p : probes) best = std::max(best, p.score);
    // Lowest and highest quality among the probes.
    const double lo_q = g.higher_is_better ? sorted.front()->q : sorted.back()->q;
    const double hi_q = g.higher_is_better ? sorted.back()->q : sorted.front()->q;
    next = best >= target ? towards_lower(g, lo_q, g.step) : towards_lower(g, hi_q, -g.step);
  }

  double q = snap_quality(g, *next);
  const auto hit = std::find_if(probes.begin(), probes.end(),
                                [q](const VmafProbe& p) { return same_q(p.q, q); });
  if (hit != probes.end()) {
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
  const double size =
      std::clamp(std::abs(steps) * doubling(g), g.grid, kFirstMoveMaxSteps * g.step);
  const double q = snap_quality(g, towards_lower(g, first.q, steps >= 0 ? size : -size));
  if (same_q(q, first.q)) return std::nullopt;
  return q;
}

}  // namespace

StopOr<std::vector<VmafProbe>> run_quality_search(
    const SearchGrid& g, double target, const std::function<StopOr<VmafProbe>(double)>& probe,
    const std::function<bool(const std::vector<VmafProbe>&)>& give_up) {
  std::vector<VmafProbe> probes;
  double q = start_value(g, target);
  while (static_cast<int>(probes.size()) < kMaxProbes) {
    auto p = probe(q);
    if (!p.ok()) return std::move(p).error();
    probes.push_back(*p);
    if ((give_up && give_up(probes)) || search_settled(probes, target)) break;
    const auto next = probes.size() == 1 ? first_move(g, probes.front(), target)
                                         : next_search_value(g, probes, target);
    if (!next || probed(probes, *next)) break;
    q = *next;
  }
  return probes;
}

std::uint64_t pick_floor_bytes(const std::vector<VmafProbe>& probes, double target) {
  std::uint64_t floor = 0;
  for (const VmafProbe& p : probes)
    if (p.score < target - kScoreTolerance) floor = std::max(floor, p.bytes);
  return floor;
}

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

std::vector<SampleWindow> short_clip_windows(double d, double most_seconds) {
  if (!(d > kWholeClipSeconds) || d > 60) return {};
  const int n = std::clamp(static_cast<int>(std::lround(d / 5.0)), 2, 6);
  const double total = std::max(std::min(d * kShortClipShare, most_seconds), 1.0);
  const double len = round_to(total / n, 3);
  std::vector<SampleWindow> out;
  for (int i = 0; i < n; ++i)
    out.push_back({round_to(std::max(d * (i + 0.5) / n - len / 2, 0.0), 3), len});
  return out;
}

std::vector<SampleWindow> keyframe_stretches(const std::vector<SampleWindow>& windows,
                                             std::vector<double> keyframes, double d) {
  std::erase_if(keyframes, [d](double k) { return !std::isfinite(k) || k < 0 || k >= d; });
  if (windows.empty() || keyframes.empty()) return windows;
  std::sort(keyframes.begin(), keyframes.end());
  double total = 0;
  std::vector<double> starts;
  for (const SampleWindow& w : windows) {
    total += w.length;
    double best = keyframes.front();
    for (double k : keyframes) {
      if (k + w.length > d && k != keyframes.front()) break;
      if (std::abs(k - w.start) < std::abs(best - w.start)) best = k;
    }
    if (std::find(starts.begin(), starts.end(), best) == starts.end()) starts.push_back(best);
  }
  std::sort(starts.begin(), starts.end());
  const double each = total / static_cast<double>(starts.size());
  std::vector<SampleWindow> out;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const double end = i + 1 < starts.size() ? starts[i + 1] : d;
    out.push_back({starts[i], round_to(std::min(each, end - starts[i]), 3)});
  }
  return out;
}

ByteClock::ByteClock(std::vector<std::pair<double, std::uint64_t>> packets, double d,
                     double equal_rate) {
  std::erase_if(packets, [](const auto& p) { return !std::isfinite(p.first) || p.first < 0; });
  if (!(d > 0) || !std::isfinite(d)) return;
  d_ = d;
  if (!(equal_rate > 0) || !std::isfinite(equal_rate)) return;
  equal_rate_ = equal_rate;
  std::sort(packets.begin(), packets.end());
  double sum = 0;
  for (const auto& [t, bytes] : packets) {
    if (t >= d) break;
    times_.push_back(t);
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

double ByteClock::work_share(double t) const {
  const double time_share = d_ > 0 ? std::clamp(t / d_, 0.0, 1.0) : 0.0;
  if (!valid()) return time_share;
  // Frames and bytes in seconds of work: d seconds of frames, total ÷ equal_rate of bytes.
  const double bytes_seconds = total_ / equal_rate_;
  return (time_share * d_ + share(t) * bytes_seconds) / (d_ + bytes_seconds);
}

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

unsigned vmaf_subsample(double rate, double divisor) {
  const double raw = std::round(rate / divisor);
  const unsigned u = std::isfinite(raw) ? static_cast<unsigned>(std::clamp(raw, 1.0, 12.0)) : 1;
  return u + (u % 2) - 1;
}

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
      copy = (c == "opus" || c == "aac" || c == "mp3") && container_accepts_audio(f, c) &&
             a.bit_rate && *a.bit_rate <= std::uint64_t{pairs} * *tier * 1000;
    } else if ((c == "opus" || c == "alac" || c == "aac" || c == "mp3") &&
               container_accepts_audio(f, c)) {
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
      if (q.value && !q.target_bytes) return std::clamp(*q.value, 70.0, 99.0);
      return targets.smart;
  }
  return targets.smart;
}

}  // namespace qm::media
