#include "engine/video/ffmpeg_progress.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/trim.h"
#include "engine/video/ffmpeg_args.h"

namespace qm::media {
namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
  std::uint64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> parse_signed(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_float(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  double v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(v))
    return std::nullopt;
  return v;
}

// A value with a unit suffix ("834.5kbits/s", "1.02x"): the number before it, trimmed.
std::optional<double> with_suffix(std::string_view v, std::string_view suffix) {
  if (!ends_with(v, suffix)) return std::nullopt;
  return parse_float(trim(v.substr(0, v.size() - suffix.size())));
}

// "HH:MM:SS.ffffff" in microseconds; none for a negative hour count or any unreadable part.
std::optional<std::int64_t> parse_out_time(std::string_view v) {
  const auto c1 = v.find(':');
  if (c1 == std::string_view::npos) return std::nullopt;
  const auto c2 = v.find(':', c1 + 1);
  if (c2 == std::string_view::npos || v.find(':', c2 + 1) != std::string_view::npos)
    return std::nullopt;
  const auto h = parse_signed(v.substr(0, c1));
  const auto m = parse_signed(v.substr(c1 + 1, c2 - c1 - 1));
  const auto s = parse_float(v.substr(c2 + 1));
  if (!h || !m || !s || *h < 0) return std::nullopt;
  const double us = static_cast<double>(*h) * 3'600'000'000.0 +
                    static_cast<double>(*m) * 60'000'000.0 + *s * 1'000'000.0;
  const double r = std::round(us);  // halves away from zero
  if (!(r > -9.2e18 && r < 9.2e18)) return std::nullopt;
  return static_cast<std::int64_t>(r);
}

}  // namespace

double clamp01(double x) {
  if (!(x > 0)) return 0.0;  // NaN too
  return x > 1 ? 1.0 : x;
}

namespace {

void say(ProgressReader& r, double f, ProgressReader::Clock::time_point now) {
  r.said = std::max(r.said, f);
  r.said_at = now;
  if (r.sink) r.sink(r.said);
}

// Where the output would be now at the pace of the blocks since the first past 0, from the
// last one that moved; the last value sent while no pace is known.
double paced_estimate(const ProgressReader& r, ProgressReader::Clock::time_point now) {
  using Seconds = std::chrono::duration<double>;
  if (!r.moving_at || r.block_at <= *r.moving_at) return r.said;
  const double pace = (r.block - r.moving_from) / Seconds(r.block_at - *r.moving_at).count();
  return std::min(r.block + pace * Seconds(now - r.block_at).count(), kEstimateCap);
}

// The encoder's drain as its output's bytes show it now.
struct DrainRead {
  double share;  // of the bytes the frames still held are expected to take
  double frame;  // the last block's frame count
  double input;  // the frames the encoder takes in
  double held;
  // For a file written in chunks, the share the next chunk will show (the bytes written are
  // short of it until it shows); none otherwise.
  std::optional<double> next;
};

// The bytes a frame over consecutive (frames, bytes) pairs, leaving out the steps of over twice
// the median step's bytes a frame (key frames); 0 when none rose in frames.
double bytes_per_frame_between_keys(const std::deque<std::pair<double, double>>& sizes) {
  struct Step {
    double frames, bytes;
  };
  std::vector<Step> steps;
  std::vector<double> rates;
  for (std::size_t i = 1; i < sizes.size(); ++i) {
    const Step s{sizes[i].first - sizes[i - 1].first, sizes[i].second - sizes[i - 1].second};
    if (s.frames > 0) steps.push_back(s), rates.push_back(s.bytes / s.frames);
  }
  if (rates.empty()) return 0;
  const auto mid = rates.begin() + static_cast<std::ptrdiff_t>(rates.size() / 2);
  std::nth_element(rates.begin(), mid, rates.end());
  double bytes = 0, frames = 0;
  for (const Step& s : steps)
    if (s.bytes / s.frames <= 2 * *mid) bytes += s.bytes, frames += s.frames;
  return frames > 0 ? bytes / frames : 0;
}

// Reads the output's bytes through the encoder's drain (none before the input's end, or
// without the bytes to tell), and notes when they last rose and the share they showed then.
std::optional<DrainRead> read_drain(ProgressReader& r, ProgressReader::Clock::time_point now) {
  if (!r.output_bytes || !(r.drain_frames > 0) || !r.expected_frames || r.sizes.size() < 2)
    return std::nullopt;
  const double expected = *r.expected_frames;
  const double held = std::clamp(r.held_frames, 0.0, expected - 1);
  const double input = expected - held;
  const auto [frame, last_bytes] = r.sizes.back();
  // ffmpeg's last block before the drain may lag the input's end by a frame or two.
  if (!(input >= 1) || frame < input - std::max(2.0, 0.02 * input)) return std::nullopt;
  // A file written in chunks reads the same through several blocks, up to a chunk (its least
  // rise) short of the bytes written. Each size is then taken to be reached halfway between the
  // block before and the first block to read it: the bytes a frame between the first two sizes
  // read and the last one, and the bytes at the last block are those where its size was
  // reached, plus the frames since at that rate.
  double chunk = 0;
  bool chunked = false;
  for (std::size_t i = 1; i < r.sizes.size(); ++i) {
    const double rise = r.sizes[i].second - r.sizes[i - 1].second;
    if (rise > 0 && (chunk == 0 || rise < chunk)) chunk = rise;
    chunked = chunked || rise == 0;
  }
  // Where block i's size was reached, in frames.
  const auto reached = [&r, chunked](std::size_t i) {
    while (i > 0 && !(r.sizes[i - 1].second < r.sizes[i].second)) --i;
    const double at = chunked && i > 0 ? (r.sizes[i - 1].first + r.sizes[i].first) / 2
                                       : r.sizes[i].first;
    return std::pair{at, r.sizes[i].second};
  };
  const auto [last_at, last_size] = reached(r.sizes.size() - 1);
  std::size_t second = 1;
  while (second < r.sizes.size() && !(r.sizes[second].second > r.sizes[0].second)) ++second;
  auto [first_at, first_size] = reached(std::min(second, r.sizes.size() - 1));
  if (!(last_at > first_at)) std::tie(first_at, first_size) = r.sizes.front();
  if (!(last_at > first_at) || !(last_size > first_size)) return std::nullopt;
  // Written as muxed, the sizes show each block's bytes: the key frames are left out, which a
  // drain of the clip's last frames mostly holds none of (counted in, x264's drain on a clip cut
  // by scenes was priced at 1.14x its bytes).
  const double per_frame = chunked ? (last_size - first_size) / (last_at - first_at)
                                   : bytes_per_frame_between_keys(r.sizes);
  if (!(per_frame > 0)) return std::nullopt;
  const double bytes = std::max(last_bytes, last_size + per_frame * (frame - last_at));
  const std::optional<double> now_bytes = r.output_bytes();
  if (!now_bytes || !std::isfinite(*now_bytes)) return std::nullopt;
  const double drain_bytes = (r.drain_frames + std::max(input - frame, 0.0)) * per_frame;
  if (!chunked) {
    const double rise = *now_bytes - std::max(r.drain_read, bytes);
    if (rise > kKeyFrameRise * per_frame && now - r.drain_read_at <= kKeyFrameWithin)
      r.drain_key_bytes += rise - per_frame;
    r.drain_read = std::max(r.drain_read, *now_bytes);
    r.drain_read_at = now;
  }
  const double share = clamp01((*now_bytes - bytes - r.drain_key_bytes) / drain_bytes);
  // Read at every tick, a chunk's step is timed to within one.
  if (*now_bytes > r.drain_bytes || r.drain_grew_at < r.sized_at) {
    r.drain_bytes = *now_bytes;
    r.drain_grew_at = now;
    r.drain_share = share;
  }
  std::optional<double> next;
  if (chunked && chunk > 0) next = (r.drain_bytes + chunk - bytes) / drain_bytes;
  return DrainRead{share, frame, input, held, next};
}

// Through the encoder's drain, where its output's bytes put the run (none before the input's
// end, or without the bytes to tell).
std::optional<double> drained_estimate(ProgressReader& r, ProgressReader::Clock::time_point now) {
  const std::optional<DrainRead> read = read_drain(r, now);
  if (!read) return std::nullopt;
  const auto [share, frame, input, held, next] = *read;
  // A short drain's bytes come in bursts, first or last: the pace carries it until it has run
  // kDrainPaceAfter. A file written in chunks shows the bytes only at each chunk's step, as far
  // as they have got then: from a step that shows kDrainPaceFrom, its pace may carry the run
  // on past the blocks' pace sooner.
  const bool early = now - r.sized_at < kDrainPaceAfter;
  if (early && !(next && r.drain_share >= kDrainPaceFrom)) return std::nullopt;
  using Seconds = std::chrono::duration<double>;
  const double drained = Seconds(now - r.sized_at).count();
  const double at_end = std::max(std::min(frame, input) - held, 0.0) / input;
  // Where the run is with `s` of the drain's bytes written.
  const auto at_share = [&](double s) {
    const double f = at_end + std::clamp(s, 0.0, 1.0) * (1 - at_end);
    return r.work ? clamp01(r.work(f)) : f;
  };
  // Written in chunks, the bytes show the drain's pace only at each step, and x264 writes a
  // drain's bytes later than its time: past kDrainPaceAfter the run's pace carries the run on,
  // up to where the next chunk would put it.
  const double carried =
      next && !early ? std::min({paced_estimate(r, now), at_share(*next), kEstimateCap}) : 0.0;
  if (r.started && r.drain_share >= kDrainPaceFrom) {
    const double before = Seconds(r.sized_at - *r.started).count();
    const double grew = Seconds(r.drain_grew_at - r.sized_at).count();
    // The drain's whole time at its pace when the bytes last rose.
    double whole = grew / r.drain_share;
    double least = (whole - grew) / 2;
    if (next) {
      // Written in chunks, the drain has not reached the next one yet: its pace is at most
      // that over the time so far, and its time left at least what that leaves at the pace.
      whole = std::max(whole, drained / std::min(*next, 1.0));
      least = std::max(1 - *next, 0.0) * whole;
    }
    const double left = std::max(whole - drained, least);
    const double f = std::min((before + drained) / (before + drained + left), kDrainedCap);
    if (before > 0) return std::max(f, early ? paced_estimate(r, now) : carried);
  }
  if (early) return std::nullopt;
  return std::max(std::min({at_share(share), paced_estimate(r, now), kEstimateCap}), carried);
}

}  // namespace

void parse_ffmpeg_progress(ProgressReader& r, std::string_view line,
                           ProgressReader::Clock::time_point now) {
  line = trim(line);
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return;
  const std::string_view key = trim(line.substr(0, eq));
  const std::string_view value = trim(line.substr(eq + 1));
  FfmpegProgress& c = r.current;
  if (key == "frame") {
    c.frame = parse_unsigned(value);
  } else if (key == "total_size") {
    c.total_size = parse_unsigned(value);
  } else if (key == "dup_frames") {
    c.dup_frames = parse_unsigned(value);
  } else if (key == "drop_frames") {
    c.drop_frames = parse_unsigned(value);
  } else if (key == "fps") {
    c.fps = parse_float(value);
  } else if (key == "bitrate") {
    c.bitrate_kbps = with_suffix(value, "kbits/s");
  } else if (key == "speed") {
    c.speed = with_suffix(value, "x");
  } else if (key == "out_time_us") {
    if (const auto us = parse_signed(value)) c.out_time_us = us;
  } else if (key == "out_time_ms") {
    if (!c.out_time_us)
      if (const auto us = parse_signed(value)) c.out_time_us = us;  // microseconds too
  } else if (key == "out_time") {
    if (!c.out_time_us)
      if (const auto us = parse_out_time(value)) c.out_time_us = us;
  } else if (key == "progress") {
    FfmpegProgress block = std::move(r.current);
    r.current = FfmpegProgress{};
    block.ended = value == "end";
    if (!block.ended) r.continued_at = now;
    if (block.frame && block.total_size && !block.ended &&
        (r.sizes.empty() || static_cast<double>(*block.frame) > r.sizes.back().first)) {
      const double frame = static_cast<double>(*block.frame);
      r.sizes.emplace_back(frame, static_cast<double>(*block.total_size));
      r.sized_at = now;
      while (r.sizes.size() > 2 && r.sizes[1].first <= frame / 2) r.sizes.pop_front();
    }
    if (block.out_time_us) {
      const double us = static_cast<double>(std::max<std::int64_t>(*block.out_time_us, 0));
      double f = std::min(
          us / 1000.0 / static_cast<double>(std::max<std::uint64_t>(r.duration_ms, 1)), 1.0);
      if (r.frames_at) f = clamp01(r.frames_at(f));
      if (r.expected_frames && *r.expected_frames >= 1 && block.frame) {
        const double held = std::clamp(r.held_frames, 0.0, *r.expected_frames - 1);
        f = std::min(f, std::max(static_cast<double>(*block.frame) - held, 0.0) /
                            (*r.expected_frames - held));
      }
      if (r.work) f = clamp01(r.work(f));
      if (f > 0 && !r.moving_at) {
        r.moving_at = now;
        r.moving_from = f;
      }
      // A block that does not move (the encoders draining, the muxer waiting on another
      // stream) says no more than silence: the pace carries the run on from the last one that
      // moved.
      if (f > r.block || !r.moving_at || r.block_at <= *r.moving_at) {
        r.block_at = now;
        r.block = std::max(f, r.block);
        say(r, f, now);
      } else {
        const std::optional<double> drained = drained_estimate(r, now);
        say(r, std::max(f, drained ? *drained : paced_estimate(r, now)), now);
      }
    }
    r.last = std::move(block);
  }
}

void tick_ffmpeg_progress(ProgressReader& r, ProgressReader::Clock::time_point now) {
  if (now - r.said_at < kQuietBeforeEstimate) {
    read_drain(r, now);
    return;
  }
  if (const std::optional<double> drained = drained_estimate(r, now))
    return say(r, *drained, now);
  say(r, paced_estimate(r, now), now);
}

ProgressSink progress_span(StageReport report, Phase stage, double a, double b) {
  return [report = std::move(report), stage, a, b](double f) {
    report(stage, clamp01(span_progress(a, b - a, f)));
  };
}

ProgressSink analyze_progress(StageReport report) {
  return [report = std::move(report)](double f) { report(Phase::analyze, clamp01(0.03 * f)); };
}

ProgressSink search_progress(StageReport report, double end) {
  return [report = std::move(report), end](double f) {
    report(Phase::search, clamp01(0.05 + f * (end - 0.05)));
  };
}

ProgressSink audio_encode_progress(StageReport report) {
  return [report = std::move(report)](double f) {
    report(Phase::encode, clamp01(0.05 + 0.85 * f));
  };
}

ProgressSink slot_progress(double a, double b, ProgressSink target) {
  return [a, b, target = std::move(target)](double f) { target(span_progress(a, b - a, f)); };
}

ProgressSink sample_encode_progress(double a, std::uint64_t n, ProgressSink target,
                                    double share) {
  return [a, n = static_cast<double>(n), target = std::move(target), share](double f) {
    target(a + share * f / n);
  };
}

ProgressSink sample_measure_progress(double a, std::uint64_t n, ProgressSink target,
                                     double share) {
  return [a, n = static_cast<double>(n), target = std::move(target), share](double f) {
    target(a + (share + (1 - share) * f) / n);
  };
}

ProgressSink probe_steps_progress(StageReport report, bool measured, double end) {
  if (measured) return search_progress(std::move(report), end);
  return progress_span(std::move(report), Phase::encode, 0.05, end);
}

ProgressSink ignore_progress() {
  return [](double) {};
}

double final_encode_share(double probe_frames, long processors) {
  if (!(probe_frames > 0)) return WorkMeter::kFinalEncodeShare;
  const double threads = static_cast<double>(x264_frame_threads(processors));
  return std::max(probe_frames / (probe_frames + kProbeStartFramesPerThread * threads), 0.2);
}

double priced_drain_frames(double delay, double drain_seconds, double seconds_per_frame) {
  if (!(delay > 0)) return 0;
  if (!(drain_seconds > 0) || !(seconds_per_frame > 0)) return delay;
  return std::clamp(drain_seconds / seconds_per_frame, kLeastDrainShare * delay,
                    kMostDrainShare * delay);
}

namespace {

bool known_usage(const ToolUsage& u) {
  return u.processor_seconds > 0 && u.peak_parallelism > 0 && std::isfinite(u.processor_seconds) &&
         std::isfinite(u.peak_parallelism);
}

Phase phase_of(WorkMeter::Run kind) {
  if (kind == WorkMeter::Run::final_step) return Phase::encode;
  if (kind == WorkMeter::Run::final_score) return Phase::verify;
  return Phase::search;
}

}  // namespace

WorkMeter::WorkMeter(StageReport report, Shape shape)
    : report_(std::move(report)),
      shape_(shape),
      encode_pace_(pace_at(shape.encode_pace > 0 ? shape.encode_pace : 1.0, first_share())),
      said_(shape.from) {}

WorkMeter::Paces WorkMeter::paces() const {
  const double measure =
      shape_.measure_pace > 0 ? shape_.measure_pace * machine_ : encode_pace_ * kMeasureShare;
  Paces p{encode_pace_, measure_pace_.value_or(measure),
          decode_pace_.value_or(encode_pace_ * kPrepareShare), 0};
  p.final_score = final_score_pace_.value_or(p.measure + p.decode);
  return p;
}

double WorkMeter::cost(Run kind, double media_seconds, const Paces& p) const {
  const double s = std::max(media_seconds, 0.0);
  switch (kind) {
    case Run::prepare: return s * p.encode * kPrepareShare;
    case Run::encode: return s * p.encode;
    case Run::measure: return s * p.measure;
    case Run::final_score: return s * p.final_score;
    case Run::final_step:
      if (shape_.final_remux) return s * p.encode * kRemuxShare;
      if (const std::optional<double> pace = final_processor_pace()) return s * *pace;
      // Probes of a raw sample decode nothing: the final encode decodes the clip as well.
      return s * (frames_pace(p.encode) * shape_.final_share +
                  (shape_.prepare_seconds > 0 ? p.decode * kFinalDecodeShare : 0));
  }
  return 0;
}

std::optional<double> WorkMeter::final_processor_pace() const {
  if (!known_usage(final_usage_)) return std::nullopt;
  const bool decoded = shape_.prepare_seconds > 0;
  const double decode = decoded ? decode_processors_ * kFinalDecodeShare : 0;
  return (final_usage_.processor_seconds * shape_.final_work + decode) /
         std::max(final_usage_.peak_parallelism, decoded ? decode_peak_ : 0.0);
}

double WorkMeter::first_share() const { return shape_.first_share > 0 ? shape_.first_share : 1.0; }

double WorkMeter::frames_pace(double probe_pace) const {
  if (!(shape_.probe_start_seconds > 0) || !(shape_.sample_seconds > 0)) return probe_pace;
  return std::max(probe_pace - shape_.probe_start_seconds / shape_.sample_seconds, probe_pace / 2);
}

double WorkMeter::left(const Paces& p) const {
  double w = prepared_ ? 0 : cost(Run::prepare, shape_.prepare_seconds, p);
  if (searching_) {
    const double probes = std::max<double>(kExpectedProbes - probes_done_, kLeastProbesLeft);
    const double all = probes * shape_.sample_seconds;
    w += cost(Run::encode, all - encoded_, p) + cost(Run::measure, all - measured_, p);
  }
  if (!final_done_) w += cost(Run::final_step, shape_.final_seconds, p);
  if (!final_scored_) w += cost(Run::final_score, shape_.scored_seconds, p);
  return w + std::max(shape_.check_seconds, 0.0);
}

void WorkMeter::say(Phase phase, double current, const Paces& p) {
  const double before = std::max(shape_.before_seconds, 0.0);
  const double total = before + done_ + left(p);
  const double share =
      total > 0 ? std::clamp((before + done_ + current) / total, 0.0, 1.0) : 1.0;
  const double origin = before > 0 ? 0.0 : shape_.from;
  said_ = std::max(said_, origin + (shape_.to - origin) * share);
  report_(phase, clamp01(said_));
}

void WorkMeter::running(Run kind, double media_seconds, double fraction, double wall,
                        Point since) {
  double f = clamp01(fraction);
  Paces p = paces();
  const double expected = cost(kind, media_seconds, p);
  double scale = 1;
  // A probe's encode reports its output's time, which trails its input by the encoder's
  // look-ahead for most of a short sample: its rate says nothing until it ends.
  if (kind != Run::encode && wall >= kLiveSeconds && f > kLiveFrom && expected > 0) {
    const double trust = std::min((f - kLiveFrom) / kLiveSpan, 1.0);
    // The run's whole time at its recent pace: what it spent starting up (or filling an
    // encoder's look-ahead) is not spread over the rest. Its share done is then its time so far
    // over that.
    double whole = wall / f;
    if (since.wall >= 0 && f > since.fraction && wall > since.wall)
      whole = wall + (1 - f) * (wall - since.wall) / (f - since.fraction);
    scale = (1 - trust) + trust * whole / expected;
    f = (1 - trust) * f + trust * std::min(wall / whole, 1.0);
  }
  const double trusted = scale;
  // A decode or scoring quicker than expected: its whole time at its pace so far.
  const bool steady = kind == Run::prepare || kind == Run::measure || kind == Run::final_score;
  if (steady && wall >= kQuickSeconds && f > 0 && expected > 0 && wall / f < expected * scale)
    scale = wall / f / expected;
  // The run's rate prices what it stands for: a decode the encodes (and the scoring and the
  // final encode priced from them) until an encode is measured, scoring the scoring.
  switch (kind) {
    case Run::encode: break;
    case Run::prepare:
      p.decode *= scale;
      // As finished() takes a decode's pace, only slower while it runs: its output's time
      // jumps past each stretch's lead-in from its keyframe, so it may look quicker than it is.
      if (encode_measured_ || trusted <= 1) break;
      p.encode *= std::sqrt(trusted);
      if (!measure_pace_) p.measure *= std::sqrt(trusted);
      break;
    case Run::measure: p.measure *= scale; break;
    case Run::final_score: p.final_score *= scale; break;
    case Run::final_step: break;
  }
  if (kind != Run::final_score && !final_score_pace_) p.final_score = p.measure + p.decode;
  // The running run's own expected cost is expected × scale (a final encode's pace only
  // counts for itself). A probe's encode is taken to move at its expected pace while it says
  // less (never past kEstimateCap of it).
  const double own = expected * scale;
  if (kind == Run::encode && own > 0) f = std::max(f, std::min(wall / own, kEstimateCap));
  const double others = left(p) - cost(kind, media_seconds, p);
  const double before = std::max(shape_.before_seconds, 0.0);
  const double total = before + done_ + own + std::max(others, 0.0);
  const double share = total > 0 ? std::clamp((before + done_ + f * own) / total, 0.0, 1.0) : 1.0;
  const double origin = before > 0 ? 0.0 : shape_.from;
  said_ = std::max(said_, origin + (shape_.to - origin) * share);
  report_(phase_of(kind), clamp01(said_));
}

ProgressSink WorkMeter::sink(Run kind, double media_seconds) {
  const Clock::time_point start = now();
  // When the run first moved, and its points since from the latest one halfway there on.
  return [this, kind, media_seconds, start, first = -1.0,
          seen = std::deque<Point>{}](double f) mutable {
    const double wall = std::chrono::duration<double>(now() - start).count();
    if (first < 0 && f > 0) first = wall;
    if (first >= 0) {
      seen.push_back({wall, clamp01(f)});
      const double half = first + (wall - first) / 2;
      while (seen.size() > 1 && seen[1].wall <= half) seen.pop_front();
    }
    running(kind, media_seconds, f, wall, seen.empty() ? Point{} : seen.front());
  };
}

void WorkMeter::finished(Run kind, double media_seconds, double wall_seconds,
                         const ToolUsage& usage) {
  const double s = std::max(media_seconds, 0.0);
  const double wall = std::max(wall_seconds, 0.0);
  if (kind == Run::prepare && s > 0 && usage.processor_seconds > 0 &&
      std::isfinite(usage.processor_seconds)) {
    decode_processors_ = usage.processor_seconds / s;
    if (known_usage(usage)) decode_peak_ = usage.peak_parallelism;
  }
  // The first probe's encode prices the final encode by its processors at its own value until
  // the search expects a pick.
  if (kind == Run::encode && s > 0 && searching_ && !known_usage(final_usage_) &&
      known_usage(usage))
    final_usage_ = {usage.processor_seconds / s, usage.peak_parallelism};
  if (s > 0 && wall > 0) {
    if (kind == Run::encode) encode_pace_ = wall / s, encode_measured_ = true;
    if (kind == Run::measure) measure_pace_ = wall / s;
    if (kind == Run::final_score) final_score_pace_ = wall / s;
    if (kind == Run::prepare) decode_pace_ = wall / s;
    // The decode is the first pace measured on this machine as it is now (idle or busy): until
    // an encode is, it moves the expected encode pace, and the scoring's assumed one, halfway
    // (geometrically) to what it implies for the first probe, or the encode's kQuickerDecodeTrust
    // of the way when it is quicker (the assumed pace is a slow machine's; a slower decode may
    // be the disk's). Of a slower one, the part the processors it could not get explain (the
    // shape's processors over the most it kept busy at once) is the machine's load, which slows
    // every run as much: that part moves them the whole way.
    if (kind == Run::prepare && !encode_measured_) {
      const double implied =
          pace_at(wall / (s * kPrepareShare), first_share()) /
          encode_pace_;
      double busy = 1;
      if (shape_.processors > 0 && usage.peak_parallelism > 0 && implied > 1)
        busy = std::clamp(static_cast<double>(shape_.processors) / usage.peak_parallelism, 1.0,
                          implied);
      const double machine = busy * std::sqrt(implied / busy);
      encode_pace_ *= implied < 1 ? std::pow(implied, kQuickerDecodeTrust) : machine;
      if (!measure_pace_) machine_ *= machine;
    }
  }
  if (kind == Run::encode) encoded_ += s;
  if (kind == Run::measure) measured_ += s;
  if (kind == Run::final_step) final_done_ = true;
  if (kind == Run::final_score) final_scored_ = true;
  if (kind == Run::prepare) prepared_ = true;
  done_ += wall;
  say(phase_of(kind), 0, paces());
}

void WorkMeter::expect_check(double wall_seconds) {
  if (!(wall_seconds > 0) || !std::isfinite(wall_seconds)) return;
  checks_timed_ += wall_seconds;
  checks_ += 1;
  shape_.check_seconds = checks_timed_ / checks_;
}

void WorkMeter::probe_done() {
  probes_done_ += 1;
  encoded_ = measured_ = 0;
  say(Phase::search, 0, paces());
}

double WorkMeter::pace_at(double probe_pace, double frames_ratio) const {
  const double frames = frames_pace(probe_pace);
  return probe_pace - frames + frames * frames_ratio;
}

void WorkMeter::expect_pace(double probe_pace, double frames_ratio, const ToolUsage& probe_usage) {
  const double pace = pace_at(probe_pace, frames_ratio);
  if (!(pace > 0) || !std::isfinite(pace) || !searching_) return;
  encode_pace_ = pace;
  if (known_usage(probe_usage) && frames_ratio > 0 && std::isfinite(frames_ratio))
    final_usage_ = {probe_usage.processor_seconds * frames_ratio, probe_usage.peak_parallelism};
  say(Phase::search, 0, paces());
}

void WorkMeter::search_over(double media_seconds, double wall_seconds, const ToolUsage& usage) {
  searching_ = false;
  if (media_seconds > 0 && wall_seconds > 0 && std::isfinite(wall_seconds / media_seconds)) {
    encode_pace_ = wall_seconds / media_seconds, encode_measured_ = true;
    if (known_usage(usage))
      final_usage_ = {usage.processor_seconds / media_seconds, usage.peak_parallelism};
  }
  say(Phase::search, 0, paces());
}

double WorkMeter::scoring_decode_share() const {
  const Paces p = paces();
  return p.measure + p.decode > 0 ? p.decode / (p.measure + p.decode) : 0.0;
}

void WorkMeter::final_again() {
  final_done_ = final_scored_ = false;
  say(Phase::encode, 0, paces());
}

}  // namespace qm::media
