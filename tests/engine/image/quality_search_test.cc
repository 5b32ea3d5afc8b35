/*
 * Runs the quality search against a scripted encoder, in which score and size are plain functions
 * of the quality, so every probe can be predicted by hand and no image is encoded. Each search
 * test builds options for one goal, passes the script's callback to the search, then reads back
 * the result, the recorded calls and the probe count that the search leaves in the options. That
 * count is why each search gets fresh options. The remaining tests give small made-up inputs to
 * the choice between finished candidates and to the two helpers that shrink pictures and
 * animations to a maximum edge.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "engine/image/quality_search.h"

namespace qm {
namespace {

// A scripted encoder: score and size as functions of the quality; records every call.
struct Script {
  explicit Script(std::function<double(uint32_t)> f) : score(std::move(f)) {}
  std::function<double(uint32_t)> score;
  // Strictly rising, so a length identifies its quality: q 50 gives 600 bytes and q 95 gives 1050.
  // The byte limits and the verdict test below depend on this formula.
  std::function<size_t(uint32_t)> size = [](uint32_t q) { return size_t{q} * 10 + 100; };
  std::vector<std::pair<uint32_t, bool>> calls;
  std::optional<uint32_t> fail_at;

  // The returned function holds a pointer to this Script, so the Script must stay in place and
  // outlive the search that uses it.
  CandidateFunction fn() {
    return [this](uint32_t q, bool final) -> StopOr<Encoded> {
      // Recorded before the failure check, so a call that fails still appears in the list.
      calls.emplace_back(q, final);
      if (fail_at && *fail_at == q) return Stop::fail(core_error(ErrorCode::engine_failed, "enc: boom"));
      return Encoded{std::string(size(q), 'x'), score(q)};
    };
  }
  std::vector<uint32_t> qualities() const {
    std::vector<uint32_t> out;
    for (auto [q, _] : calls) out.push_back(q);
    return out;
  }
};

ImageEncodeOptions score_goal(double t) {
  ImageEncodeOptions o;
  o.goal = QualityGoal::target_score(t);
  return o;
}

ImageEncodeOptions bytes_goal(uint64_t w) {
  ImageEncodeOptions o;
  o.goal = QualityGoal::max_bytes(w);
  return o;
}

TEST(ScoreSearch, FirstProbeInsideWindowIsTaken) {
  // 86.6 is under the goal of 87 but inside its window, which starts at 86.5, so the search ends
  // without a second encode.
  Script s{[](uint32_t) { return 86.6; }};
  auto o = score_goal(87);
  auto r = search_quality(o, 40, 95, 78, s.fn(), {});
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->quality, 78u);
  EXPECT_EQ((*r)->score, 86.6);
  EXPECT_EQ(s.qualities(), (std::vector<uint32_t>{78}));
  EXPECT_EQ(o.probes, 1u);
}

TEST(ScoreSearch, StepsFromOneSide) {
  struct Case {
    const char* name;
    double first;
    uint32_t second;
  };
  // 90.0 is above the window: floor(2.75 / 0.6) = 4 down. 80.0 is below: ceil(7.25 / 0.6) = 13 up.
  for (const Case& c : {Case{"above", 90.0, 74}, Case{"below", 80.0, 91}}) {
    Script s{[&](uint32_t q) { return q == 78 ? c.first : 87.0; }};
    auto o = score_goal(87);
    auto r = search_quality(o, 40, 95, 78, s.fn(), {});
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(s.qualities(), (std::vector<uint32_t>{78, c.second})) << c.name;
  }
}

TEST(ScoreSearch, SixFailuresGiveNone) {
  Script s{[](uint32_t) { return 10.0; }};
  auto o = score_goal(87);
  auto r = search_quality(o, 0, 200, 20, s.fn(), {});
  ASSERT_TRUE(r.ok());
  // Missing the goal is not an error: the result is ok but holds no encode, and the caller has to
  // check both.
  EXPECT_FALSE(*r);
  EXPECT_EQ(s.calls.size(), 6u);
  for (auto [q, final] : s.calls) EXPECT_FALSE(final);
}

TEST(ScoreSearch, InterpolatesBetweenSidesAndTakesSmallestPassing) {
  // Monotone: score = q + 10; target 87 → window 86.5..88.5 → q 77 (87.0) lands in it.
  Script s{[](uint32_t q) { return q + 10.0; }};
  auto o = score_goal(87);
  // Quality 60 scores 70.0 and 95 would score 105.0, so the goal lies between them; only 77 and 78
  // score inside the window.
  auto r = search_quality(o, 40, 95, 60, s.fn(), {});
  ASSERT_TRUE(r.ok() && *r);
  EXPECT_GE((*r)->score, 86.5);
  EXPECT_LE(s.calls.size(), 6u);
  const auto qs = s.qualities();
  EXPECT_EQ(qs.front(), 60u);
  EXPECT_EQ(std::set<uint32_t>(qs.begin(), qs.end()).size(), qs.size()) << "a quality probed twice";
}

TEST(ScoreSearch, ReencodeKeepsProbeWhenFinalIsLargerOrWorse) {
  struct Case {
    const char* name;
    double final_score;
    size_t final_size;
    bool final_wins;
  };
  // The probe at quality 75 is 850 bytes. A final encode of 50 bytes replaces it, one of 5000
  // bytes does not, and one of 50 bytes scoring 80.0 loses as well because it falls below the
  // window.
  for (const Case& c : {Case{"better", 87.0, 50, true}, Case{"larger", 87.0, 5000, false},
                        Case{"worse", 80.0, 50, false}}) {
    Script s{[](uint32_t) { return 87.0; }};
    auto fn = [&](uint32_t q, bool final) -> StopOr<Encoded> {
      // Final encodes are filled with 'f' and probes with 'x', so the first byte of the result
      // shows which of the two was kept.
      if (final) return Encoded{std::string(c.final_size, 'f'), c.final_score};
      return s.fn()(q, final);
    };
    auto o = score_goal(87);
    auto r = search_quality(o, 20, 98, 75, fn, Finish{SearchFinish::reencode, {}});
    ASSERT_TRUE(r.ok() && *r) << c.name;
    EXPECT_EQ((*r)->bytes[0] == 'f', c.final_wins) << c.name;
    EXPECT_EQ((*r)->quality, 75u);
  }
}

TEST(ScoreSearch, StopsPassThrough) {
  Script s{[](uint32_t) { return 10.0; }};
  // A score of 10.0 at 78 calls for a step far past the top of the range, so the next probe is
  // held to 95, where the script fails.
  s.fail_at = 95;
  auto o = score_goal(87);
  auto r = search_quality(o, 40, 95, 78, s.fn(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Stop::Kind::failed);
  EXPECT_EQ(r.error().error.message, "enc: boom");

  int asked = 0;
  auto c = score_goal(87);
  // The first ask lets the search go on and the second stops it. The script would still fail at
  // 95, so a cancelled result also shows that the stop came before that encode.
  c.cancel = [&] { return ++asked > 1; };
  auto r2 = search_quality(c, 40, 95, 78, s.fn(), {});
  ASSERT_FALSE(r2.ok());
  EXPECT_TRUE(r2.error().is_cancelled());
}

TEST(ScoreSearch, LosslessMakesNothing) {
  Script s{[](uint32_t) { return 100.0; }};
  ImageEncodeOptions o;
  o.goal = QualityGoal::lossless();
  auto r = search_quality(o, 0, 100, 50, s.fn(), {});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_TRUE(s.calls.empty());
}

// Probes scored on tiles that read the picture several points off: the winner is judged by the
// verdict (the whole picture), stepped up while it misses and down while more than a point over.
TEST(ScoreSearch, VerdictJudgesTheWinner) {
  struct Case {
    const char* name;
    double offset;  // whole minus tiles
    uint32_t quality;
    double score;
  };
  for (const Case& c : {Case{"whole lower: up", -5.0, 86, 81.0}, Case{"whole higher: down", 6.0, 75, 81.0},
                        Case{"whole agrees", 0.3, 80, 80.3}}) {
    SCOPED_TRACE(c.name);
    Script s{[](uint32_t q) { return double(q); }};
    int judged = 0;
    const Verdict verdict = [&](const std::string& bytes) -> StopOr<double> {
      ++judged;
      // Undoes the size formula to recover the quality, then adds the offset. With -5.0, quality
      // 80 is judged 75.0 and misses, while 86 is judged 81.0 and is kept; the score handed back
      // is this one, not the probe's 86.0.
      return double((bytes.size() - 100) / 10) + c.offset;
    };
    auto o = score_goal(80);
    auto r = search_quality(o, 40, 95, 80, s.fn(), {}, verdict);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->quality, c.quality);
    EXPECT_DOUBLE_EQ((*r)->score, c.score);
    EXPECT_GE(judged, 1);
  }
  // A verdict that never passes stops at the top quality and hands back its last encode.
  Script s{[](uint32_t q) { return double(q); }};
  const Verdict never = [](const std::string&) -> StopOr<double> { return 10.0; };
  auto o = score_goal(80);
  auto r = search_quality(o, 40, 95, 80, s.fn(), {}, never);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->score, 10.0);
  EXPECT_LE(s.calls.size(), 5u);
}

TEST(BytesSearch, HighFitsInOneMeasure) {
  Script s{[](uint32_t) { return 90.0; }};
  auto o = bytes_goal(100000);
  auto r = search_quality(o, 0, 95, 75, s.fn(), {});
  ASSERT_TRUE(r.ok() && *r);
  EXPECT_EQ((*r)->quality, 95u);
  // The top quality is tried first, not the suggested 75. Its 1050 bytes fit, so it is encoded
  // once to measure and once for the result, and only the measure counts as a probe.
  EXPECT_EQ(s.calls, (std::vector<std::pair<uint32_t, bool>>{{95, true}, {95, true}}));
  EXPECT_EQ(o.probes, 1u);
}

TEST(BytesSearch, LowTooLargeIsUnreachableWithItsSize) {
  Script s{[](uint32_t) { return 90.0; }};
  auto o = bytes_goal(50);  // the smallest is 100 + 10 × 5 = 150 bytes at q 5
  auto r = search_quality(o, 5, 95, 75, s.fn(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().error, core_error(ErrorCode::target_unreachable, "the smallest this image gets is 150 bytes"));
}

TEST(BytesSearch, BisectsToBestFitAndStopsInTheBand) {
  Script s{[](uint32_t q) { return double(q); }};
  // Ceiling 600: q 50 gives exactly 600 bytes.
  auto o = bytes_goal(600);
  auto r = search_quality(o, 0, 95, 75, s.fn(), {});
  ASSERT_TRUE(r.ok() && *r);
  EXPECT_LE((*r)->bytes.size(), 600u);
  // Sizes move in steps of 10 bytes, so only q 49 (590) and q 50 (600) land in the band.
  EXPECT_GE((*r)->bytes.size(), 588u);  // inside the 98 % band
  EXPECT_LE(o.probes, 10u);
  // Every encode of the Bytes search is a final one.
  for (auto [q, final] : s.calls) EXPECT_TRUE(final);
}

TEST(BytesSearch, PostStepRunsOnEveryProbeAndTheFinal) {
  Script s{[](uint32_t) { return 90.0; }};
  int posts = 0;
  Finish f{SearchFinish::post_process, [&](std::string b) -> StopOr<std::string> {
             ++posts;
             return b.substr(0, b.size() / 2);  // halves the size
           }};
  auto o = bytes_goal(600);  // fits after halving at q 95: (95 × 10 + 100) / 2 = 525
  auto r = search_quality(o, 0, 95, 75, s.fn(), f);
  ASSERT_TRUE(r.ok() && *r);
  // One run for the measure and one for the final encode. Unprocessed, q 95 would be 1050 bytes
  // and miss the ceiling, so the limit has to be tested on the processed bytes.
  EXPECT_EQ(posts, 2);
  EXPECT_EQ((*r)->bytes.size(), 525u);
}

TEST(PickCandidate, ByGoal) {
  // The quality serves only as a label here, telling which entry of the list was chosen.
  auto cand = [](size_t size, double score, uint32_t q) {
    return Candidate{std::string(size, 'c'), score, q};
  };
  struct Case {
    const char* name;
    QualityGoal goal;
    std::vector<Candidate> list;
    uint32_t chosen_quality;
  };
  // Ties are settled differently by goal. Among equally small identical candidates the earlier
  // wins; when none is identical, equal best scores go to the later one, even at 60 bytes against
  // 40. When no score passes, the earlier of two equal scores wins although the later is smaller.
  const std::vector<Case> cases = {
      {"lossless smallest identical", QualityGoal::lossless(),
       {cand(50, 100, 1), cand(40, 100, 2), cand(40, 100, 3), cand(10, 99, 4)}, 2},
      {"lossless best score when none identical", QualityGoal::lossless(),
       {cand(50, 90, 1), cand(40, 95, 2), cand(60, 95, 3)}, 3},
      {"score smallest passing", QualityGoal::target_score(87),
       {cand(50, 86.5, 1), cand(40, 90, 2), cand(30, 80, 3)}, 2},
      {"score none passing takes best score", QualityGoal::target_score(87),
       {cand(50, 80, 1), cand(40, 85, 2), cand(30, 85, 3)}, 2},
      {"bytes highest score under the ceiling", QualityGoal::max_bytes(45),
       {cand(50, 99, 1), cand(40, 90, 2), cand(30, 92, 3)}, 3},
      {"bytes equal scores: smaller, then later", QualityGoal::max_bytes(45),
       {cand(40, 92, 1), cand(30, 92, 2), cand(30, 92, 3)}, 3},
  };
  for (const auto& c : cases) {
    ImageEncodeOptions o;
    o.goal = c.goal;
    auto r = pick_candidate(o, c.list);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->quality, c.chosen_quality) << c.name;
  }
  ImageEncodeOptions o;
  o.goal = QualityGoal::max_bytes(5);
  // Both candidates exceed 5 bytes, and the message names the smaller size, 30, although the other
  // one scores higher.
  auto none = pick_candidate(o, {cand(50, 99, 1), cand(30, 92, 2)});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), core_error(ErrorCode::target_unreachable, "the smallest this image gets is 30 bytes"));
  // An empty list has no smallest size to report, so it gives a different error even under a bytes
  // goal.
  auto empty = pick_candidate(o, {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), core_error(ErrorCode::engine_failed, "no candidate could be produced"));
}

TEST(FitWithinMaxEdge, ResizesOnlyWhenSmallerEdgeGiven) {
  RgbaImage img{Bits8(1000 * 500 * 4, 128), 1000, 500, true};
  // An edge equal to the limit already fits; the second member of the result tells whether a
  // resize took place.
  auto same = fit_within_max_edge(1000u, img);
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same->second);
  auto fitted = fit_within_max_edge(333u, img);
  ASSERT_TRUE(fitted.ok());
  EXPECT_TRUE(fitted->second);
  EXPECT_EQ(fitted->first.width, 333u);
  // 500 × 333 / 1000 is 166.5, rounded up to 167.
  EXPECT_EQ(fitted->first.height, 167u);
  EXPECT_TRUE(fitted->first.grey);
}

TEST(DownscaleFrames, WithinEdgeUntouchedElseEveryFrame) {
  Animation a;
  a.width = 40;
  a.height = 20;
  a.loop_count = 3;
  for (int i = 0; i < 3; ++i) a.frames.push_back({std::vector<uint8_t>(40 * 20 * 4, 200), 70});
  ImageEncodeOptions o;
  o.max_edge = 40;
  auto same = downscale_frames(o, a);
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same->second);
  o.max_edge = 10;
  auto small = downscale_frames(o, a);
  ASSERT_TRUE(small.ok());
  EXPECT_TRUE(small->second);
  EXPECT_EQ(small->first.width, 10u);
  EXPECT_EQ(small->first.height, 5u);
  EXPECT_EQ(small->first.loop_count, 3u);
  ASSERT_EQ(small->first.frames.size(), 3u);
  EXPECT_EQ(small->first.frames[2].pixels.size(), 10u * 5 * 4);
  EXPECT_EQ(small->first.frames[2].delay_ms, 70u);
  // The edge is still 10, so there are frames to shrink when the stop is seen, and no partly
  // shrunk animation comes back.
  o.cancel = [] { return true; };
  auto stopped = downscale_frames(o, a);
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().is_cancelled());
}

}  // namespace
}  // namespace qm
