/*
 * Runs the check of a finished output against canned ffprobe reports, then the helpers that word a
 * stop, tell a geometry change and build the final outcome. Each check case writes its JSON as
 * report.json in the engines folder and switches the job to the fake tools, so the result follows
 * from the report and the expectations, not from the one-byte output file. The later tests cover a
 * job cancelled before its probe, and helpers called directly on routes built by hand.
 */
#include "engine/video/verify_output.h"

#include <gtest/gtest.h>

#include "support/media_fixture.h"

namespace qm::media {
namespace {

// A report of one video stream (members `video`), optional extra streams and a container
// duration.
std::string report(const std::string& video, const std::string& extra = "",
                   const std::string& container_duration = "10.0") {
  // `extra` lands right after the video stream's closing brace, still inside the array, so it must
  // start with a comma; `video` must not end with one.
  return R"({"format":{"duration":")" + container_duration +
         R"("},"streams":[{"index":0,"codec_type":"video",)" + video + "}" + extra + "]}";
}

TEST(VerifyOutputTest, Checks) {
  VerifyExpectations base;
  base.codec = "hevc";
  base.duration = 10;
  base.frame_tolerance = 0.04;
  struct Case {
    const char* name;
    std::string report;
    std::function<void(VerifyExpectations&)> edit;
    std::string want;  // empty: passes
  };
  // Meets the base expectations by itself, so a case built on it fails for the one member or
  // expectation it adds.
  const std::string hevc = R"("codec_name":"hevc","width":64,"height":48,"duration":"10.0")";
  // The duration cases pin the limit from both sides. With a 0.04 frame tolerance a stream's own
  // duration may be 0.042 s off: 10.042 passes, 10.043 fails. Without one the container's duration
  // is used with 0.05 more, 0.092: 10.091 passes, 10.093 fails. The allowance also grows with
  // length, as 7207.2 s passes for 7200, 7.2 s over. A rotation of -90 is reported as 270.
  const std::vector<Case> cases = {
      {"passes", report(hevc), {}, ""},
      {"does not decode", "not json", {}, "the output does not decode: engine_failed: ffprobe json: "},
      {"no video", R"({"streams":[{"codec_type":"audio"}]})", {}, "the output has no video stream"},
      {"codec", report(R"("codec_name":"h264")"), {}, "expected hevc video, got h264"},
      {"hev1 tag", report(hevc + R"(,"codec_tag_string":"hev1")"),
       [](VerifyExpectations& x) { x.require_hvc1 = true; },
       "HEVC is tagged Some(\"hev1\"), not hvc1"},
      {"no tag", report(hevc), [](VerifyExpectations& x) { x.require_hvc1 = true; },
       "HEVC is tagged None, not hvc1"},
      {"tracks", report(hevc, R"(,{"codec_type":"audio"},{"codec_type":"subtitle"})"),
       [](VerifyExpectations& x) { x.audio_tracks = 2; },
       "expected 2 audio and 0 subtitle tracks, got 1 and 1"},
      {"rotation before size",
       report(hevc + R"(,"side_data_list":[{"side_data_type":"Display Matrix","rotation":-90}])"),
       [](VerifyExpectations& x) { x.size = std::pair{64u, 48u}; },
       "the output still carries a 270\u00B0 rotation"},
      {"size", report(hevc), [](VerifyExpectations& x) { x.size = std::pair{32u, 48u}; },
       "expected 32\u00D748, got 64\u00D748"},
      {"hdr depth", report(hevc + R"(,"pix_fmt":"yuv420p")"),
       [](VerifyExpectations& x) { x.hdr_min_bits = 10; }, "HDR source written at 8 bits"},
      {"own duration 10.042 passes",
       report(R"("codec_name":"hevc","duration":"10.042")"), {}, ""},
      {"own duration 10.043 fails",
       report(R"("codec_name":"hevc","duration":"10.043")"), {},
       "duration 10.043 s, expected 10.000 s (\u00B1 0.042)"},
      {"container duration gets 0.05 more",
       report(R"("codec_name":"hevc")", "", "10.091"), {}, ""},
      {"container duration past it",
       report(R"("codec_name":"hevc")", "", "10.093"), {},
       "duration 10.093 s, expected 10.000 s (\u00B1 0.092)"},
      {"two hours", report(R"("codec_name":"hevc","duration":"7207.2")"),
       [](VerifyExpectations& x) { x.duration = 7200; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::MediaDir m;
    test::fake_ffprobe(m);
    test::write_file(m.engines / "report.json", c.report);
    test::JobFixture job(m);
    job.use_fake = true;
    test::write_file(job.tmp, "x");
    // A copy for each case, so one case's edit does not reach the next.
    VerifyExpectations x = base;
    // Cases written with {} hold an empty std::function, and calling that would throw.
    if (c.edit) c.edit(x);
    auto got = verify_output(job.context(), x);
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << (got.ok() ? "" : stop_text(got.error()));
      continue;
    }
    // The lines below read the error, which a passing result lacks. A failed ASSERT also ends the
    // whole test, leaving the remaining cases unrun.
    ASSERT_FALSE(got.ok());
    ASSERT_EQ(got.error().kind, Stop::Kind::failed);
    EXPECT_EQ(got.error().error.code, ErrorCode::verify_failed);
    // Compares a prefix, since the message for bad JSON goes on with the parser's own words.
    EXPECT_EQ(got.error().error.message.substr(0, c.want.size()), c.want);
  }
}

// The token is cancelled before the call, and the report has no streams, so a check that
// overlooked the token could not end as cancelled.
TEST(VerifyOutputTest, CancelledProbeIsCancelled) {
  test::MediaDir m;
  test::fake_ffprobe(m);
  test::write_file(m.engines / "report.json", "{}");
  test::JobFixture job(m);
  job.use_fake = true;
  test::write_file(job.tmp, "x");
  job.cancel.cancel();
  auto got = verify_output(job.context(), VerifyExpectations{});
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is_cancelled());
}

TEST(VerifyOutputTest, TextsGeometryAndOutcome) {
  EXPECT_EQ(stop_text(EngineCancelled{}), "cancelled");
  EXPECT_EQ(stop_text(EngineFailed{core_error(ErrorCode::io, "x: gone")}), "io: x: gone");
  EXPECT_EQ(stop_text(EngineSkipped{"alreadyMinimal", "no gain"}), "kept original: no gain");
  EXPECT_EQ(debug_text(std::nullopt), "None");
  EXPECT_EQ(debug_text(std::string("a\"b\\\n\x01")), "Some(\"a\\\"b\\\\\\n\\u{1}\")");

  test::MediaDir m;
  test::JobFixture job(m);
  job.plan.target_ext = "mp4";
  job.plan.target_format = FileFormat::mp4;
  // Taken once, before the loop edits job.recipe; the cases rely on the context seeing those later
  // edits.
  const JobContext ctx = job.context();
  struct Case {
    const char* name;
    std::uint32_t w, h, rotation;
    std::optional<std::uint32_t> max_h;
    std::optional<double> max_fps;
    bool remove_audio;
    bool want;
  } cases[] = {
      {"odd crop is no change", 1921, 1081, 0, {}, {}, false, false},
      {"downscale", 1920, 1080, 0, 720, {}, false, true},
      {"rotated below the cap", 1080, 720, 90, 720, {}, false, false},
      {"frame-rate cap", 64, 64, 0, {}, 30.0, false, true},
      {"audio removed", 64, 64, 0, {}, {}, true, true},
  };
  // Every probe has one audio track and 60 frames a second, so removing audio or a cap of 30 is a
  // real change. The 1080x720 clip turned by 90 is displayed 1080 high, yet its stored height of
  // 720 meets the cap and nothing changes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    job.recipe.video.max_height = c.max_h;
    job.recipe.video.max_fps = c.max_fps;
    job.recipe.video.audio = c.remove_audio ? VideoAudioChoice::remove : VideoAudioChoice::automatic;
    MediaProbe probe;
    probe.audio.push_back(AudioStream{});
    MediaStream v;
    v.width = c.w;
    v.height = c.h;
    v.rotation = c.rotation;
    v.avg_frame_rate = 60.0;
    MediaRoute route{probe, v, job.item.path, ScratchGuard(m / "s", *m.roots), ctx, nullptr};
    EXPECT_EQ(geometry_changed(route), c.want);
  }
  // The recipe still asks for audio removal from the last case, but this empty probe has no audio
  // track, so the outcome is expected to be unchanged.
  MediaRoute route{MediaProbe{}, MediaStream{}, "", ScratchGuard(m / "s", *m.roots), ctx, nullptr};
  const EngineOutcome out = finish_media_outcome(route, 95.456, {Note::hevcForHdr});
  const auto& done = std::get<EngineDone>(out);
  EXPECT_EQ(done.output, job.tmp);
  EXPECT_EQ(done.ext, "mp4");
  EXPECT_EQ(done.format, FileFormat::mp4);
  EXPECT_EQ(done.notes, std::vector<Note>{Note::hevcForHdr});
  // The score is rounded to two decimals: 95.456 becomes 95.46.
  EXPECT_EQ(done.score, (Score{ScoreMetric::vmaf, 95.46}));
  EXPECT_FALSE(done.changed);
  EXPECT_FALSE(std::get<EngineDone>(finish_media_outcome(route, {}, {})).score);
}

}  // namespace
}  // namespace qm::media
