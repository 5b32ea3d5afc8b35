// ffmpeg's "-progress pipe:1" report read line by line, and the sinks that place one run's
// fraction into the job's overall progress.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string_view>

#include "jobs/job_context.h"
#include "model/events.h"
#include "tools/run_tool.h"

namespace qm::media {

// One block of key=value lines, closed by a "progress" line. Absent until its key is read.
struct FfmpegProgress {
  std::optional<std::uint64_t> frame;
  std::optional<double> fps;
  std::optional<double> bitrate_kbps;
  std::optional<std::uint64_t> total_size;
  std::optional<std::int64_t> out_time_us;  // microseconds
  std::optional<std::uint64_t> dup_frames;
  std::optional<std::uint64_t> drop_frames;
  std::optional<double> speed;
  bool ended = false;  // closed by "progress=end"

  bool operator==(const FfmpegProgress&) const = default;
};

// Takes one fraction in 0..1 of a run.
using ProgressSink = std::function<void(double)>;
// A run's share of its media done to its share of its work done (both 0..1, rising together).
using ProgressMap = std::function<double(double)>;

// After this long without a report, a run's tick reports an estimate (ffmpeg writes no block
// while it drains its encoders at the end, which can take seconds at 1080p). Shorter than the
// job's own quiet pulse (kQuietReportAfter), which would repeat the last value.
inline constexpr std::chrono::milliseconds kQuietBeforeEstimate{400};
// The most an estimate claims of a run.
inline constexpr double kEstimateCap = 0.99;
// The most an encoder's drain measured by its output's bytes claims of a run: all it leaves is
// the muxer's end.
inline constexpr double kDrainedCap = 0.998;
inline constexpr std::chrono::milliseconds kDrainPaceAfter{2000};
inline constexpr double kDrainPaceFrom = 0.1;
// A rise of the output's bytes through a drain of over kKeyFrameRise frames' bytes between two
// reads at most kKeyFrameWithin apart (a tick's) holds a key frame: 10x a frame's bytes in grain,
// where x264 lets out at most three frames at once.
inline constexpr double kKeyFrameRise = 4;
inline constexpr std::chrono::milliseconds kKeyFrameWithin{50};

// One ffmpeg run's reader state.
struct ProgressReader {
  using Clock = std::chrono::steady_clock;
  FfmpegProgress current;
  FfmpegProgress last;           // the last complete block
  std::uint64_t duration_ms = 1;  // the media duration, at least 1
  // The video frames the run writes, when known: a block's fraction is then at most its frame
  // count over these (an encoder that holds frames back lets the other streams run ahead).
  std::optional<double> expected_frames;
  // Of those, the frames the encoder takes in before it writes any (its look-ahead, counted in
  // expected_frames): the frame count less these, over expected_frames less these, is then the
  // bound. The count runs ahead by these from the start: fast, while the look-ahead fills.
  double held_frames = 0;
  // When set, a block's share of the media is taken as this share of the run's work before
  // anything else: the pace, and the estimates through a silence, are then the work's (an
  // encoder's drain at the end, which ffmpeg reports nothing of, holds the clip's last frames,
  // which may cost far more than its average).
  ProgressMap work;
  // When set, the output time's share of the media is read through this as the share of the
  // frames before it (a clip whose frames come unevenly), before the frame count's bound.
  ProgressMap frames_at;
  // The bytes of the run's output on disk now, when it can be read (may be empty), and the
  // frames the encoder holds when its input ends. Once a block's frame count reaches the input's
  // frames (expected_frames less held_frames), the silence that follows is the encoder's drain.
  // A short drain's bytes come in bursts, first or last: for kDrainPaceAfter the run's pace
  // carries it (tick_ffmpeg_progress). Then its share done is the bytes written since that block
  // over those the frames still held are expected to take, at the bytes a frame of the blocks of
  // the run's latter half (written as muxed, without the blocks' key frames or the drain's: see
  // drain_key_bytes): once that is kDrainPaceFrom, the drain's pace gives its whole time,
  // and the run's share done is its time so far over the time to that block plus the drain's
  // (between two bursts, the time left the pace gave at the last one counts down, to no less
  // than half of it); below that, the share holds the estimate at most where it puts the run.
  // The bytes are read at every tick through the drain, so a rise is timed to within one. A file
  // written in chunks (two blocks read the same size) reads up to a chunk short of its bytes:
  // the bytes at a block are then taken from where its size was reached, and until the next
  // chunk shows, the drain's pace is at most the share it would show over the time so far, and
  // its time left at least what that share leaves; before kDrainPaceAfter, its pace may carry
  // the run past the blocks' pace once a chunk shows kDrainPaceFrom, and after it the blocks'
  // pace carries the run on up to where the next chunk would put it (x264 writes a drain's
  // bytes later than its time).
  std::function<std::optional<double>()> output_bytes;
  double drain_frames = 0;
  std::optional<Clock::time_point> started;  // the run's start
  // The blocks' (frame count, output bytes) from the latter half of the run's frames on, and
  // when the last one came.
  std::deque<std::pair<double, double>> sizes;
  Clock::time_point sized_at;
  // Through the drain: the most bytes seen, when they were, and the drain's share done then.
  double drain_bytes = -1;
  Clock::time_point drain_grew_at;
  double drain_share = 0;
  // Through a drain written as muxed: the bytes at the last read and when it was, and of each
  // rise between two reads of over kKeyFrameRise frames' bytes all but a frame's (a key frame,
  // which the frames still held are not priced with).
  double drain_read = -1;
  Clock::time_point drain_read_at;
  double drain_key_bytes = 0;
  ProgressSink sink;             // may be empty
  // The pace: the first block past 0 and the latest block, each with its time.
  std::optional<Clock::time_point> moving_at;
  double moving_from = 0;
  Clock::time_point block_at;
  double block = 0;
  // The sink's last value and when it was sent (the run's start before the first).
  Clock::time_point said_at;
  double said = 0;
  // When the last block not closed by "progress=end" arrived (none yet: unset).
  std::optional<Clock::time_point> continued_at;
};

// Updates the reader with one line of standard output; a closed block with an output time calls
// the sink once with max(out_time, 0) ÷ duration (through `frames_at` when set; at most (frame − held_frames) ÷
// (expected_frames − held_frames), not below 0, when both are
// known), capped at 1, through `work` when set, and never below a value sent before; a block
// that does not rise above the last one is taken as silence and sends the tick's estimate. `now` is when the line arrived.
// Never fails.
void parse_ffmpeg_progress(ProgressReader& reader, std::string_view line,
                           ProgressReader::Clock::time_point now = ProgressReader::Clock::now());

// A run's tick: once nothing has been sent for kQuietBeforeEstimate, sends where the output
// would be at the pace of its blocks since the first past 0, from the last block that rose (the
// last value again while no pace is known), or through an encoder's drain the share its output's
// bytes show (ProgressReader::output_bytes); at most kEstimateCap and never below a value sent
// before.
void tick_ffmpeg_progress(ProgressReader& reader, ProgressReader::Clock::time_point now);

// Where the reporting sinks send (stage, value): the job's progress reporter, or a test's.
using StageReport = std::function<void(Phase, double)>;
inline StageReport job_report(JobProgress& reporter) {
  return [&reporter](Phase stage, double f) { reporter.report(stage, f); };
}

double clamp01(double x);

// The sinks. Reporting sinks call `report`; forwarding sinks call `target`. Each holds copies of
// its callables and numbers only.
ProgressSink progress_span(StageReport report, Phase stage, double start, double end);
ProgressSink analyze_progress(StageReport report);
ProgressSink search_progress(StageReport report, double end);
ProgressSink audio_encode_progress(StageReport report);
ProgressSink slot_progress(double start, double end, ProgressSink target);
// The share of a probe's time its encode takes when a measurement follows it.
inline constexpr double kMeasuredEncodeShare = 0.6;
// One sample's run of a probe, the sample `start` × count of `count`: its encode fills
// `encode_share` of the sample's part, its measurement the rest.
ProgressSink sample_encode_progress(double start, std::uint64_t count, ProgressSink target,
                                    double encode_share = kMeasuredEncodeShare);
ProgressSink sample_measure_progress(double start, std::uint64_t count, ProgressSink target,
                                     double encode_share = kMeasuredEncodeShare);
// Where the probes of a search report: the search step when they are measured; an unmeasured
// probe is the job's one encode and reports as the encode step over the same span.
ProgressSink probe_steps_progress(StageReport report, bool measured, double end);
ProgressSink ignore_progress();

// The frames an encoder's start and drain cost a probe's run, about, beyond those it encodes,
// for each of x264's frame threads (1.5 a processor): its threads wait while the first frames
// fill them and as the last ones drain (x264 "slow" on short samples with four processors: 8-35
// at 720p, 20-70 at 1080p, the more the lower the CRF; on two, a full encode's pace is 0.89-0.92
// of the probe's at the same value).
inline constexpr double kProbeStartFramesPerThread = 5;
// A full encode's pace as a share of a probe's that encodes `probe_frames` frames a run with
// `processors` usable: probe_frames ÷ (probe_frames + start frames), at least a fifth
// (WorkMeter's kFinalEncodeShare when the frames are unknown).
double final_encode_share(double probe_frames, long processors = 4);
// The frames a full encode's silent drain is priced at, from a probe's: its encodes' silence at
// their end (their mean, in wall seconds) over the probe's seconds a frame, kept within
// kLeastDrainShare to kMostDrainShare of `delay_frames`; `delay_frames` when either is not
// positive (no probe timed). x264's drain took 24.7 to 54 frames' time at the probe's pace
// (0.44 to 0.96 of its 56-frame delay: grain under load, and idle), and a probe of fewer frames
// than the delay says too little, all it encodes being held: within these bounds the price is
// at most 2x off either way, and the output's bytes show the drain's pace as it goes.
inline constexpr double kLeastDrainShare = 0.8, kMostDrainShare = 1.2;
double priced_drain_frames(double delay_frames, double drain_seconds, double seconds_per_frame);

// The quality route's progress as work done over work expected, in seconds at the paces
// measured so far (before any, the shape's encode pace): a short clip's stretches are first
// decoded into one sample, each probe encodes and then scores every sample, the final step
// encodes the clip (or remuxes the probe that encoded it whole), and its output may be scored
// (the shape's scored seconds: the probes' scoring pace plus the decode's, as it decodes the
// source too, until one such scoring is timed). Until a pace is measured,
// scoring a second is taken to cost the shape's measure_pace (or kMeasureShare of what encoding
// it costs), and decoding a
// second kPrepareShare of it (a measured decode, the first pace timed on the machine as it is,
// moves the encode's pace and the assumed scoring's halfway, geometrically, to what it implies,
// and the encode's kQuickerDecodeTrust of the way when it implies a quicker one, until an encode
// is measured; of a slower one, the part the processors it could not get explain moves them the
// whole way). A full encode runs
// at the shape's final_share of the probes' latest pace (less a probe's start, when the shape
// gives one), or of the picked probe's once the search is over, or of the value the search
// expects to pick while it goes on (expect_pace) (a short probe's encoder threads spend a
// larger part of it filling and draining), plus kFinalDecodeShare of the decode's pace a second
// when the probes encode a decoded sample (the final encode decodes the clip too). Once a probe
// has given the processors it used (the first one's encode at its own value, then the one
// closest to the expected pick), the final encode is priced by those instead: its processor
// seconds a second times the shape's final_work, plus kFinalDecodeShare of the decode's (when
// it gave them), over the most processors the probe kept busy at once (a full encode keeps that
// many busy all through; a short probe's start and drain leave them idle, for longer the busier
// the machine), or the decode did, when more (a full encode runs the decoder's threads and the
// encoder's: against busy loops, probes of a decoded sample kept 0.61-0.78 of two processors
// busy, the decode 0.84-0.96, the full encode 0.84-1.02). The check of the
// output after the final step is expected to take the shape's check seconds. The search is
// expected to take kExpectedProbes probes; while it goes on, at least kLeastProbesLeft are
// still to come (the current one and, as likely as not, another). While a decode, a scoring
// or the final step goes on, its own rate (wall seconds over its fraction) takes over from the
// expected cost as it passes kLiveFrom to kLiveFrom + kLiveSpan of the run, once it has run
// kLiveSeconds, and prices the work of its kind still to come too: its whole time is taken at
// its pace over the later half of its time since it first moved, and its share done as its time
// so far over that (what it spent starting up is not spread over the rest, and a pace that
// changes with the machine's load is followed); a decode or a scoring quicker than expected is
// taken at its own pace from kQuickSeconds on. A probe's encode reports
// its output's time, which trails its input by the encoder's look-ahead: it is taken to move
// at its expected pace while it says less. The fraction rises with the work and never falls: a
// search that runs longer than expected holds it while the work catches up.
class WorkMeter {
 public:
  static constexpr int kExpectedProbes = 2;
  static constexpr double kLeastProbesLeft = 1.5;
  // A remux's cost as a share of encoding the same seconds.
  static constexpr double kRemuxShare = 0.02;
  static constexpr double kFinalEncodeShare = 0.75;
  // A second decoded into the sample (from the keyframe before each stretch) against a second
  // of a probe's encode with x264 "slow", both spread over the processors: 0.145-0.16 at 720p
  // and 1080p at 1 bit a pixel, idle and busy, 0.11-0.12 on grain at 3.2.
  static constexpr double kPrepareShare = 0.15;
  // How far (geometrically) a decode quicker than the assumed pace moves the encodes' expected
  // pace: the assumed paces are a slow machine's (2.3-2.8x a recent server's on two processors),
  // while a decode may run at 0.07-0.2 of an encode's pace.
  static constexpr double kQuickerDecodeTrust = 0.75;
  // A second of the source decoded by the final encode against one decoded into the sample
  // (which opens each stretch's input and writes raw frames): 0.71-0.8 at 720p and 1080p.
  static constexpr double kFinalDecodeShare = 0.75;
  // A probe's start: ffmpeg's, and x264's threads filling and draining on a sample of 45 to 75
  // frames (two processors at 720p and 1080p, on grain too: the final encode's pace a second was
  // the probe's less 0.63-1.1 s, over its seconds, within 5 %).
  static constexpr double kProbeStartSeconds = 0.7;
  static constexpr double kMeasureShare = 0.45;  // 1080p: 0.3-0.48 of the probe's encode
  static constexpr double kLiveFrom = 0.05, kLiveSpan = 0.3, kLiveSeconds = 1.0;
  // A decode or a scoring that goes quicker than expected is taken at its pace from this long
  // into it: its time so far is the work it has done (the fraction never falls, so work
  // credited and not spent would hold it later).
  static constexpr double kQuickSeconds = 0.25;
  using Clock = std::chrono::steady_clock;
  struct Shape {
    double from = 0.05, to = 0.93;  // the span in the job's progress
    double prepare_seconds = 0;      // media seconds decoded into the sample before the probes
    double sample_seconds = 1;       // media seconds each probe encodes and scores
    double final_seconds = 0;        // media seconds the final step encodes
    bool final_remux = false;        // the final step only remuxes the whole-clip probe
    double check_seconds = 0;        // wall seconds expected after the final step (its check)
    double scored_seconds = 0;       // media seconds of the final output scored after it
    // The final encode's pace as a share of the probes' latest one.
    double final_share = kFinalEncodeShare;
    // The clip's work a second against the probes' samples' (their processor seconds a second).
    double final_work = 1.0;
    // Wall seconds of each probe's encode that are its start rather than its frames (0: none
    // taken off): the final encode's pace is the probe's less these over its media seconds.
    double probe_start_seconds = 0;
    // Wall seconds the job spent before the meter began (its analysis): counted as work done,
    // and the fraction then runs from 0 (held at `from` until it passes it), so it follows the
    // job's whole time.
    double before_seconds = 0;
    // The processors the job's runs may use (0: not known).
    long processors = 0;
    // Wall seconds an encoded media second is expected to take at the grid's start until one
    // is measured, and the first probe's frames' pace as a share of that (a value of lower
    // quality costs less).
    double encode_pace = 1.0;
    double first_share = 1.0;
    // Wall seconds a scored media second is expected to take until one is measured (0:
    // kMeasureShare of the encode's pace).
    double measure_pace = 0;
    // The clock runs are timed by (the steady clock when empty).
    std::function<Clock::time_point()> now;
  };
  enum class Run { prepare, encode, measure, final_step, final_score };

  WorkMeter(StageReport report, Shape shape);
  // A sink for one run of `kind` over `media_seconds`: its fraction placed among the work.
  ProgressSink sink(Run kind, double media_seconds);
  // A run of `kind` over `media_seconds` took `wall_seconds`, using the processors in `usage`
  // (a decode's and an encode's count; zeros when not known).
  void finished(Run kind, double media_seconds, double wall_seconds, const ToolUsage& usage = {});
  // An ffprobe run timed on the way took `wall_seconds`: the check after the final step, one
  // run like it, is now expected to take the mean of the runs timed (a second of a short job's
  // end is a large share of its time left).
  void expect_check(double wall_seconds);
  // A probe is done (the search may go on).
  void probe_done();
  // The probes still to come and the final encode are expected at the value the search is
  // expected to pick: a probe's pace of `probe_pace` wall seconds a media second, its frames'
  // part (less its start) times `frames_ratio`; until the search ends. `probe_usage`, when it
  // has processor seconds, holds the probe's processor seconds a media second and its peak.
  void expect_pace(double probe_pace, double frames_ratio, const ToolUsage& probe_usage = {});
  // The search has ended: no more probes are expected. When the picked probe's encodes of
  // `media_seconds` took `wall_seconds` (both positive), the final encode is priced at that pace
  // rather than the latest probe's, and by their `usage` (processor seconds in all) when known.
  void search_over(double media_seconds = 0, double wall_seconds = 0,
                   const ToolUsage& usage = {});
  // The final step and the scoring of its output are to be done again (the work done so far
  // stays done).
  void final_again();
  // The share of the output's scoring that is the source's decode, at the paces known now.
  double scoring_decode_share() const;
  // The fraction of the job now (within the shape's span).
  double fraction() const { return said_; }

 private:
  struct Paces {
    double encode, measure, decode, final_score;
  };
  Paces paces() const;
  double cost(Run kind, double media_seconds, const Paces& p) const;
  // The final encode's wall seconds a media second from the processors the probes used, when
  // known.
  std::optional<double> final_processor_pace() const;
  // The shape's first_share, 1 when unset.
  double first_share() const;
  // A probe's pace a second less its start (the shape's probe_start_seconds), at least half.
  double frames_pace(double probe_pace) const;
  // A probe's pace with its frames' part times `frames_ratio`.
  double pace_at(double probe_pace, double frames_ratio) const;
  // The expected work of everything not finished yet.
  double left(const Paces& p) const;
  // Reports with `current` seconds of the running run done, the work priced at `p`.
  void say(Phase phase, double current, const Paces& p);
  // A point of a running run: its wall seconds and fraction (none: wall below 0).
  struct Point {
    double wall = -1, fraction = 0;
  };
  // A running run of `kind` over `media_seconds` at `fraction` after `wall` seconds; its pace is
  // taken since `since`, its latest point halfway (in time) since it first moved.
  void running(Run kind, double media_seconds, double fraction, double wall, Point since);
  Clock::time_point now() const { return shape_.now ? shape_.now() : Clock::now(); }

  StageReport report_;
  Shape shape_;
  double encode_pace_ = 1.0;
  bool encode_measured_ = false;
  std::optional<double> measure_pace_, decode_pace_, final_score_pace_;
  double done_ = 0;  // seconds of the finished runs
  int probes_done_ = 0;
  bool searching_ = true;
  double encoded_ = 0, measured_ = 0;  // media seconds of the current probe finished
  bool final_done_ = false, final_scored_ = false, prepared_ = false;
  double said_ = 0;
  // The machine's speed against the assumed scoring pace's, as the decode showed it.
  double machine_ = 1;
  // Processor seconds a media second: the decode's, and the final encode's expected frames'
  // with the most processors a probe kept busy (0: not known); the most the decode kept busy.
  double decode_processors_ = 0;
  double decode_peak_ = 0;
  ToolUsage final_usage_;
  // The wall seconds of the ffprobe runs timed, and their count.
  double checks_timed_ = 0;
  int checks_ = 0;
};

}  // namespace qm::media
