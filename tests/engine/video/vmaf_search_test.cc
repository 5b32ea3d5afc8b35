// The quality search and the target-size decisions as pure tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

#include "engine/video/animation_source.h"
#include "engine/video/ffmpeg_args.h"
#include "engine/video/remux.h"
#include "engine/video/target_size.h"
#include "engine/video/video_compress.h"
#include "engine/video/vmaf_quality.h"
#include "engine/video/vmaf_search.h"
#include "platform/processors.h"

namespace qm::media {
namespace {

using E = VideoEncoder;

std::vector<double> qs(const std::vector<VmafProbe>& probes) {
  std::vector<double> out;
  for (const VmafProbe& p : probes) out.push_back(p.q);
  return out;
}

TEST(VmafSearchTest, ProbeOrderAndPickOverScoreCurves) {
  struct Case {
    const char* name;
    std::function<double(double)> score;
    std::vector<double> order;
    double picked;
  };
  // 95.8 at 23 is a quarter doubling from the target: one value lower.
  const std::map<double, double> bracket = {{23, 95.8}, {24, 94.2}};
  const Case cases[] = {
      // 2.5 from 100 at 23, the target 5: one doubling (4.5 values) lower reaches it.
      {"distance doubling every 4.5", [](double q) { return 100 - 2.5 * std::exp2((q - 23) / 4.5); },
       {23, 27.5}, 27.5},
      // 3 from 100 at 23: 0.74 doublings lower, then between 23 and 26.5.
      {"linear", [](double q) { return 120 - q; }, {23, 26.5, 25.5}, 25.5},
      {"within the tolerance at once", [](double) { return 95.3; }, {23}, 23},
      {"flat at 100", [](double) { return 100.0; }, {23, 31, 35, 38}, 38},
      // The first move is at most two steps; then the fitted line points below the grid.
      {"never reaching the target", [](double q) { return 80 - (q - 12) * 0.1; },
       {23, 15, 12}, 12},
      {"wrong-way slope", [](double q) { return 80 + (q - 12) * 0.5; }, {23, 16, 12}, 23},
      // 23 and 24 lie on either side of the target one value apart: nothing left between.
      {"bracket one value wide", [&bracket](double q) { return bracket.at(q); }, {23, 24}, 23},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto probes = run_quality_search(search_grid(E::libx264), 95, [&c](double q) {
      return StopOr<VmafProbe>(VmafProbe{q, c.score(q), c.score(q),
                                         static_cast<std::uint64_t>((50 - q) * 1000)});
    });
    ASSERT_TRUE(probes.ok());
    EXPECT_EQ(qs(*probes), c.order);
    EXPECT_LE(probes->size(), static_cast<std::size_t>(kMaxProbes));
    EXPECT_EQ(pick_probe(*probes, 95).q, c.picked);
  }
  // 23.23 snaps onto the probed 23, which scored above the target: one grid unit lower; once
  // that is probed too, nothing is left.
  std::vector<VmafProbe> probes = {{23, 95.6, 0, 1}, {27, 60, 0, 1}};
  EXPECT_EQ(next_search_value(search_grid(E::libx264), probes, 95), 23.5);
  probes.push_back({23.5, 90, 0, 1});
  EXPECT_EQ(next_search_value(search_grid(E::libx264), probes, 95), std::nullopt);
}

TEST(VmafSearchTest, AStopEndsTheSearchAndTiesPick) {
  int calls = 0;
  auto stopped = run_quality_search(search_grid(E::libx264), 95, [&calls](double) {
    ++calls;
    return StopOr<VmafProbe>(Stop::cancel());
  });
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().is_cancelled());
  EXPECT_EQ(calls, 1);
  // Equal bytes go to the higher score; without candidates a tie goes to the later probe.
  EXPECT_EQ(pick_probe({{23, 95, 95, 10}, {25, 96, 96, 10}}, 95).q, 25);
  EXPECT_EQ(pick_probe({{23, 90, 90, 10}, {25, 90, 90, 20}}, 95).q, 25);
  // VideoToolbox: higher values are higher quality, so a low score moves the value up.
  auto vt = run_quality_search(search_grid(E::h264_videotoolbox), 95, [](double q) {
    return StopOr<VmafProbe>(VmafProbe{q, q > 58 ? 99.0 : 90.0, 0, 1});
  });
  ASSERT_TRUE(vt.ok());
  EXPECT_EQ(qs(*vt), (std::vector<double>{58, 64, 60, 59}));
}

// A still is one frame, or shorter than a probe's shortest stretch (half a second, six frames);
// a search capped at one probe makes that one at the start value.
TEST(VmafSearchTest, StillsAreOneFrameOrShorterThanTheShortestStretch) {
  const struct {
    double d, rate;
    std::optional<std::uint64_t> frames;
    bool still;
  } cases[] = {
      {0.04, 25, 1, true},           {0.04, 25, std::nullopt, true},
      {10, 25, 1, true},             // one frame stated, whatever the duration says
      {0.3, 30, 9, true},            {0.49, 60, std::nullopt, true},
      {0.5, 30, 15, false},          {2, 24, 48, false},
      {1, 4, std::nullopt, true},    // four frames
      {1.5, 4, std::nullopt, false}, {0, 25, std::nullopt, false},  // unknown duration
      {0.2, NAN, std::nullopt, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_still(c.d, c.rate, c.frames), c.still) << c.d << " s at " << c.rate;
  for (const double target : {95.0, 91.0, 99.0}) {
    std::vector<double> asked;
    auto one = run_quality_search(
        search_grid(E::libx264), target,
        [&asked](double q) {
          asked.push_back(q);
          return StopOr<VmafProbe>(VmafProbe{q, 80, 80, 1000});
        },
        {}, 1);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(asked, (std::vector<double>{start_value(search_grid(E::libx264), target)}));
  }
}

// A clip's own frames stand in for its stated rate's only when they differ from it by more
// than a tenth.
TEST(VmafSearchTest, UnevenFramesDifferFromTheStatedRateByMoreThanATenth) {
  const struct {
    double d, rate;
    std::optional<double> counted, frames;
  } cases[] = {
      {13.8, 30, 120, 120},   {10, 30, 300, std::nullopt}, {10, 30, 299, std::nullopt},
      {10, 30, 331, 331},     {10, 30, 270, std::nullopt}, {10, 30, 269, 269},
      {10, 30, std::nullopt, std::nullopt},                 {0, 30, 5, std::nullopt},
      {10, NAN, 5, std::nullopt},                           {10, 30, 0, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(uneven_frames(c.d, c.rate, c.counted), c.frames)
        << c.d << " s at " << c.rate << ", " << c.counted.value_or(-1);
}

// A search told to give up ends after the probe that made it give up; the floor is the most
// bytes of a probe more than the tolerance below the target.
TEST(VmafSearchTest, GivingUpEndsTheSearchAfterThatProbe) {
  const auto curve = [](double q) {
    const double score = 143 - 2 * q;
    return StopOr<VmafProbe>(VmafProbe{q, score, score, static_cast<std::uint64_t>((50 - q) * 1000)});
  };
  struct Case {
    double target;
    std::uint64_t keep_below;  // gives up once the floor reaches this many bytes
    std::vector<double> order;
  };
  for (const Case& c : std::vector<Case>{{99, 20000, {23}},           // 23 scores 97: floor 27,000
                                         {95, 20000, {23, 26.5}},  // 26.5 scores 90: floor 23,500
                                         {95, 30000, {23, 26.5, 24.5, 24}},  // never: the whole search
                                         {76, 1000, {33, 33.5}}}) {  // nothing scores below
    int asked = 0;
    auto probes = run_quality_search(search_grid(E::libx264), c.target, curve,
                                     [&](const std::vector<VmafProbe>& ps) {
                                       ++asked;
                                       return pick_floor_bytes(ps, c.target) >= c.keep_below;
                                     });
    ASSERT_TRUE(probes.ok());
    EXPECT_EQ(qs(*probes), c.order) << c.target;
    EXPECT_EQ(asked, static_cast<int>(probes->size()));
  }
  EXPECT_EQ(pick_floor_bytes({{23, 94.6, 0, 10}, {27, 90, 0, 7}, {19, 99, 0, 30}}, 95), 7u);
  EXPECT_EQ(pick_floor_bytes({{23, 94.5, 0, 10}, {19, 99, 0, 30}}, 95), 0u);
}

TEST(VmafSearchTest, SamplePlacementSubsampleEscapingAndFallback) {
  struct Windows {
    double d;
    std::vector<double> starts;
  };
  for (const Windows& w : std::vector<Windows>{{60, {}},
                                               {61, {6.167, 26.5, 46.833}},
                                               {200, {29.333, 96, 162.667}},
                                               {900, {71, 221, 371, 521, 671, 821}}}) {
    std::vector<double> starts;
    for (const SampleWindow& s : sample_windows(w.d)) {
      starts.push_back(s.start);
      EXPECT_EQ(s.length, 8);
    }
    EXPECT_EQ(starts, w.starts) << w.d;
  }
  // The first value aims at the target: smart and above start at the grid's start, a lower
  // target one step further per doubling of its distance from 100.
  EXPECT_EQ(start_value(search_grid(E::libx264), 95), 23);
  EXPECT_EQ(start_value(search_grid(E::libx264), 99), 23);
  EXPECT_EQ(start_value(search_grid(E::libx264), 91), 27);
  EXPECT_EQ(start_value(search_grid(E::libx264), 80), 32);
  EXPECT_EQ(start_value(search_grid(E::libx265), 91), 28.5);
  EXPECT_EQ(start_value(search_grid(E::libvpx_vp9), 91), 37);
  EXPECT_EQ(start_value(search_grid(E::h264_videotoolbox), 80), 46);
  // A second encode after the whole clip fell short: one doubling of the grid's values per
  // doubling of the distance from 100 the target asks, rounded up to the grid, at least one
  // grid unit; none at the grid's end.
  const SearchGrid x264 = search_grid(E::libx264);
  EXPECT_EQ(step_up_value(x264, 26, 82, 91), 21.5);  // 18 → 9: one doubling, 4.5 values
  EXPECT_EQ(step_up_value(x264, 26, 89, 91), 24.5);    // 1.3 values, up to the grid
  EXPECT_EQ(step_up_value(x264, 26, 91.2, 91), 25.5);  // at least one grid unit
  EXPECT_EQ(step_up_value(x264, 12, 80, 95), std::nullopt);
  EXPECT_EQ(step_up_value(search_grid(E::h264_videotoolbox), 60, 80, 90), 66.0);
  EXPECT_EQ(vmaf_subsample(30, 6), 5u);
  EXPECT_EQ(vmaf_subsample(24, 10), 1u);
  EXPECT_EQ(vmaf_subsample(60, 6), 9u);
  EXPECT_EQ(vmaf_subsample(240, 6), 11u);
  EXPECT_EQ(vmaf_subsample(1, 10), 1u);

  Quality q;
  q.mode = QualityMode::custom;
  q.value = 50;
  EXPECT_EQ(vmaf_target(q), 70);
  q.value = 100;
  EXPECT_EQ(vmaf_target(q), 99);
  q.mode = QualityMode::smaller;
  EXPECT_EQ(vmaf_target(q), 91);
}

// A short clip's parts from its packets' bytes, keyframes left out of a part's difficulty;
// every part gets a stretch, the rest go to the longest pieces, each weighted by its piece.
TEST(VmafSearchTest, EveryPartOfAShortClipGetsAStretch) {
  using Packets = std::vector<std::pair<double, std::uint64_t>>;
  // 10 frames a second; `levels` gives each second's bytes a frame; a keyframe of 10^6 bytes
  // at every `keys` second.
  auto clip = [](const std::vector<std::uint64_t>& levels, const std::vector<double>& keys) {
    Packets p;
    for (std::size_t s = 0; s < levels.size(); ++s)
      for (int f = 0; f < 10; ++f) {
        const double t = static_cast<double>(s) + f / 10.0;
        const bool key = std::find(keys.begin(), keys.end(), t) != keys.end();
        p.emplace_back(t, key ? 1000000 : levels[s] + (f % 2) * levels[s] / 4);
      }
    return p;
  };
  // The source's encoder put no keyframe where the third scene ends.
  const std::vector<double> keys = {0, 3, 6, 12};
  // Five scenes of 3 s over 15 s: 1k, 2.5k, 100k, 100, 120k bytes a frame.
  std::vector<std::uint64_t> five;
  for (std::uint64_t level : {1000, 2500, 100000, 100, 120000})
    for (int i = 0; i < 3; ++i) five.push_back(level);
  EXPECT_EQ(part_bounds(clip(five, keys), keys, 15, 10, 6),
            (std::vector<double>{3, 6, 9, 12, 15}));
  // At most four parts: the closest two neighbours (100k and 120k are not neighbours) joined.
  EXPECT_EQ(part_bounds(clip(five, keys), keys, 15, 10, 4), (std::vector<double>{6, 9, 12, 15}));
  // An even clip is one part, or parted at its keyframes; nothing to read, one part.
  const std::vector<std::uint64_t> flat(15, 5000);
  EXPECT_EQ(part_bounds(clip(flat, {}), {}, 15, 10, 6), (std::vector<double>{15}));
  EXPECT_EQ(part_bounds(clip(flat, {0, 7.3}), {0, 7.3}, 15, 10, 6), (std::vector<double>{7.3, 15}));
  EXPECT_EQ(part_bounds({}, {}, 15, 10, 6), (std::vector<double>{15}));
  // Nothing but keyframes: their own bytes tell, not where they are.
  Packets intra = clip(five, {});
  std::vector<double> all;
  for (const auto& p : intra) all.push_back(p.first);
  EXPECT_EQ(part_bounds(intra, all, 15, 10, 6), (std::vector<double>{3, 6, 9, 12, 15}));

  // A stretch a part (six frames each, over 8 % of the clip), each in its part's middle.
  struct Want {
    double start, length, weight;
  };
  auto expect = [](const std::vector<SampleWindow>& got, const std::vector<Want>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_DOUBLE_EQ(got[i].start, want[i].start) << i;
      EXPECT_DOUBLE_EQ(got[i].length, want[i].length) << i;
      EXPECT_DOUBLE_EQ(got[i].weight, want[i].weight) << i;
    }
  };
  expect(part_stretches(clip(five, keys), keys, 15, 10, 100),
         {{1.2, 0.6, 3}, {4.2, 0.6, 3}, {7.2, 0.6, 3}, {10.2, 0.6, 3}, {13.2, 0.6, 3}});
  // An even clip (evenly spaced keyframes say nothing): two stretches, each in the middle of
  // its half, 8 % of 40 s in all; at most the given seconds.
  std::vector<double> every_second;
  for (int i = 0; i < 40; ++i) every_second.push_back(i);
  expect(part_stretches(clip(std::vector<std::uint64_t>(40, 5000), every_second), every_second,
                        40, 30, 100),
         {{9.2, 1.6, 20}, {29.2, 1.6, 20}});
  expect(part_stretches({}, {}, 10, 30, 0.4), {{2.4, 0.2, 5}, {7.4, 0.2, 5}});
  for (double d : {8.0, 60.5}) EXPECT_TRUE(part_stretches({}, {}, d, 30, 100).empty()) << d;
  // Each stretch is decoded from the keyframe before it.
  EXPECT_DOUBLE_EQ(decoded_seconds({{1, 0.5}, {3, 0.5}, {7, 1}}, {6, 3, NAN}), 1.5 + 0.5 + 2);

  // A probe's score weighs each stretch's mean by its seconds; stretches without a scored frame
  // are left out.
  const std::vector<SampleWindow> two = {{0, 0.5, 9}, {5, 0.5, 1}};  // 5 frames each at 10/s
  EXPECT_DOUBLE_EQ(weighted_stretch_score({{0, 90}, {2, 92}, {4, 94}, {6, 50}, {8, 70}}, two, 10),
                   (9 * 92 + 1 * 60) / 10.0);
  EXPECT_DOUBLE_EQ(weighted_stretch_score({{0, 90}, {4, 94}}, two, 10), 92);
  EXPECT_TRUE(std::isnan(weighted_stretch_score({}, two, 10)));
  EXPECT_DOUBLE_EQ(weighted_stretch_score({{0, 90}, {9, 70}}, {}, 10), 80);

  // A probe's bytes: each stretch's other frames at their mean over its weight's frames, its
  // keyframe once when it opens a part (and once per 250 frames); scaled back to the sample.
  const std::vector<SampleWindow> parts = {{0, 0.5, 9, true}, {5, 0.5, 1, false}};
  Packets encoded;
  for (int f = 0; f < 10; ++f) encoded.emplace_back(f / 10.0, f % 5 == 0 ? 1000 : f < 5 ? 100 : 10);
  const double first = 100 * (90 - 1 - 90 / 250.0) + 1000 * (1 + 90 / 250.0);
  const double second = 10 * (10 - 10 / 250.0) + 1000 * (10 / 250.0);
  EXPECT_DOUBLE_EQ(weighted_sample_bytes(encoded, {0, 0.5}, parts, 10), (first + second) / 10);
  EXPECT_DOUBLE_EQ(weighted_sample_bytes(encoded, {0, 0.5}, {}, 10), 2440);
}

// The source's bytes over its time: a packet's bytes spread to the next one's start, in any
// order, unusable times left out; the work a second its frames plus its bytes, a sample's work
// rate against the whole's clamped; without bytes, time alone.
TEST(VmafSearchTest, SourceBytesWeighTheWork) {
  std::vector<std::pair<double, std::uint64_t>> packets;
  for (int i = 9; i >= 0; --i) packets.emplace_back(i, i < 5 ? 100 : 300);  // 2,000 bytes
  packets.emplace_back(NAN, 5000);
  packets.emplace_back(-1, 5000);
  // 200 bytes a second cost as much as the frames: 10 s of frames, 10 s of bytes.
  const ByteClock clock(packets, 10, 200);
  ASSERT_TRUE(clock.valid());
  for (const auto& [t, share] : std::vector<std::pair<double, double>>{
           {-1, 0}, {0, 0}, {2.5, 0.125}, {5, 0.25}, {7.5, 0.625}, {10, 1}, {12, 1}})
    EXPECT_DOUBLE_EQ(clock.share(t), share) << t;
  EXPECT_DOUBLE_EQ(clock.work_share(5), (5 + 2.5) / 20);
  EXPECT_DOUBLE_EQ(clock.work_share(10), 1);
  EXPECT_DOUBLE_EQ(clock.work_rate({{0, 5}}), (1 + 0.5) / 2);
  EXPECT_DOUBLE_EQ(clock.work_rate({{5, 2}, {8, 2}}), (1 + 1.5) / 2);
  EXPECT_DOUBLE_EQ(clock.work_rate({}), 1);
  // A sample joined from an easy stretch and a hard one (1.5 and 2.5 s of work a second): its
  // share done by the work of the stretches it has gone through.
  const std::vector<SampleWindow> joined = {{0, 2}, {6, 2}};
  for (const auto& [f, share] : std::vector<std::pair<double, double>>{
           {-1, 0}, {0, 0}, {0.25, 1.5 / 8}, {0.5, 3.0 / 8}, {0.75, 5.5 / 8}, {1, 1}, {2, 1}})
    EXPECT_DOUBLE_EQ(clock.sample_work_share(joined, f), share) << f;
  EXPECT_DOUBLE_EQ(clock.sample_work_share({}, 0.3), 0.3);
  EXPECT_DOUBLE_EQ(ByteClock({}, 10, 200).sample_work_share(joined, 0.3), 0.3);

  // Pieces apart by a factor of 3 in bytes a second are unlike; by 1.4, alike.
  EXPECT_TRUE(clock.unlike_pieces({{2, 1, 5}, {7, 1, 5}}));
  const ByteClock near({{0, 100}, {5, 140}}, 10, 200);
  EXPECT_FALSE(near.unlike_pieces({{2, 1, 5}, {7, 1, 5}}));
  EXPECT_FALSE(ByteClock({}, 10, 200).unlike_pieces({{2, 1, 5}, {7, 1, 5}}));

  const ByteClock skewed({{0, 1}, {1, 1}, {9, 1000000}}, 10, 1);
  EXPECT_DOUBLE_EQ(skewed.work_rate({{0, 2}}), ByteClock::kLeastRate);
  EXPECT_DOUBLE_EQ(skewed.work_rate({{9, 1}}), ByteClock::kMostRate);

  for (const ByteClock& none : {ByteClock({}, 10, 200), ByteClock({{1, 0}}, 10, 200),
                                ByteClock(packets, 0, 200), ByteClock(packets, 10, 0)}) {
    EXPECT_FALSE(none.valid());
    EXPECT_DOUBLE_EQ(none.share(5), 0);
    EXPECT_DOUBLE_EQ(none.work_rate({{0, 5}}), 1);
  }
  EXPECT_DOUBLE_EQ(ByteClock(packets, 10, 0).work_share(5), 0.5);
}

// The encode pace assumed before one is measured: a second costs its frames times
// 1 + b / kLinearBitsPerPixel + (b / kSquareBitsPerPixel)² for b bits a pixel, in proportion to
// the pixels, twice as much on two processors as on four or more; a later codec's bits count
// for more, an older one's for less; unknown or unusable bits count as kAssumedBitsPerPixel,
// and no more than kMostBitsPerPixel count. It stays within 1.45x of x264's paces measured at
// 720p, and 1.75x of 1080p's on a busy machine and an idle one.
TEST(VmafSearchTest, TheAssumedEncodePaceFollowsTheSourcesBits) {
  constexpr double k720 = 1280.0 * 720 * 30;
  const double frames = kFramesPace;
  const auto bits = [](double b) {
    return 1 + b / kLinearBitsPerPixel + (b / kSquareBitsPerPixel) * (b / kSquareBitsPerPixel);
  };
  struct Case {
    double pixels;
    std::optional<double> bits;
    const char* codec;
    long processors;
    double pace;
  } cases[] = {
      {k720, std::nullopt, "h264", 4, frames * bits(kAssumedBitsPerPixel)},
      {k720, NAN, "h264", 4, frames * bits(kAssumedBitsPerPixel)},
      {k720, -1.0, "h264", 4, frames * bits(kAssumedBitsPerPixel)},
      {k720, 0.0, "h264", 4, frames},
      {k720, 1.0, "h264", 4, frames * bits(1)},
      {k720, 1.0, "h264", 8, frames * bits(1)},
      {k720, 1.0, "h264", 2, frames * 2 * bits(1)},
      {k720, 1.0, "h264", 0, frames * bits(1)},  // unknown: as four
      {k720 * 2.25, 1.0, "h264", 4, frames * 2.25 * bits(1)},
      {k720, 1.0, "hevc", 4, frames * bits(1.5)},
      {k720, 1.0, "h265", 4, frames * bits(1.5)},
      {k720, 1.0, "vp9", 4, frames * bits(1.5)},
      {k720, 1.0, "av1", 4, frames * bits(2)},
      {k720, 1.0, "mpeg2video", 4, frames * bits(0.5)},
      {k720, 9.0, "h264", 4, frames * bits(kMostBitsPerPixel)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.codec) + " " + std::to_string(c.bits.value_or(-99)) + " " +
                 std::to_string(c.processors));
    EXPECT_NEAR(assumed_encode_pace(c.pixels, c.bits, c.codec, c.processors), c.pace, 1e-9);
  }
  // x264 "slow" on two processors, wall seconds a second: 720p at bits a pixel from grain-free
  // to heavy grain, and 1080p on a busy machine and an idle one.
  struct Measured {
    double pixels, bits, pace;
  } measured[] = {{k720, 0.16, 1.4}, {k720, 0.18, 1.7}, {k720, 0.97, 3.4},
                  {k720, 1.5, 4.1},  {k720, 1.65, 8},   {k720, 3.0, 12.6},
                  {k720, 3.2, 15.2}, {k720 * 2.25, 1.03, 7.6}, {k720 * 2.25, 1.03, 4.4}};
  for (const Measured& m : measured) {
    SCOPED_TRACE(std::to_string(m.pixels) + " at " + std::to_string(m.bits));
    const double assumed = assumed_encode_pace(m.pixels, m.bits, "h264", 2);
    EXPECT_LE(std::max(assumed / m.pace, m.pace / assumed), 1.75);
  }
  // Never below a twentieth of a second a second, however small the picture.
  EXPECT_DOUBLE_EQ(assumed_encode_pace(16 * 16, 0.0, "h264", 16), 0.05);
  // A probe at a lower quality costs less: the pace at its share.
  EXPECT_NEAR(assumed_encode_pace(k720, 1.0, "h264", 4, 0.5), 0.5 * frames * bits(1), 1e-9);
  EXPECT_NEAR(assumed_encode_pace(k720, 1.0, "h264", 4, NAN), frames * bits(1), 1e-9);
  EXPECT_NEAR(assumed_encode_pace(k720, 1.0, "h264", 4, 3), frames * bits(1), 1e-9);
}

// A probe's pace against the grid's start's: halved every step towards lower quality, all of it
// at or above the start's quality.
TEST(VmafSearchTest, ThePaceShareFollowsTheQualityValue) {
  struct Case {
    VideoEncoder enc;
    double q, share;
  } cases[] = {{VideoEncoder::libx264, 23, 1},          {VideoEncoder::libx264, 27, 0.5},
               {VideoEncoder::libx264, 31, 0.25},       {VideoEncoder::libx264, 17, 1},
               {VideoEncoder::libsvtav1, 38, 0.5},      {VideoEncoder::h264_videotoolbox, 52, 0.5},
               {VideoEncoder::h264_videotoolbox, 70, 1}};
  for (const Case& c : cases)
    EXPECT_NEAR(pace_share_at(search_grid(c.enc), c.q), c.share, 1e-12) << c.q;
  // smaller's first probe (VMAF 91) against smart's (95): at 1080p on 1.03 bits a pixel on two
  // processors it took 0.42-0.62 of the time (10.7-11.0 processor seconds against 17.8-25.7;
  // 2.2 s a second against 4.45).
  const SearchGrid g = search_grid(VideoEncoder::libx264);
  EXPECT_EQ(pace_share_at(g, start_value(g, 95)), 1);
  constexpr double k1080 = 1920.0 * 1080 * 30;
  const double smart = assumed_encode_pace(k1080, 1.03, "h264", 2);
  const double smaller =
      assumed_encode_pace(k1080, 1.03, "h264", 2, pace_share_at(g, start_value(g, 91)));
  EXPECT_GE(smaller / smart, 0.42);
  EXPECT_LE(smaller / smart, 0.62);
}

// The value the search is expected to pick after its probes so far, and a probe's pace there
// against one measured elsewhere: where the target lies between two probes, their closeness
// interpolated; past them, one doubling a doubling of the distance from 100 from the probe
// scoring closest (x264's 4.5).
TEST(VmafSearchTest, TheExpectedPickAndItsPace) {
  const SearchGrid g = search_grid(VideoEncoder::libx264);
  auto at = [](double q, double score) {
    VmafProbe p;
    p.q = q;
    p.score = score;
    return p;
  };
  struct Case {
    std::vector<VmafProbe> probes;
    double pick;
  } cases[] = {
      {{at(23, 97)}, 26.5},              // 23 + 4.5 log2(5 / 3) = 26.3, on the grid
      {{at(23, 90)}, 18.5},              // towards higher quality: 23 - 4.5
      {{at(23, 97), at(27, 93)}, 25.5},  // 23 + 4 (log2 5/3) / (log2 7/3) = 25.4
      {{at(27, 93), at(23, 97)}, 25.5},  // in any order
      {{at(23, 99), at(25, 98)}, 31},    // both above: from the closer, 25 + 4.5 log2(5 / 2)
      {{at(36, 99)}, 38},                // within the grid
  };
  for (const Case& c : cases)
    EXPECT_NEAR(expected_pick(g, c.probes, 95), c.pick, 1e-9) << c.probes.front().q;
  EXPECT_NEAR(pace_ratio(g, 23, 27), 0.5, 1e-12);
  EXPECT_NEAR(pace_ratio(g, 27, 23), 2, 1e-12);
  EXPECT_NEAR(pace_ratio(g, 25, 25), 1, 1e-12);
  const SearchGrid vt = search_grid(VideoEncoder::h264_videotoolbox);  // higher is better
  EXPECT_NEAR(pace_ratio(vt, 58, 52), 0.5, 1e-12);
}

// The scoring's pace follows the pixels and hardly the bits: a table of the measured paces on
// two processors, each within 1.6x.
TEST(VmafSearchTest, TheAssumedScoringPaceFollowsThePixels) {
  constexpr double k720 = 1280.0 * 720 * 30, k1080 = 1920.0 * 1080 * 30;
  struct Measured {
    double pixels, bits, pace;
  } measured[] = {{k720, 0.2, 0.36}, {k720, 3.25, 0.63}, {k1080, 1.03, 1.8}, {k1080, 1.03, 1.0}};
  for (const Measured& m : measured) {
    SCOPED_TRACE(std::to_string(m.pixels) + " at " + std::to_string(m.bits));
    const double assumed = assumed_scoring_pace(m.pixels, m.bits, 2);
    EXPECT_LE(std::max(assumed / m.pace, m.pace / assumed), 1.6);
    // Not the encode's: 0.45 of it priced 1080p's scoring at 2.8x what it took.
    EXPECT_LT(assumed, 0.45 * assumed_encode_pace(m.pixels, m.bits, "h264", 2));
  }
  EXPECT_NEAR(assumed_scoring_pace(k720, 0.0, 4), kScoringPace, 1e-12);
  EXPECT_NEAR(assumed_scoring_pace(k720, 0.0, 2), 2 * kScoringPace, 1e-12);
  EXPECT_NEAR(assumed_scoring_pace(k720, std::nullopt, 4),
              kScoringPace * (1 + kAssumedBitsPerPixel / kScoringBitsPerPixel), 1e-12);
  EXPECT_NEAR(assumed_scoring_pace(k720, 9.0, 8),
              kScoringPace * (1 + kMostBitsPerPixel / kScoringBitsPerPixel), 1e-12);
  EXPECT_DOUBLE_EQ(assumed_scoring_pace(16 * 16, 0.0, 16), 0.02);
}

TEST(VmafSearchTest, VmafGraphStacksBothLumaPlanes) {
  VmafOptions o;
  o.distorted_index = 0;
  o.reference_index = 2;
  o.width = 320;
  o.height = 240;
  o.pix_fmt = "yuv420p";
  o.reference_prefix = "fps=24";
  o.n_subsample = 5;
  EXPECT_EQ(vmaf_upscale(o), 1u);
  EXPECT_EQ(vmaf_filter_graph(o),
            "[0:0]settb=1/1000,setpts=N,scale=320:240:flags=bicubic,format=yuv420p,"
            "extractplanes=y[dis];[1:2]fps=24,settb=1/1000,setpts=N,format=yuv420p,"
            "extractplanes=y[ref];[dis][ref]vstack");
  // Too small to score: both enlarged by a whole factor, samples repeated.
  o.width = 48;
  o.height = 8;
  o.reference_prefix.reset();
  o.pix_fmt = "yuv420p10le";
  EXPECT_EQ(vmaf_upscale(o), 3u);
  EXPECT_EQ(vmaf_filter_graph(o),
            "[0:0]settb=1/1000,setpts=N,scale=48:8:flags=bicubic,"
            "scale=144:24:flags=neighbor,format=yuv420p10le,extractplanes=y[dis];"
            "[1:2]settb=1/1000,setpts=N,scale=144:24:flags=neighbor,format=yuv420p10le,"
            "extractplanes=y[ref];[dis][ref]vstack");
  // From 17 a side on, a picture is scored at its own size.
  o.width = 17;
  o.height = 17;
  EXPECT_EQ(vmaf_upscale(o), 1u);
  o.height = 16;
  EXPECT_EQ(vmaf_upscale(o), 2u);
  // A cropped output is compared with the source cropped the same way.
  o.width = 160;
  o.height = 90;
  o.pix_fmt = "yuv420p";
  o.reference_prefix = "crop=160:90:0:0";
  EXPECT_EQ(vmaf_filter_graph(o),
            "[0:0]settb=1/1000,setpts=N,scale=160:90:flags=bicubic,format=yuv420p,"
            "extractplanes=y[dis];[1:2]crop=160:90:0:0,settb=1/1000,setpts=N,format=yuv420p,"
            "extractplanes=y[ref];[dis][ref]vstack");
}

// The scorer's threads follow the processors the process may use (its affinity and quota), at
// most 16.
TEST(VmafSearchTest, ScorerThreadsFollowTheUsableProcessors) {
  {
    ScopedProcessorCount two(2);
    EXPECT_EQ(vmaf_threads(), 2u);
  }
  {
    ScopedProcessorCount many(64);
    EXPECT_EQ(vmaf_threads(), 16u);
  }
  EXPECT_EQ(vmaf_threads(), static_cast<unsigned>(std::min<long>(usable_processors(), 16)));
}

TEST(VmafSearchTest, X265PassesGoIntoItsParameters) {
  const ScopedProcessorCount processors(2);  // x265's pool
  const MediaStream src;
  const Args a = build_encoder_args(
      E::libx265, BitRate{1000, BitRate::Pass{2, "/s/it's:x=y/pass"}}, src, FileFormat::mkv);
  EXPECT_EQ(std::find(a.begin(), a.end(), "-pass"), a.end());
  EXPECT_EQ(std::find(a.begin(), a.end(), "-passlogfile"), a.end());
  const auto p = std::find(a.begin(), a.end(), "-x265-params");
  ASSERT_NE(p, a.end());
  EXPECT_EQ(*(p + 1), R"(log-level=error:pools=2:pass=2:stats=/s/it\'s\:x\=y/pass)");
}

TEST(TargetSizeTest, SizesLadderAttemptsAndUnreachable) {
  EXPECT_EQ(size_text(512000), "512 KB");
  EXPECT_EQ(size_text(10000000), "10.0 MB");
  EXPECT_EQ(size_text(1250000000), "1.25 GB");
  EXPECT_EQ(audio_tier_kbps(256), 64u);
  EXPECT_EQ(audio_tier_kbps(600), 96u);
  EXPECT_EQ(audio_tier_kbps(1500), 128u);

  // 192 kb/s at 30 fps reaches no step of the ladder for H.264; 2 Mb/s reaches 720p.
  EXPECT_EQ(pick_short_side(192000, 30, 1920, 1080, 0.045), std::nullopt);
  EXPECT_EQ(pick_short_side(2000000, 30, 1920, 1080, 0.045), 720u);
  EXPECT_EQ(pick_short_side(2000000, 30, 1080, 1920, 0.045), 720u);
  EXPECT_EQ(pick_short_side(1e9, 30, 640, 360, 0.045), 360u);

  struct Step {
    int k;
    std::uint64_t size;
    std::optional<double> source;
    bool best, again;
    double next;
  };
  const std::uint64_t T = 1000000;
  for (const Step& s : std::vector<Step>{
           {1, 600000, std::nullopt, true, true, 1000.0 / 0.6 * 0.97},
           {1, 1100000, std::nullopt, false, true, 1000.0 / 1.1 * 0.97},
           {2, 950000, std::nullopt, true, false, 0},
           {3, 1100000, std::nullopt, false, false, 0},
           {3, 600000, std::nullopt, true, false, 0},
           {1, 600000, 1000.5, true, false, 0},  // the rate cannot usefully rise
           {1, 600000, 1200.0, true, true, 1200.0},
       }) {
    const AttemptStep step = attempt_step(s.k, s.size, T, 1000.0, s.source, std::nullopt);
    EXPECT_EQ(step.best, s.best) << s.k << " " << s.size;
    EXPECT_EQ(step.again, s.again) << s.k << " " << s.size;
    if (s.again) EXPECT_NEAR(step.next_rate, s.next, 1e-6);
  }
  EXPECT_FALSE(attempt_step(2, 900000, T, 1000, std::nullopt, 950000).best);

  EXPECT_EQ(target_unreachable_error(E::libx264, 1920, 1080, 30, 60, false, 2000000, false, 0)
                .message,
            "2.0 MB is out of reach: at 360p this clip needs at least 2.9 MB");
  const CoreError e =
      target_unreachable_error(E::libx264, 1920, 1080, 30, 60, true, 2000000, true, 2500000);
  EXPECT_EQ(e.code, ErrorCode::target_unreachable);
  EXPECT_EQ(e.message,
            "2.0 MB is out of reach: at 360p this clip needs at least 2.4 MB; the smallest "
            "attempt was 2.5 MB");
}

TEST(VideoRoutesTableTest, GifOutputPlansAndAnimationFilters) {
  FfmpegCaps caps;
  caps.filters = {"zscale", "tonemap"};
  struct Case {
    std::uint32_t w, h, rotation;
    std::optional<double> avg;
    std::optional<double> max_fps;
    std::optional<std::uint32_t> max_height;
    std::string rate;
    std::uint32_t ow, oh;
  };
  for (const Case& c : std::vector<Case>{
           {1920, 1080, 0, 30, {}, {}, "fps=15", 640, 360},
           {1920, 1080, 90, 12.5, {}, {}, "fps=12.5", 640, 1138},
           {640, 480, 0, std::nullopt, {}, {}, "fps=15", 640, 480},
           {640, 480, 0, 30, 10, {}, "fps=10", 640, 480},
           {1920, 1080, 0, 30, {}, 720, "fps=15", 1280, 720},
       }) {
    MediaStream v;
    v.width = c.w;
    v.height = c.h;
    v.rotation = c.rotation;
    v.avg_frame_rate = c.avg;
    VideoRecipe r;
    r.max_fps = c.max_fps;
    r.max_height = c.max_height;
    const GifOutputPlan g = gif_output_plan(v, r, caps);
    EXPECT_EQ(g.filters, c.rate + ",scale=" + std::to_string(c.ow) + ":" + std::to_string(c.oh) +
                             ":flags=lanczos");
    EXPECT_EQ(g.width, c.ow);
    EXPECT_EQ(g.height, c.oh);
  }
  MediaStream pq;
  pq.width = 640;
  pq.height = 360;
  pq.color_transfer = "smpte2084";
  EXPECT_EQ(gif_output_plan(pq, {}, caps).filters.rfind("zscale=t=linear:npl=100,", 0), 0u);
  caps.filters = {"zscale"};
  EXPECT_EQ(gif_output_plan(pq, {}, caps).filters.rfind("fps=15,", 0), 0u);

  // Even frames: no hold, regular. A long last frame: held at N and t.
  MediaStream gif;
  gif.width = 300;
  gif.height = 200;
  gif.r_frame_rate = 10;
  std::vector<PacketTiming> even, long_last;
  for (int i = 0; i < 10; ++i) {
    even.push_back({i * 0.1, 0.1});
    long_last.push_back({i * 0.1, i == 9 ? 2.0 : 0.1});
  }
  EXPECT_FALSE(irregular_cadence(even));
  EXPECT_TRUE(irregular_cadence(long_last));
  EXPECT_FALSE(irregular_cadence({}));
  EXPECT_EQ(animation_filter_text(even, gif, std::nullopt).rfind("split[fg][x]", 0), 0u);
  const std::string held = animation_filter_text(long_last, gif, 100);
  EXPECT_EQ(held.rfind("tpad=stop=1:stop_mode=clone,setpts='if(eq(N,10),2.8/TB,PTS)',split", 0), 0u)
      << held;
  EXPECT_NE(held.find(",scale=100:67:flags=lanczos,pad=ceil(iw/2)*2"), std::string::npos) << held;
  MediaStream no_rate = gif;
  no_rate.r_frame_rate.reset();
  EXPECT_EQ(animation_filter_text({{0, 0.04}, {0.04, 0.06}}, no_rate, std::nullopt)
                .rfind("tpad=stop=1:stop_mode=clone,setpts='if(eq(N,2),0.067/TB,PTS)'", 0),
            0u);
}

TEST(VideoRoutesTableTest, StreamCopyTables) {
  struct Case {
    FileFormat f;
    const char* codec;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{FileFormat::mp4, "h264", true},
                                         {FileFormat::mp4, "mpeg2video", true},
                                         {FileFormat::mp4, "vp8", false},
                                         {FileFormat::webm, "h264", false},
                                         {FileFormat::webm, "vp8", true},
                                         {FileFormat::mov, "vp8", false},
                                         {FileFormat::mov, "prores", true},
                                         {FileFormat::mkv, "rv40", false},
                                         {FileFormat::mkv, "theora", true},
                                         {FileFormat::avi, "h264", false}})
    EXPECT_EQ(video_copy_accepted(c.f, c.codec), c.ok) << format_name(c.f) << " " << c.codec;
  EXPECT_EQ(lossless_audio_encoder(FileFormat::mkv), "flac");
  EXPECT_EQ(lossless_audio_encoder(FileFormat::mov), "alac");
  EXPECT_EQ(lossless_audio_encoder(FileFormat::mp4), "alac");
  EXPECT_EQ(lossless_audio_encoder(FileFormat::webm), std::nullopt);
}

}  // namespace
}  // namespace qm::media
