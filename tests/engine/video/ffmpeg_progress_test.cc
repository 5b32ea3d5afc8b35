#include "engine/video/ffmpeg_progress.h"
#include "engine/video/media_engines.h"
#include "engine/video/vmaf_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qm::media {
namespace {

struct Fed {
  FfmpegProgress last;
  FfmpegProgress current;
  std::vector<double> fractions;
};

Fed feed(const std::vector<std::string>& lines, std::uint64_t duration_ms = 10000,
         std::optional<double> frames = std::nullopt, double held = 0) {
  Fed out;
  ProgressReader r;
  r.duration_ms = duration_ms;
  r.expected_frames = frames;
  r.held_frames = held;
  r.sink = [&out](double f) { out.fractions.push_back(f); };
  for (const auto& l : lines) parse_ffmpeg_progress(r, l);
  out.last = r.last;
  out.current = r.current;
  return out;
}

// A job's shape for a clip of `clip_seconds` with 2 s probes, on the test's clock.
WorkMeter::Shape clip_shape(double clip_seconds, const WorkMeter::Clock::time_point& clock) {
  WorkMeter::Shape shape;
  shape.from = 0.03;
  shape.to = 0.999;
  shape.sample_seconds = 2;
  shape.final_seconds = clip_seconds;
  shape.now = [&clock] { return clock; };
  return shape;
}

// One probe of 2 s encoded in `encode` wall seconds and scored in 1 s, picked: the search is
// over. `advance` moves the test's clock.
void one_probe_picked(WorkMeter& meter, const std::function<void(double)>& advance, double encode) {
  advance(encode);
  meter.finished(WorkMeter::Run::encode, 2, encode);
  advance(1);
  meter.finished(WorkMeter::Run::measure, 2, 1);
  meter.probe_done();
  meter.search_over(2, encode);
}

// A meter's reports as (seconds since `start` on the test's clock, fraction), into `said`.
StageReport said_into(std::vector<std::pair<double, double>>& said,
                          const WorkMeter::Clock::time_point& clock, WorkMeter::Clock::time_point start) {
  return [&said, &clock, start](Phase, double f) {
    said.emplace_back(std::chrono::duration<double>(clock - start).count(), f);
  };
}

// One progress block of an encode that has taken in `frames` at `rate`, read at `now`.
void send_block(ProgressReader& r, double frames, double rate, WorkMeter::Clock::time_point now) {
  for (const std::string& line :
       {"frame=" + std::to_string(static_cast<int>(frames)),
        "out_time_us=" + std::to_string(static_cast<std::int64_t>(frames / rate * 1e6)),
        std::string("progress=continue")})
    parse_ffmpeg_progress(r, line, now);
}

// The worst ratio either way, from 10 % of a job of `job` seconds on, between the time left the
// queue's formula gives at each report (job seconds, fraction) and the truth, and the fraction
// it came at; reports in the job's last `end` seconds are left out.
std::pair<double, double> worst_time_left(const std::vector<std::pair<double, double>>& said,
                                          double job, double end = 0) {
  double worst = 1, worst_at = 0;
  for (const auto& [t, f] : said) {
    if (f < 0.1 || job - t < end) continue;
    const double left = t * (1 - f) / f, truth = job - t;
    if (std::max(left / truth, truth / left) > worst)
      worst = std::max(left / truth, truth / left), worst_at = f;
  }
  return {worst, worst_at};
}

TEST(FfmpegProgressTest, Blocks) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<double> fractions;
    std::optional<std::int64_t> out_time_us;
  } cases[] = {
      {"fraction of the duration", {"out_time_us=4000000", "progress=continue"}, {0.4}, 4000000},
      {"N/A then out_time",
       {"out_time_us=N/A", "out_time=00:00:04.000000", "progress=continue"}, {0.4}, 4000000},
      {"out_time_ms does not replace",
       {"out_time_us=4000000", "out_time_ms=3000000", "progress=continue"}, {0.4}, 4000000},
      {"out_time_ms is microseconds", {"out_time_ms=3000000", "progress=continue"}, {0.3},
       3000000},
      {"negative zero out_time", {"out_time=-00:00:00.000000", "progress=continue"}, {0.0}, 0},
      {"negative hours set nothing", {"out_time=-01:00:00.000000", "progress=continue"}, {},
       std::nullopt},
      {"negative out_time_us", {"out_time_us=-23000", "progress=continue"}, {0.0}, -23000},
      {"past the end", {"out_time_us=99000000", "progress=end"}, {1.0}, 99000000},
      {"out_time with hours", {"out_time=01:02:03.25", "progress=continue"}, {1.0},
       3723250000},
      {"lines without = and unknown keys", {"garbage", "stream_0_0_q=28.0", "progress=x"}, {},
       std::nullopt},
      {"only closed blocks count", {"out_time_us=1000000"}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fed f = feed(c.lines);
    EXPECT_EQ(f.fractions, c.fractions);
    EXPECT_EQ(f.last.out_time_us, c.out_time_us);
  }
  // With the frames expected, the video's frames hold back a run whose audio ran ahead; a
  // block without a frame count, or frames ahead of the time, go by the time.
  const std::vector<std::string> ahead = {"frame=50", "out_time_us=9000000", "progress=continue",
                                          "out_time_us=9500000", "progress=continue",
                                          "frame=200", "out_time_us=9600000", "progress=end"};
  EXPECT_EQ(feed(ahead, 10000, 100.0).fractions, (std::vector<double>{0.5, 0.95, 0.96}));
  EXPECT_EQ(feed(ahead).fractions, (std::vector<double>{0.9, 0.95, 0.96}));
  // The encoder's look-ahead (20 of the 100 frames) fills at once: the count less it, over the
  // frames less it; none yet while the count is within it.
  EXPECT_EQ(feed(ahead, 10000, 100.0, 20).fractions, (std::vector<double>{0.375, 0.95, 0.96}));
  EXPECT_EQ(feed({"frame=10", "out_time_us=9000000", "progress=continue"}, 10000, 100.0, 20)
                .fractions,
            (std::vector<double>{0.0}));
}

TEST(FfmpegProgressTest, Fields) {
  const Fed f = feed({" frame = 12 ", "fps=24.5", "bitrate= 834.5kbits/s", "total_size=+4096",
                      "dup_frames=1", "drop_frames=-2", "speed=1.02x", "progress=end",
                      "frame=13", "bitrate=N/A", "speed=N/A"});
  EXPECT_EQ(f.last.frame, 12u);
  EXPECT_EQ(f.last.fps, 24.5);
  EXPECT_EQ(f.last.bitrate_kbps, 834.5);
  EXPECT_EQ(f.last.total_size, 4096u);
  EXPECT_EQ(f.last.dup_frames, 1u);
  EXPECT_EQ(f.last.drop_frames, std::nullopt);
  EXPECT_EQ(f.last.speed, 1.02);
  EXPECT_TRUE(f.last.ended);
  // The block cut short stays out of `last`.
  EXPECT_EQ(f.current.frame, 13u);
  EXPECT_EQ(f.current.bitrate_kbps, std::nullopt);
  EXPECT_EQ(f.current.speed, std::nullopt);
}

// A quiet run's ticks carry its progress on at the pace of its blocks (ffmpeg writes none while
// it drains its encoders). Times are milliseconds from the run's start; a block's value is its
// out_time in milliseconds of a 10 s clip.
TEST(FfmpegProgressTest, QuietTicksCarryTheProgressOn) {
  // A run's estimate comes before the job's quiet pulse would repeat the last value.
  static_assert(kQuietBeforeEstimate < kQuietReportAfter);
  struct Step {
    bool tick;
    int at_ms;
    std::int64_t out_ms = 0;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<double> said;
  } cases[] = {
      {"blocks at 1 s a second, then the drain",
       {{false, 500, 0}, {false, 1000, 1000}, {false, 2000, 2000}, {true, 2500}, {true, 2700},
        {true, 3000}, {true, 3200}, {true, 3800}, {false, 4000, 2500}, {false, 4100, 10000}},
       {0.0, 0.1, 0.2, 0.25, 0.3, 0.38, 0.38, 1.0}},
      {"an estimate stops short of the end",
       {{false, 1000, 1000}, {false, 2000, 2000}, {true, 60000}}, {0.1, 0.2, kEstimateCap}},
      {"no pace yet: the last value again",
       {{true, 600}, {true, 700}, {false, 1000, 0}, {true, 1800}}, {0.0, 0.0, 0.0}},
      {"a block alone gives no pace", {{false, 1000, 3000}, {true, 5000}}, {0.3, 0.3}},
      {"a block that does not move is silence",
       {{false, 1000, 1000}, {false, 2000, 2000}, {false, 2500, 2000}, {false, 3000, 2000},
        {true, 3500}, {true, 3800}, {false, 4000, 3000}, {false, 4500, 5000}},
       {0.1, 0.2, 0.25, 0.3, 0.35, 0.35, 0.5}},
  };
  using Clock = ProgressReader::Clock;
  const Clock::time_point start{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> said;
    ProgressReader r;
    r.duration_ms = 10000;
    r.sink = [&said](double f) { said.push_back(std::round(f * 1e6) / 1e6); };
    r.said_at = start;
    for (const Step& s : c.steps) {
      const Clock::time_point at = start + std::chrono::milliseconds(s.at_ms);
      if (s.tick) {
        tick_ffmpeg_progress(r, at);
        continue;
      }
      parse_ffmpeg_progress(r, "out_time_us=" + std::to_string(s.out_ms * 1000), at);
      parse_ffmpeg_progress(r, "progress=continue", at);
    }
    EXPECT_EQ(said, c.said);
  }
}

// An encoder's drain read off its output's bytes: 300 frames taken in at 30 a second while the
// encoder writes those 50 frames behind (1000 bytes each), then the 50 held drained in silence
// (or, as a later ffmpeg might, with blocks that take in no more frames). The reader prices 40
// held frames. For two seconds the frames' pace (0.1 of the run a second) carries the drain on;
// then the bytes' share done, and once it is a tenth, its pace the run's whole time.
TEST(FfmpegProgressTest, TheDrainFollowsTheOutputsBytes) {
  using Clock = ProgressReader::Clock;
  const Clock::time_point start{};
  struct Step {
    int at_ms;
    double bytes;        // on disk
    bool block = false;  // a block at 300 frames rather than a tick
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<double> said;  // after the blocks of the input
  } cases[] = {
      // Half the drain's bytes 0.5 s in: the pace's. Then 80 % 2 s in: 10 s before it and 2.5 s
      // for the drain.
      {"silence", {{10500, 275000}, {12000, 290000}, {12500, 300000}},
       {275 / 300.0, 12 / 12.5, kDrainedCap}},
      // 5 % 2.5 s in puts the run short of where the pace had it: held there, not carried on.
      {"slower than the pace", {{10400, 252500}, {12500, 252500}}, {272 / 300.0, 272 / 300.0}},
      {"blocks that take in no frames", {{10500, 275000, true}, {12000, 290000, true}},
       {275 / 300.0, 12 / 12.5}},
      // Between two bursts of bytes, the 0.5 s the pace left counts down, to no less than half.
      {"bytes in bursts", {{10500, 275000}, {12000, 290000}, {12400, 290000}, {13000, 290000}},
       {275 / 300.0, 12 / 12.5, 12.4 / 12.65, 13 / 13.25}},
      {"no bytes written yet", {{10500, 250000}, {12500, 250000}}, {275 / 300.0, 275 / 300.0}},
      // The frames' pace: 0.1 of the run a second since the first past the held ones.
      {"bytes unknown: the pace carries on", {{10500, -1}}, {275 / 300.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> said;
    double bytes = 0;
    ProgressReader r;
    r.duration_ms = 10000;
    r.expected_frames = 340;
    r.held_frames = 40;
    r.drain_frames = 50;
    r.started = start;
    r.said_at = start;
    r.output_bytes = [&bytes]() -> std::optional<double> {
      if (bytes < 0) return std::nullopt;
      return bytes;
    };
    auto block = [&](int frames, double size, Clock::time_point at) {
      for (const std::string& line :
           {"frame=" + std::to_string(frames),
            "total_size=" + std::to_string(static_cast<std::uint64_t>(size)),
            "out_time_us=" + std::to_string(frames * 1000000 / 30),
            std::string("progress=continue")})
        parse_ffmpeg_progress(r, line, at);
    };
    for (int ms = 500; ms <= 10000; ms += 500) {
      const int frames = ms * 30 / 1000;
      block(frames, std::max(frames - 50, 0) * 1000.0, start + std::chrono::milliseconds(ms));
    }
    r.sink = [&said](double f) { said.push_back(f); };
    for (const Step& s : c.steps) {
      bytes = s.bytes;
      const Clock::time_point at = start + std::chrono::milliseconds(s.at_ms);
      if (s.block) {
        block(300, s.bytes, at);
      } else {
        tick_ffmpeg_progress(r, at);
      }
    }
    ASSERT_EQ(said.size(), c.said.size());
    for (std::size_t i = 0; i < said.size(); ++i) EXPECT_NEAR(said[i], c.said[i], 1e-9) << i;
  }
}

TEST(FfmpegProgressTest, Sinks) {
  std::vector<std::pair<Phase, double>> got;
  StageReport rec = [&got](Phase p, double v) { got.emplace_back(p, v); };
  auto one = [&](const ProgressSink& s, double f) {
    got.clear();
    s(f);
    return got.empty() ? std::pair{Phase::write, -1.0} : got.back();
  };
  auto near = [](std::pair<Phase, double> a, Phase p, double v) {
    return a.first == p && std::abs(a.second - v) < 1e-9;
  };
  EXPECT_TRUE(near(one(progress_span(rec, Phase::encode, 0.55, 0.93), 0.5), Phase::encode, 0.74));
  EXPECT_TRUE(near(one(progress_span(rec, Phase::encode, 0.55, 0.93), 1.7), Phase::encode, 0.93));
  EXPECT_TRUE(near(one(search_progress(rec, 0.55), 0), Phase::search, 0.05));
  EXPECT_TRUE(near(one(search_progress(rec, 0.55), 1), Phase::search, 0.55));
  EXPECT_TRUE(near(one(analyze_progress(rec), 1), Phase::analyze, 0.03));
  EXPECT_TRUE(near(one(audio_encode_progress(rec), 0.5), Phase::encode, 0.475));
  EXPECT_TRUE(near(one(audio_encode_progress(rec), 1), Phase::encode, 0.9));
  EXPECT_TRUE(near(one(audio_encode_progress(rec), 2), Phase::encode, 1.0));

  // The probe chain: sample 1 of 2 forwards through its slot into the search.
  auto chain = [&](bool measure, double f) {
    ProgressSink search = search_progress(rec, 0.55);
    ProgressSink slot = slot_progress(0.2, 0.4, search);
    ProgressSink s = measure ? sample_measure_progress(0.5, 2, slot)
                             : sample_encode_progress(0.5, 2, slot);
    got.clear();
    s(f);
    return got.back().second;
  };
  EXPECT_NEAR(chain(false, 1.0), 0.05 + (0.2 + 0.8 * 0.2) * 0.5, 1e-9);
  EXPECT_NEAR(chain(true, 1.0), 0.05 + (0.2 + 1.0 * 0.2) * 0.5, 1e-9);
  // An unmeasured probe is the one encode: it fills the whole span as the encode step.
  const ProgressSink alone = sample_encode_progress(
      0.0, 1, slot_progress(0.0, 1.0, probe_steps_progress(rec, false, 0.85)), 1.0);
  EXPECT_TRUE(near(one(alone, 0.5), Phase::encode, 0.45));
  EXPECT_TRUE(near(one(alone, 1.0), Phase::encode, 0.85));
  EXPECT_TRUE(near(one(probe_steps_progress(rec, true, 0.85), 1.0), Phase::search, 0.85));
  got.clear();
  ignore_progress()(0.5);
  EXPECT_TRUE(got.empty());
}

// A meter's span from 0.05 to 0.95, over 10 s of samples and a final encode of 100 s.
WorkMeter::Shape meter_shape() {
  WorkMeter::Shape shape;
  shape.from = 0.05;
  shape.to = 0.95;
  shape.sample_seconds = 10;
  shape.final_seconds = 100;
  return shape;
}

// One probe of the meter's 10 s samples, its encode taking `encode_wall` seconds and its
// scoring 5, then the search's end at it.
void search_once(WorkMeter& meter, double encode_wall, const ToolUsage& usage = {}) {
  meter.finished(WorkMeter::Run::encode, 10, encode_wall);
  meter.finished(WorkMeter::Run::measure, 10, 5);
  meter.probe_done();
  meter.search_over(10, encode_wall, usage);
}

// The quality route's meter on a search of three probes (two expected) over 10 s of samples
// (encoded at 1 s a second, scored at 0.5 s a second) and a final encode of 100 s: each report
// is the work done over the work expected once the paces are known.
TEST(WorkMeterTest, ReportsWorkDoneOverWorkExpected) {
  std::vector<std::pair<Phase, double>> seen;
  WorkMeter meter([&seen](Phase p, double f) { seen.emplace_back(p, f); }, meter_shape());
  using R = WorkMeter::Run;
  auto at = [&](double share) { return 0.05 + 0.9 * share; };
  auto probe = [&] {
    meter.sink(R::encode, 10)(0.5);
    meter.finished(R::encode, 10, 10);
    meter.sink(R::measure, 10)(0.5);
    meter.finished(R::measure, 10, 5);
    meter.probe_done();
  };
  // A full encode's pace against a probe's: a short probe spends a larger share of its run
  // starting and draining its encoder.
  EXPECT_NEAR(final_encode_share(30), 0.5, 1e-12);
  EXPECT_NEAR(final_encode_share(270), 0.9, 1e-12);
  EXPECT_LT(final_encode_share(54), final_encode_share(240));
  EXPECT_EQ(final_encode_share(0), WorkMeter::kFinalEncodeShare);
  EXPECT_EQ(final_encode_share(1), 0.2);  // never below a fifth
  // A full encode's drain is priced from a probe's silence at the end, over the probe's seconds
  // a frame, within 0.8 to 1.2 times the delay; the delay when none was timed.
  struct Drain {
    double seconds, per_frame, frames;
  } drains[] = {{4, 0.1, 40}, {3.5, 0.1, 35}, {1, 0.1, 32}, {10, 0.1, 48},
                {0, 0.1, 40}, {2, 0, 40},     {-1, 0.1, 40}};
  for (const Drain& d : drains)
    EXPECT_NEAR(priced_drain_frames(40, d.seconds, d.per_frame), d.frames, 1e-9)
        << d.seconds << " s, " << d.per_frame << " s a frame";
  EXPECT_EQ(priced_drain_frames(0, 2, 0.1), 0);
  // The full encode is expected at three quarters of the probes' pace: 75 of the 105.
  probe();
  EXPECT_NEAR(meter.fraction(), at(15.0 / 105), 1e-9);
  // Past the probes expected, one and a half more are counted while the search goes on: the
  // fraction holds where each probe's end put it.
  probe();
  EXPECT_NEAR(meter.fraction(), at(30.0 / 112.5), 1e-9);
  // The third probe ends the search.
  probe();
  meter.search_over();
  EXPECT_NEAR(meter.fraction(), at(45.0 / 120), 1e-9);
  meter.sink(R::final_step, 100)(0.5);
  EXPECT_NEAR(meter.fraction(), at(82.5 / 120), 1e-9);
  meter.finished(R::final_step, 100, 100);
  EXPECT_NEAR(meter.fraction(), 0.95, 1e-9);
  ASSERT_FALSE(seen.empty());
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].second, seen[i - 1].second);
  EXPECT_EQ(seen.front().first, Phase::search);
  EXPECT_EQ(seen.back().first, Phase::encode);
}

// The output scored over the whole clip after the final encode is work at the probes' scoring
// pace plus the decode's (it decodes the source too), reported as the check; once timed, its
// own pace would price it again. Encoding and scoring it again counts afresh, the fraction
// holding.
TEST(WorkMeterTest, TheOutputsScoringCountsAsWork) {
  std::vector<std::pair<Phase, double>> seen;
  WorkMeter::Shape shape = meter_shape();
  shape.scored_seconds = 100;
  shape.prepare_seconds = 10;
  WorkMeter meter([&seen](Phase p, double f) { seen.emplace_back(p, f); }, shape);
  using R = WorkMeter::Run;
  auto at = [&](double share) { return 0.05 + 0.9 * share; };
  meter.finished(R::prepare, 10, 2);  // the source decoded at 0.2 s a second
  meter.finished(R::encode, 10, 10);
  meter.finished(R::measure, 10, 5);
  meter.probe_done();
  meter.search_over();
  // The source's decode is 0.2 of the 0.7 s a second the output's scoring is expected to take.
  EXPECT_NEAR(meter.scoring_decode_share(), 0.2 / 0.7, 1e-12);
  // The final encode at three quarters of the probe's pace plus the source's decode at three
  // quarters of the sample's pace (90 s), the scoring at 0.5 + 0.2 s a second (70 s).
  EXPECT_NEAR(meter.fraction(), at(17.0 / 177), 1e-9);
  meter.finished(R::final_step, 100, 75);
  EXPECT_NEAR(meter.fraction(), at(92.0 / 162), 1e-9);
  meter.sink(R::final_score, 100)(0.2);
  EXPECT_EQ(seen.back().first, Phase::verify);
  EXPECT_NEAR(meter.fraction(), at(106.0 / 162), 1e-9);
  meter.finished(R::final_score, 100, 50);
  EXPECT_NEAR(meter.fraction(), 0.95, 1e-9);
  meter.final_again();
  meter.finished(R::final_step, 100, 75);
  meter.finished(R::final_score, 100, 50);
  EXPECT_NEAR(meter.fraction(), 0.95, 1e-9);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].second, seen[i - 1].second);
}

// Probes of a sample decoded once into raw frames encode without decoding, but the final encode
// decodes the whole clip as it goes: its cost a second is the probes' share plus the decode's
// (1080p on two processors: 2.87 s a second against 2.76 for the picked probe, idle, and 5.21
// against 4.14 busy, where 0.83 of the probe's pace alone said 2.3 and 3.4).
TEST(WorkMeterTest, TheFinalEncodeDecodesTheSourceToo) {
  using R = WorkMeter::Run;
  WorkMeter::Shape shape = meter_shape();
  shape.prepare_seconds = 20;
  WorkMeter meter([](Phase, double) {}, shape);
  meter.finished(R::prepare, 20, 4);  // 0.2 s a decoded second
  search_once(meter, 10);
  EXPECT_NEAR(meter.fraction(), 0.05 + 0.9 * 19 / (19 + 100 * (0.75 + 0.75 * 0.2)), 1e-9);
  // Cut samples are encoded from the source's own stream: their pace holds the decode.
  WorkMeter cut([](Phase, double) {}, meter_shape());
  search_once(cut, 10);
  EXPECT_NEAR(cut.fraction(), 0.05 + 0.9 * 15 / (15 + 100 * 0.75), 1e-9);
}

// The final encode is priced at the picked probe's pace, not the latest probe's: the encoder's
// cost a second grows as the quality value falls.
TEST(WorkMeterTest, TheFinalEncodeIsPricedAtThePickedProbesPace) {
  using R = WorkMeter::Run;
  WorkMeter meter([](Phase, double) {}, meter_shape());
  meter.finished(R::encode, 10, 10);  // the value picked, 1 s a second
  meter.finished(R::measure, 10, 5);
  meter.probe_done();
  meter.finished(R::encode, 10, 20);  // a lower value probed last, 2 s a second
  meter.finished(R::measure, 10, 5);
  meter.probe_done();
  EXPECT_LT(meter.fraction(), 0.05 + 0.9 * 40 / (40 + 100 * 0.75) - 0.1);
  meter.search_over(10, 10);
  EXPECT_NEAR(meter.fraction(), 0.05 + 0.9 * 40 / (40 + 100 * 0.75), 1e-9);
}

// The decode, the first pace timed on the machine, moves the encodes' expected pace three
// quarters of the way (geometrically) to what it implies when that is quicker than assumed (the
// assumed paces are a slow machine's: on a 2026 EPYC 2.3-2.8x too slow, and moved halfway the
// time left at 10 % of the job read 2x over), halfway when slower; a first probe of lower
// quality than the grid's start is priced at its share of what the decode implies for the start.
TEST(WorkMeterTest, TheDecodeSetsTheEncodesPace) {
  using R = WorkMeter::Run;
  struct Case {
    double assumed, share, encode;  // the start's pace assumed, the first probe's share, expected
  } cases[] = {{10, 1, 10 * std::pow(0.2, 0.75)},
               {10, 0.5, 5 * std::pow(0.2, 0.75)},
               {2, 0.5, 1},
               {0.5, 1, 1}};
  for (const Case& c : cases) {
    WorkMeter::Shape shape = meter_shape();  // 10 s samples, a final encode of 100 s
    shape.prepare_seconds = 10;
    shape.encode_pace = c.assumed;
    shape.first_share = c.share;
    WorkMeter meter([](Phase, double) {}, shape);
    meter.finished(R::prepare, 10, 3);  // 0.3 s a decoded second: 2 s an encoded one
    // Two probes encoded and scored (at 0.45 of the encode), the final encode at three
    // quarters of the probes' pace plus three quarters of the decode's.
    const double e = c.encode;
    EXPECT_NEAR(meter.fraction(), 0.05 + 0.9 * 3 / (3 + 20 * e * 1.45 + 100 * 0.75 * (e + 0.3)),
                1e-9)
        << c.assumed << " at " << c.share;
  }
  // A decode 4x slower than assumed that kept at most one of two processors busy: the other,
  // which it could not get, explains 2x, taken whole; the rest halfway.
  struct Busy {
    long processors;
    double peak, encode;
  } busy[] = {{2, 1, 2 * std::sqrt(2.0)}, {2, 2, 2}, {0, 1, 2}, {8, 1, 4}, {2, 0, 2}};
  for (const Busy& b : busy) {
    WorkMeter::Shape shape = meter_shape();
    shape.prepare_seconds = 10;
    shape.encode_pace = 0.5;
    shape.processors = b.processors;
    WorkMeter meter([](Phase, double) {}, shape);
    meter.finished(R::prepare, 10, 3, ToolUsage{2, b.peak});  // implies 2 s an encoded second
    const double e = b.encode * 0.5;
    EXPECT_NEAR(meter.fraction(), 0.05 + 0.9 * 3 / (3 + 20 * e * 1.45 + 100 * 0.75 * (e + 0.3)),
                1e-9)
        << b.processors << " processors, " << b.peak << " busy";
  }
}

// A probe of a short sample spends a start (ffmpeg's, and x264's threads filling and draining)
// that the full encode does not: the final encode is priced at the probe's pace less its start
// over its seconds (at least half the pace), plus the source's decode at kFinalDecodeShare of
// the sample's; after each probe, what is left is priced at the value the search expects to
// pick, the frames' part of the pace scaled. At 720p on samples of 45 frames, the probe's pace
// as it was priced the final encode 1.36x over, and from the first probe's value 2x.
TEST(WorkMeterTest, AProbesStartIsNotPricedIntoTheFinalEncode) {
  using R = WorkMeter::Run;
  WorkMeter::Shape shape = meter_shape();  // 10 s samples, a final encode of 100 s
  shape.prepare_seconds = 10;
  shape.probe_start_seconds = 5;
  shape.final_share = 1;
  WorkMeter meter([](Phase, double) {}, shape);
  meter.finished(R::prepare, 10, 4);  // 0.4 s a second
  meter.finished(R::encode, 10, 30);  // 3 s a second, 0.5 of it the start
  meter.finished(R::measure, 10, 5);
  meter.probe_done();
  // The value expected to be picked: the frames' 2.5 s a second halved.
  meter.expect_pace(3, 0.5);
  // One and a half probes at 1.75 + 0.5 s a second to come, a final at 1.25 + 0.3.
  const double done = 4 + 30 + 5;
  EXPECT_NEAR(meter.fraction(),
              0.05 + 0.9 * done / (done + 15 * (1.75 + 0.5) + 100 * (1.25 + 0.3)), 1e-9);
  search_once(meter, 17.5);
  const double all = done + 22.5;
  EXPECT_NEAR(meter.fraction(), 0.05 + 0.9 * all / (all + 100 * (1.25 + 0.3)), 1e-9);
  // A start of more than half the probe's pace: the final at half of it.
  shape.prepare_seconds = 0;
  shape.probe_start_seconds = 25;
  WorkMeter slow_start([](Phase, double) {}, shape);
  search_once(slow_start, 30);
  EXPECT_NEAR(slow_start.fraction(), 0.05 + 0.9 * 35 / (35 + 100 * 1.5), 1e-9);
}

// Once a probe gives the processors it used, the final encode is priced by them: its processor
// seconds a second (the frames' part at the value expected to be picked) times the clip's work
// against the sample's, plus the decode's share, over the most processors the probe, or the
// decode when more, kept busy. Against busy loops on both of its processors, a 720p probe of 45
// frames kept 0.72 busy on the whole and 1.1 at most, the full encode 1.13 all through; the
// probe's wall pace priced the final encode 1.8x over.
TEST(WorkMeterTest, TheFinalEncodeIsPricedByTheProcessorsTheProbesUsed) {
  using R = WorkMeter::Run;
  WorkMeter::Shape shape = meter_shape();  // 10 s samples, a final encode of 100 s
  shape.prepare_seconds = 10;
  shape.final_work = 1.2;
  WorkMeter meter([](Phase, double) {}, shape);
  meter.finished(R::prepare, 10, 4, ToolUsage{2, 1});  // 0.2 processor seconds a second
  // 3 s a second on the wall, 2 processor seconds a second at most 1.25 at once: until a pick
  // is expected, the final encode is priced at the first probe's value.
  meter.finished(R::encode, 10, 30, ToolUsage{20, 1.25});
  meter.finished(R::measure, 10, 5);
  // Two probes expected: one more to encode and score.
  EXPECT_NEAR(meter.fraction(),
              0.05 + 0.9 * 39 / (39 + 10 * (3 + 0.5) +
                                 100 * (2 * 1.2 + 0.2 * WorkMeter::kFinalDecodeShare) / 1.25),
              1e-9);
  meter.probe_done();
  // The pick's frames cost half.
  meter.expect_pace(3, 0.5, ToolUsage{2, 1.25});
  const double done = 4 + 30 + 5;
  const double final_pace = (1 * 1.2 + 0.2 * WorkMeter::kFinalDecodeShare) / 1.25;
  EXPECT_NEAR(meter.fraction(),
              0.05 + 0.9 * done / (done + 15 * (1.5 + 0.5) + 100 * final_pace), 1e-9);
  // The picked probe's own processors price it once the search is over: 12 processor seconds
  // over its 10 s, at most 1.5 at once.
  WorkMeter picked([](Phase, double) {}, shape);
  picked.finished(R::prepare, 10, 4, ToolUsage{2, 1});
  search_once(picked, 30, ToolUsage{12, 1.5});
  EXPECT_NEAR(picked.fraction(),
              0.05 + 0.9 * done / (done + 100 * (1.2 * 1.2 + 0.2 * WorkMeter::kFinalDecodeShare) / 1.5),
              1e-9);
  // A decode that kept more processors busy than the probe prices it over those.
  WorkMeter decoded([](Phase, double) {}, shape);
  decoded.finished(R::prepare, 10, 4, ToolUsage{2, 1.6});
  search_once(decoded, 30, ToolUsage{12, 1.5});
  const double over_decode = (1.2 * 1.2 + 0.2 * WorkMeter::kFinalDecodeShare) / 1.6;
  EXPECT_NEAR(decoded.fraction(), 0.05 + 0.9 * done / (done + 100 * over_decode), 1e-9);
  // Without the processors (no peak known), the wall pace prices it as before.
  WorkMeter walled([](Phase, double) {}, meter_shape());
  search_once(walled, 10, ToolUsage{12, 0});
  EXPECT_NEAR(walled.fraction(), 0.05 + 0.9 * 15 / (15 + 100 * 0.75), 1e-9);
}

// A full encode of a clip whose last fifth costs nine times as much a second as the rest
// (grain after easy scenes), with x264's delay: ffmpeg's blocks count the frames taken in,
// which run ahead of those encoded by the delay, and say nothing while the encoder drains the
// last ones. With the source's work given to the reader, its pace and its estimates through
// the drain are the work's, and the time left the queue's formula gives from the meter's
// fraction stays within 2x of the truth from 10 % of the job on.
TEST(WorkMeterTest, TheTimeLeftFollowsAFullEncodeOfUnlikeParts) {
  using R = WorkMeter::Run;
  using Clock = WorkMeter::Clock;
  Clock::time_point clock{};
  auto advance = [&clock](double s) {
    clock += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  };
  constexpr double kD = 15, kRate = 30, kDelay = 56, kEasy = 1, kHard = 9, kHardFrom = 12;
  // Wall seconds to encode the clip up to media time t, and its inverse.
  const auto cost = [&](double t) {
    return kEasy * std::min(t, kHardFrom) + kHard * std::max(t - kHardFrom, 0.0);
  };
  const double total_cost = cost(kD);
  const auto encoded_by = [&](double wall) {
    if (wall <= kHardFrom * kEasy) return wall / kEasy;
    return std::min(kHardFrom + (wall - kHardFrom * kEasy) / kHard, kD);
  };
  const WorkMeter::Shape shape = clip_shape(kD, clock);
  std::vector<std::pair<double, double>> said;  // job seconds, fraction
  const Clock::time_point start = clock;
  WorkMeter meter(said_into(said, clock, start), shape);
  // One probe of 2 s of the clip's mix, at its average cost, picked.
  const double probe = 2 * total_cost / kD;
  advance(probe);
  meter.finished(R::encode, 2, probe);
  advance(1);
  meter.finished(R::measure, 2, 1);
  meter.probe_done();
  meter.search_over(2, probe);
  ProgressReader r;
  r.duration_ms = static_cast<std::uint64_t>(kD * 1000);
  r.expected_frames = kD * kRate + kDelay;
  r.held_frames = kDelay;
  r.work = [&](double f) { return cost(f * kD) / total_cost; };
  r.sink = meter.sink(R::final_step, kD);
  const Clock::time_point began = clock;
  r.said_at = began;
  for (double wall = 0.1; wall < total_cost; wall += 0.1) {
    advance(0.1);
    const double in = std::min(encoded_by(wall) * kRate + kDelay, kD * kRate);
    // A block every half second while frames are taken in; silence through the drain.
    if (in < kD * kRate && std::fmod(wall + 1e-9, 0.5) < 0.1) {
      send_block(r, in, kRate, clock);
    } else {
      tick_ffmpeg_progress(r, clock);
    }
  }
  advance(total_cost - std::chrono::duration<double>(clock - began).count());
  meter.finished(R::final_step, kD, total_cost);
  EXPECT_LE(worst_time_left(said, std::chrono::duration<double>(clock - start).count(), 0.5).first,
            2.0);
}

// A clip whose frames come unevenly (its stated rate 30, its frames 30 a second for 2 s and 3 a
// second for 10 s, dense first or last), encoded at a cost a frame: the probe's pace was
// measured on a sample of frames at the stated rate, so the final step is priced at the clip's
// frames at that rate, its frames bound the run, and its time's share is read as the share of
// the frames before it. The time left stays within 2x of the truth from 10 % on.
TEST(WorkMeterTest, TheTimeLeftOfAVariableRateClipFollowsItsFrames) {
  using R = WorkMeter::Run;
  using Clock = WorkMeter::Clock;
  constexpr double kRate = 30, kDelay = 10, kPerFrame = 0.1, kD = 12;
  for (const bool dense_first : {true, false}) {
    SCOPED_TRACE(dense_first ? "dense first" : "dense last");
    // The clip's frame times.
    std::vector<double> times;
    const auto add = [&times](double from, double to, double rate) {
      for (double t = from; t < to - 1e-9; t += 1 / rate) times.push_back(t);
    };
    if (dense_first) add(0, 2, 30), add(2, kD, 3);
    else add(0, 10, 3), add(10, kD, 30);
    const double n = static_cast<double>(times.size());
    ASSERT_TRUE(uneven_frames(kD, kRate, n).has_value());
    std::vector<std::pair<double, std::uint64_t>> each;
    for (double t : times) each.emplace_back(t, 1);
    const ByteClock frames(each, kD, 1.0);
    Clock::time_point clock{};
    auto advance = [&clock](double s) {
      clock += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    };
    const Clock::time_point start = clock;
    std::vector<std::pair<double, double>> said;
    WorkMeter meter(said_into(said, clock, start), clip_shape(n / kRate, clock));
    // One probe of 2 s of frames at the stated rate.
    one_probe_picked(meter, advance, 2 * kRate * kPerFrame);
    ProgressReader r;
    r.duration_ms = static_cast<std::uint64_t>(kD * 1000);
    r.expected_frames = n + kDelay;
    r.held_frames = kDelay;
    r.frames_at = [&frames](double f) { return frames.share(f * kD); };
    r.sink = meter.sink(R::final_step, n / kRate);
    const double total = n * kPerFrame;
    r.said_at = clock;
    for (int step = 1; step * 0.1 < total - 1e-9; ++step) {
      advance(0.1);
      // The encoder has taken in `in` frames and written those its look-ahead let out.
      const double in = std::min(step * 0.1 / kPerFrame + kDelay, n);
      const std::size_t out = static_cast<std::size_t>(std::max(in - kDelay, 0.0));
      if (in < n && step % 5 == 0) {
        for (const std::string& line :
             {"frame=" + std::to_string(static_cast<int>(in)),
              "out_time_us=" +
                  std::to_string(static_cast<std::int64_t>(
                      (out == 0 ? 0.0 : times[std::min(out, times.size()) - 1]) * 1e6)),
              std::string("progress=continue")})
          parse_ffmpeg_progress(r, line, clock);
      } else {
        tick_ffmpeg_progress(r, clock);
      }
    }
    meter.finished(R::final_step, n / kRate, total);
    EXPECT_LE(worst_time_left(said, std::chrono::duration<double>(clock - start).count(), 0.5).first,
              2.0);
  }
}

// A job on the test's clock whose meter reports into `said` (job seconds, fraction), on a clip of
// `clip` seconds whose check takes `check`; its search of one probe of 2 s, encoded at `pace`
// wall seconds a second and scored in 1 s, is over.
struct SearchedJob {
  SearchedJob(double clip, double check, double pace)
      : meter(said_into(said, clock, start), checked_shape(clip, check)) {
    using R = WorkMeter::Run;
    advance(2 * pace);
    meter.finished(R::encode, 2, 2 * pace);
    advance(1);
    meter.finished(R::measure, 2, 1);
    meter.probe_done();
    meter.search_over(2, 2 * pace);
  }
  SearchedJob(const SearchedJob&) = delete;
  SearchedJob& operator=(const SearchedJob&) = delete;

  void advance(double s) {
    using Seconds = std::chrono::duration<double>;
    clock += std::chrono::duration_cast<WorkMeter::Clock::duration>(Seconds(s));
  }
  double seconds() const { return std::chrono::duration<double>(clock - start).count(); }

  WorkMeter::Clock::time_point clock{};
  const WorkMeter::Clock::time_point start{};
  std::vector<std::pair<double, double>> said;
  WorkMeter meter;

 private:
  WorkMeter::Shape checked_shape(double clip, double check) const {
    WorkMeter::Shape shape = clip_shape(clip, clock);
    shape.check_seconds = check;
    return shape;
  }
};

// The job's final step of `total` wall seconds through `r`, its clip `clip` media seconds: every
// 20 ms (a tick's most) `at_wall` hears the step's wall seconds, then a block comes every half
// second (`send`) while the input is fed, for `fed` seconds, and silence (ticks) through the
// drain; the step ends on the job's meter, and the check's `check` seconds pass.
void final_step_through(ProgressReader& r, SearchedJob& job, double fed, double total, double clip,
                        double check, const std::function<void(double)>& send,
                        const std::function<void(double)>& at_wall = {}) {
  const WorkMeter::Clock::time_point began = job.clock;
  r.said_at = began;
  for (int step = 1; step * 0.02 < total; ++step) {
    const double wall = step * 0.02;
    job.advance(0.02);
    if (at_wall) at_wall(wall);
    if (wall < fed && step % 25 == 0) {
      send(wall);
    } else {
      tick_ffmpeg_progress(r, job.clock);
    }
  }
  job.advance(total - std::chrono::duration<double>(job.clock - began).count());
  job.meter.finished(WorkMeter::Run::final_step, clip, total);
  job.advance(check);
}

// A full encode whose encoder holds kHeld frames when its input ends and drains them in
// silence, in half or all of the time it takes to encode them (x264's drain runs 0.5-1 of its
// delay with the clip and the machine), at 1080p's pace. Its drain is priced from the probe's,
// which drained alike: the time left the queue's formula gives stays within 2x of the truth to
// the end, where a drain priced at 0.7 of the delay for all would break it in the last seconds.
TEST(WorkMeterTest, TheTimeLeftFollowsADrainShorterOrLongerThanPriced) {
  using R = WorkMeter::Run;
  constexpr double kD = 15, kRate = 30, kHeld = 56, kPace = 4, kCheck = 0.5;
  for (const double drain : {0.5, 1.0}) {
    SCOPED_TRACE(drain);
    // Wall seconds until the input ends, then the drain's.
    const double fed = (kD - kHeld / kRate) * kPace, total = fed + drain * kHeld / kRate * kPace;
    SearchedJob job(kD, kCheck, kPace);
    ProgressReader r;
    r.duration_ms = static_cast<std::uint64_t>(kD * 1000);
    // The probe's drain, in wall seconds, and its seconds a frame.
    const double priced = priced_drain_frames(0.7 * kHeld, drain * kHeld / kRate * kPace,
                                              kPace / kRate);
    r.expected_frames = kD * kRate + priced;
    r.held_frames = priced;
    r.sink = job.meter.sink(R::final_step, kD);
    final_step_through(r, job, fed, total, kD, kCheck, [&](double wall) {
      send_block(r, wall / kPace * kRate + kHeld, kRate, job.clock);
    });
    const auto [worst, worst_at] = worst_time_left(job.said, job.seconds());
    EXPECT_LE(worst, 2.0) << "at " << worst_at;
  }
}

// A final encode of a `clip`-second clip at `rate` frames a second, taking in a second of it in
// `pace` wall seconds, whose encoder holds `held` frames when its input ends (priced at
// `priced`) and drains them in silence by `total`: the job's meter hears its blocks and ticks,
// the output's bytes on disk at a wall time being `on_disk`'s. Answers the worst factor of the
// time left from half the job on, and where it was.
std::pair<double, double> drain_worst_time_left(SearchedJob& job, double clip, double rate, double pace,
                                                double held, double priced, double total, double check,
                                                const std::function<double(double)>& on_disk) {
  const double fed = clip * pace;
  ProgressReader r;
  r.duration_ms = static_cast<std::uint64_t>(clip * 1000);
  r.expected_frames = clip * rate + priced;
  r.held_frames = priced;
  const auto taken = [&](double wall) { return std::min(wall / pace * rate, clip * rate); };
  double wall = 0;
  r.output_bytes = [&]() -> std::optional<double> { return on_disk(wall); };
  r.drain_frames = held;
  r.sink = job.meter.sink(WorkMeter::Run::final_step, clip);
  r.started = job.clock;
  final_step_through(
      r, job, fed, total, clip, check,
      [&](double at) {
        for (const std::string& line :
             {"frame=" + std::to_string(static_cast<int>(taken(at))),
              "total_size=" + std::to_string(static_cast<std::uint64_t>(on_disk(at))),
              "out_time_us=" + std::to_string(static_cast<std::int64_t>(at / pace * 1e6)),
              std::string("progress=continue")})
          parse_ffmpeg_progress(r, line, job.clock);
      },
      [&](double at) { wall = at; });
  return worst_time_left(job.said, job.seconds(), 0.5);
}

// A full encode at 720p whose drain runs longer or shorter than its probe's said: x264 holds
// kHeld frames when the input ends, and drained them in 24.7 to 54 frames' time at the probe's
// seconds a frame (grain under load and idle), while a probe of fewer frames than that says
// too little (all it encodes is held) and a longer one may say too much. The encoder writes a
// frame's bytes once it has taken in the held frames after it, and drains them in silence; the
// output's bytes on disk then show the drain's share done and its pace. With the drain priced
// within what drains take, the time left the queue's formula gives stays within 2x of the truth
// to the end, where the estimate at the run's pace stops short or runs past it.
TEST(WorkMeterTest, TheTimeLeftFollowsADrainPricedWrongThroughTheOutputsBytes) {
  constexpr double kD = 15, kRate = 30, kHeld = 56, kDelay = 0.7 * kHeld, kPace = 6, kCheck = 0.3;
  constexpr double kFrameBytes = 1e5, kPerFrame = kPace / kRate;
  struct Case {
    double probe_drain_frames, drain_frames;  // the probe's measured, the full encode's
  } cases[] = {{10, 54}, {10, 24.7}, {39.2, 40}, {60, 28}, {80, 54}, {30, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.probe_drain_frames << " frames' drain measured, "
                                    << c.drain_frames << " taken");
    const double drain_seconds = c.drain_frames * kPerFrame;
    const double fed = kD * kPace, total = fed + drain_seconds;
    SearchedJob job(kD, kCheck, kPace);
    const double priced =
        priced_drain_frames(kDelay, c.probe_drain_frames * kPerFrame, kPerFrame);
    // The bytes written by `wall`: those of the frames let out.
    const auto written = [&](double wall) {
      const double out = wall < fed ? std::max(std::min(wall / kPace * kRate, kD * kRate) - kHeld, 0.0)
                                    : kD * kRate - kHeld * (1 - (wall - fed) / drain_seconds);
      return out * kFrameBytes;
    };
    const auto [worst, worst_at] =
        drain_worst_time_left(job, kD, kRate, kPace, kHeld, priced, total, kCheck, written);
    EXPECT_LE(worst, 2.0) << "at " << worst_at;
  }
}

// A full encode under load at 720p whose output reaches the disk as it is muxed, with key
// frames of 10x a frame's bytes every `interval` frames (scene cuts in grain): the blocks' mean
// bytes a frame then holds their share of key frames, while a drain of the clip's last 56 frames
// holds one or none. The drain takes 6 s. The time left the queue's formula gives stays within
// 2x of the truth to the end, where a drain priced at the blocks' mean bytes a frame ends 0.8 s
// before the bytes said.
TEST(WorkMeterTest, TheTimeLeftFollowsADrainOfFewerKeyFramesThanTheClip) {
  constexpr double kD = 15, kRate = 30, kHeld = 56, kPace = 5, kCheck = 0.45;
  constexpr double kFrameBytes = 11000, kKey = 10, kDrainSeconds = 6, kPerFrame = kPace / kRate;
  for (const double interval : {60.0, 75.0, 90.0, 250.0}) {
    SCOPED_TRACE(testing::Message() << "a key frame every " << interval << " frames");
    const double fed = kD * kPace, total = fed + kDrainSeconds;
    SearchedJob job(kD, kCheck, kPace);
    const double priced = priced_drain_frames(0.7 * kHeld, kDrainSeconds, kPerFrame);
    // The bytes of the first `n` frames out.
    const auto bytes_of = [&](double n) {
      return (n + (kKey - 1) * std::ceil(std::max(n, 0.0) / interval)) * kFrameBytes;
    };
    const auto written = [&](double wall) {
      const double out =
          wall < fed ? std::max(std::min(wall / kPace * kRate, kD * kRate) - kHeld, 0.0)
                     : kD * kRate - kHeld * (1 - std::min((wall - fed) / kDrainSeconds, 1.0));
      return bytes_of(out);
    };
    const auto [worst, worst_at] =
        drain_worst_time_left(job, kD, kRate, kPace, kHeld, priced, total, kCheck, written);
    EXPECT_LE(worst, 2.0) << "at " << worst_at;
  }
}

// A full encode at 1080p whose output reaches the disk in chunks of 256 KiB, a little over 22
// frames' bytes (as ffmpeg's buffer writes a file): the size read, in blocks and on disk, is the bytes
// written less up to a chunk, and a drain of 56 frames shows as two or three steps of over a
// third of it each. The last block before the drain may read close to a chunk less than was
// written then (the next step comes just after it), and the first step of the drain then looks
// like a burst of a third of it done at once. The drain runs at once to twice the input's pace
// (2.2 to 4.3 s). The time left the queue's formula gives stays within 2x of the truth to the
// end, wherever the chunks fall.
TEST(WorkMeterTest, TheTimeLeftFollowsADrainWrittenInChunks) {
  constexpr double kD = 15, kRate = 30, kHeld = 56, kDelay = 0.7 * kHeld, kPace = 2.4;
  constexpr double kCheck = 0.2, kFrameBytes = 11600, kChunk = 262144, kPerFrame = kPace / kRate;
  struct Case {
    double drain_seconds;
    double lag;  // what the last block reads short of the bytes written then, in chunks
    double late = 1;  // the drain's bytes written by a share t of its time: t^late
  } cases[] = {{2.2, 0.95}, {2.2, 0.5}, {2.2, 0.05}, {3.2, 0.95}, {3.2, 0.3},
               {4.3, 0.95}, {4.3, 0.6}, {4.3, 0.05},
               // x264 writes a drain's bytes late: a third of them in half its time.
               {2.5, 0.5, 1.6}, {2.5, 0.05, 1.6}, {2.5, 0.95, 1.6}, {2.2, 0.3, 1.6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.drain_seconds << " s drain, the last block "
                                    << c.lag << " of a chunk behind, bytes late by " << c.late);
    const double fed = kD * kPace, total = fed + c.drain_seconds;
    SearchedJob job(kD, kCheck, kPace);
    const double priced = priced_drain_frames(kDelay, c.drain_seconds, kPerFrame);
    const auto written = [&](double wall) {
      const double drained = std::pow(std::max(wall - fed, 0.0) / c.drain_seconds, c.late);
      const double out = wall < fed ? std::max(std::min(wall / kPace * kRate, kD * kRate) - kHeld, 0.0)
                                    : kD * kRate - kHeld * (1 - drained);
      return out * kFrameBytes;
    };
    // The last block comes half a second before the input ends; the chunks start where it
    // reads `lag` of one short.
    const double last_block = std::ceil(fed / 0.5 - 1) * 0.5;
    const double start = std::fmod(written(last_block) - c.lag * kChunk, kChunk);
    const auto on_disk = [&](double wall) {
      const double b = written(wall);
      return b < start ? 0.0 : start + std::floor((b - start) / kChunk) * kChunk;
    };
    const auto [worst, worst_at] =
        drain_worst_time_left(job, kD, kRate, kPace, kHeld, priced, total, kCheck, on_disk);
    EXPECT_LE(worst, 2.0) << "at " << worst_at;
  }
}

// A whole job on a 15 s clip probed on 2.5 s of stretches, on two processors, from its start:
// the stretches' decode, two probes whose encodes say nothing until their look-ahead lets
// frames out, their scoring, and the final encode. x264's pace a second of the probes follows
// the source's bits a pixel (measured at 720p: 1.7 s at 0.16, 3.4 at 0.97, 8 at 1.65, 15 at
// 3.2, or 5.7 on grain x264 takes more easily; at 1080p 7.6 at 1.03), and the scoring's mostly
// its pixels (0.36-0.63 s a second at 720p, 1.0-1.8 at 1080p); before the first probe ends, the
// paces assumed from the source's pixels and bits price the search, moved by the decode's as it
// shows the machine idle or busy (the 1080p job alone on two processors took half the time of
// the same job sharing them). The time left the queue's formula gives stays within 2x of the
// truth from 10 % of the job on, on sources of every cost and machines idle and busy.
TEST(WorkMeterTest, TheTimeLeftFollowsAJobFromItsStartOnSourcesOfUnlikeCost) {
  using R = WorkMeter::Run;
  using Clock = WorkMeter::Clock;
  constexpr double kD = 15, kSample = 2.5, kBefore = 1, kStep = 0.25;
  constexpr double k720 = 1280.0 * 720 * 30, k1080 = 1920.0 * 1080 * 30;
  // The media seconds decoded into the sample and the wall seconds it took (one processor's
  // work whatever the load); the wall seconds a second of the probes' encodes and scoring took.
  struct Case {
    double pixels, bits_per_pixel, decoded, decode_wall, probe_pace, scoring_pace;
    double final_share = 0.9;  // the final encode's pace a second over the probes'
  } cases[] = {{k720, 0.16, 8, 0.95, 1.7, 0.36},
               {k720, 0.97, 8, 1.9, 3.4, 0.45},
               {k720, 1.65, 8, 4.5, 8, 0.5},
               {k720, 3.2, 8, 8.4, 15, 0.63},
               {k720, 3.2, 8, 8.4, 5.7, 0.63},  // grain that x264 takes more easily
               // 1080p on a busy machine (one processor's worth for the encodes), and idle
               // (the same processor seconds, x264 running 1.9 threads at once).
               {k1080, 1.03, 20.4, 16.4, 7.6, 1.8},
               {k1080, 1.03, 20.4, 16.4, 4.4, 1.0},
               // Timed on the bench's clips, the decode spread over the processors as x264
               // is: 1080p alone on two processors and two jobs on them, 720p and grain at 720p
               // two jobs on them.
               {k1080, 1.03, 12.1, 7.0, 3.8, 0.72, 0.75},
               {k1080, 1.03, 12.1, 12.2, 6.4, 1.2, 0.82},
               {k720, 0.97, 8.3, 4.1, 3.3, 0.47, 0.57},
               {k720, 3.24, 8.8, 9.7, 8.9, 0.79, 0.9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pixels << " pixels a second at " << c.bits_per_pixel);
    Clock::time_point clock{};
    const Clock::time_point start = clock;
    auto job_seconds = [&] {
      return kBefore + std::chrono::duration<double>(clock - start).count();
    };
    WorkMeter::Shape shape;
    shape.from = 0.03;
    shape.to = 0.999;
    shape.prepare_seconds = c.decoded;
    shape.sample_seconds = kSample;
    shape.final_seconds = kD;
    shape.final_share = final_encode_share(kSample * 30, 2);
    shape.check_seconds = 0.5;
    shape.before_seconds = kBefore;
    shape.encode_pace = assumed_encode_pace(c.pixels, c.bits_per_pixel, "h264", 2);
    shape.measure_pace = assumed_scoring_pace(c.pixels, c.bits_per_pixel, 2);
    shape.now = [&clock] { return clock; };
    std::vector<std::pair<double, double>> said;  // job seconds, fraction
    WorkMeter meter([&](Phase, double f) { said.emplace_back(job_seconds(), f); }, shape);
    // A run of `wall` seconds whose sink hears `shown` of its time's share every kStep.
    auto run = [&](R kind, double media, double wall, auto shown) {
      const ProgressSink sink = meter.sink(kind, media);
      double t = 0;
      for (; t + kStep < wall; t += kStep) {
        clock += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kStep));
        sink(shown((t + kStep) / wall));
      }
      clock += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wall - t));
      meter.finished(kind, media, wall);
    };
    const auto as_is = [](double f) { return f; };
    // The output of a short probe trails its input by the look-ahead: none for 60 % of it.
    const auto held = [](double f) { return std::max(f - 0.6, 0.0) / 0.4; };
    run(R::prepare, c.decoded, c.decode_wall, as_is);
    const double probe = kSample * c.probe_pace;
    for (int i = 0; i < 2; ++i) {
      run(R::encode, kSample, probe, held);
      run(R::measure, kSample, kSample * c.scoring_pace, as_is);
      meter.probe_done();
    }
    meter.search_over(kSample, probe);
    run(R::final_step, kD, kD * c.probe_pace * c.final_share, as_is);
    clock += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(0.5));
    const auto [worst, worst_at] = worst_time_left(said, job_seconds(), 0.5);
    EXPECT_LE(worst, 2.0) << "at " << worst_at;
  }
}

TEST(WorkMeterTest, LongerSearchesHoldAndShorterOnesMoveOn) {
  WorkMeter::Shape shape;
  shape.from = 0;
  shape.to = 1;
  shape.sample_seconds = 10;
  shape.final_seconds = 10;
  shape.final_remux = true;  // the whole clip was probed: the final step is a remux
  using R = WorkMeter::Run;
  {
    WorkMeter meter([](Phase, double) {}, shape);
    for (int i = 0; i < 3; ++i) {
      meter.finished(R::encode, 10, 10);
      meter.finished(R::measure, 10, 10);
      meter.probe_done();
    }
    const double after_three = meter.fraction();
    // Half a probe is still expected while the search goes on: never at the end yet.
    EXPECT_NEAR(after_three, 60.0 / (60 + 10 + 0.2), 1e-9);
    // A slower fourth probe's estimate grows; the fraction never falls.
    meter.finished(R::encode, 10, 30);
    EXPECT_GE(meter.fraction(), after_three);
  }
  {
    WorkMeter meter([](Phase, double) {}, shape);
    meter.finished(R::encode, 10, 10);
    meter.finished(R::measure, 10, 10);
    meter.probe_done();
    meter.search_over();  // settled on the first probe: only the remux is left
    EXPECT_NEAR(meter.fraction(), 20.0 / 20.2, 1e-9);
  }
  {
    // A short clip's stretches are decoded first: before any pace is known, a decoded second
    // costs 0.15 of an encoded one, a scored one 0.45 of it.
    WorkMeter::Shape decoded = shape;
    decoded.final_remux = false;
    decoded.prepare_seconds = 10;
    WorkMeter meter([](Phase, double) {}, decoded);
    // The final encode decodes the clip too, at three quarters of the sample decode's pace.
    const double probes = 2 * 10 * (1 + 0.45);
    const auto final = [](double encode, double decode) {
      return 10 * (encode * 0.75 + decode * 0.75);
    };
    meter.sink(R::prepare, 10)(0.5);
    EXPECT_NEAR(meter.fraction(), 0.75 / (1.5 + probes + final(1, 0.15)), 1e-9);
    // Slower than expected (twice): its real time counts, and the encodes are expected halfway
    // (geometrically) as much slower.
    meter.finished(R::prepare, 10, 3);
    EXPECT_NEAR(meter.fraction(),
                3 / (3 + std::sqrt(2.0) * probes + final(std::sqrt(2.0), 0.3)), 1e-9);
    // A measured encode then sets its own pace.
    meter.finished(R::encode, 10, 10);
    meter.finished(R::prepare, 10, 1);
    EXPECT_NEAR(meter.fraction(), 14 / (14 + 10 + 20 * 0.45 + final(1, 0.1)), 1e-9);
  }
  {
    // A quicker decode than expected (the machine idle, or quicker than the one the assumed
    // paces were timed on) moves the expected encode pace three quarters of the way
    // (geometrically), and the assumed scoring pace halfway.
    WorkMeter::Shape decoded = shape;
    decoded.final_remux = false;
    decoded.prepare_seconds = 10;
    decoded.measure_pace = 0.6;
    WorkMeter meter([](Phase, double) {}, decoded);
    meter.finished(R::prepare, 10, 0.75);
    const double encode = std::pow(0.5, 0.75), measure = 0.6 * std::sqrt(0.5);
    EXPECT_NEAR(meter.fraction(),
                0.75 / (0.75 + 2 * 10 * (encode + measure) + 10 * 0.75 * (encode + 0.075)),
                1e-9);
  }
  {
    // The output's check is still to come after the final step: the fraction stops short.
    WorkMeter::Shape checked = shape;
    checked.check_seconds = 2;
    WorkMeter meter([](Phase, double) {}, checked);
    meter.finished(R::encode, 10, 10);
    meter.finished(R::measure, 10, 10);
    meter.probe_done();
    meter.search_over();
    meter.finished(R::final_step, 10, 1);
    EXPECT_NEAR(meter.fraction(), 21.0 / 23, 1e-9);
    // The ffprobe runs timed on the way price it, their mean (the check is one such run: 0.07
    // to 0.27 s measured, where 0.5 s moved halfway to them said 0.2 to 0.3 s).
    meter.expect_check(0.5);
    meter.expect_check(-1);  // ignored
    meter.finished(R::measure, 0, 0);
    EXPECT_NEAR(meter.fraction(), 21.0 / 21.5, 1e-9);
    meter.expect_check(0.1);
    meter.finished(R::measure, 0, 0);
    EXPECT_NEAR(meter.fraction(), 21.0 / 21.3, 1e-9);
  }
  {
    // The job's analysis took 4 s before the meter began: its time counts as done and the
    // fraction runs from 0, held at `from` until the work passes it.
    WorkMeter::Shape after = shape;
    after.from = 0.5;
    after.before_seconds = 4;
    WorkMeter meter([](Phase, double) {}, after);
    meter.finished(R::encode, 10, 10);
    EXPECT_NEAR(meter.fraction(), 0.5, 1e-9);  // 14 s of 37.5 expected: held
    meter.finished(R::measure, 10, 10);
    meter.probe_done();
    meter.search_over();
    EXPECT_NEAR(meter.fraction(), 24.0 / 24.2, 1e-9);
  }
  {
    // Before any pace is measured, the shape's assumed one prices the work.
    WorkMeter::Shape slow = shape;
    slow.encode_pace = 3;
    WorkMeter meter([](Phase, double) {}, slow);
    meter.sink(R::encode, 10)(0.5);
    EXPECT_NEAR(meter.fraction(), 15.0 / (2 * 10 * 3 * (1 + 0.45) + 10 * 3 * 0.02), 1e-9);
  }
}

// A run's own rate takes over from its expected cost as it goes: the time left then follows
// what the run shows, for itself and for the work of its kind still to come.
TEST(WorkMeterTest, ARunningRunsRateTakesOver) {
  using R = WorkMeter::Run;
  using Clock = WorkMeter::Clock;
  Clock::time_point clock{};
  WorkMeter::Shape shape;
  shape.from = 0;
  shape.to = 1;
  shape.sample_seconds = 10;
  shape.final_seconds = 100;
  shape.now = [&clock] { return clock; };
  auto after = [&](double seconds) {
    clock += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  };
  // A search of one probe (10 s encoded in 10 s, scored in 5 s) that is over.
  const auto searched = [](WorkMeter& meter) {
    meter.finished(R::encode, 10, 10);
    meter.finished(R::measure, 10, 5);
    meter.probe_done();
    meter.search_over();
  };
  {
    // A final encode expected at 75 s (0.75 of a 1 s a second pace) runs at 0.5 a second: from
    // a third of it on, the fraction is its elapsed time over elapsed plus its rate's rest.
    WorkMeter meter([](Phase, double) {}, shape);
    searched(meter);
    const auto sink = meter.sink(R::final_step, 100);
    after(0.5);
    sink(0.01);  // too early to tell: the expected cost still prices it
    EXPECT_NEAR(meter.fraction(), (15 + 0.75) / 90, 1e-9);
    after(79.5);  // 80 s at 40 %, 39 % in the 79.5 s since it first moved
    sink(0.4);
    const double whole = 80 + 0.6 * 79.5 / 0.39;
    EXPECT_NEAR(meter.fraction(), (15 + 80) / (15 + whole), 1e-9);
  }
  {
    // A final encode that spent 10 s starting before it first moved, then moves 1 % a second:
    // its whole time is its 10 s start and 100 s at that pace, whatever its fraction over its
    // time says, and its share done is its time so far over that.
    WorkMeter meter([](Phase, double) {}, shape);
    searched(meter);
    const auto sink = meter.sink(R::final_step, 100);
    after(11);
    sink(0.01);
    after(39);  // 50 s at 40 %: 110 s for the whole run
    sink(0.4);
    EXPECT_NEAR(meter.fraction(), (15 + 50) / (15 + 110.0), 1e-9);
    after(55);  // a stall at the end (the encoder draining) is the reader's to fill
    sink(0.95);
    EXPECT_NEAR(meter.fraction(), (15 + 105) / (15 + 110.0), 1e-9);
  }
  {
    // A final encode that speeds up (the machine's load falls) is priced at its pace over the
    // later half of its time since it first moved: from 30 s on at 70 s.
    WorkMeter meter([](Phase, double) {}, shape);
    searched(meter);
    const auto sink = meter.sink(R::final_step, 100);
    for (const auto& [at, f] : std::vector<std::pair<double, double>>{
             {10, 0.01}, {20, 0.11}, {20, 0.21}, {10, 0.31}, {10, 0.41}}) {
      after(at);
      sink(f);
    }
    const double whole = 70 + 0.59 * 40 / 0.3;
    EXPECT_NEAR(meter.fraction(), (15 + 70) / (15 + whole), 1e-9);
  }
  {
    // A probe's encode trails its input (the encoder's look-ahead): it is taken to move at its
    // expected pace while it says less, never past 0.99 of it, and its rate moves nothing. A
    // scoring run at twice its expected pace prices the scoring still to come at its rate.
    WorkMeter meter([](Phase, double) {}, shape);
    const auto encode = meter.sink(R::encode, 10);
    const double expected = 10 + 2 * 10 * 0.45 + 10 + 100 * 0.75;
    after(5);
    encode(0.1);
    EXPECT_NEAR(meter.fraction(), 5 / expected, 1e-9);
    after(10);
    encode(0.2);
    EXPECT_NEAR(meter.fraction(), 9.9 / expected, 1e-9);
    meter.finished(R::encode, 10, 10);
    const auto measure = meter.sink(R::measure, 10);
    after(4.5);
    measure(0.5);  // 9 s for the whole run, twice the 4.5 expected
    const double left = 4.5 + 10 + 10 * 0.9 + 100 * 0.75;
    EXPECT_NEAR(meter.fraction(), 14.5 / (14.5 + left), 1e-9);
  }
}

}  // namespace
}  // namespace qm::media
