// The video engine on clips made in the test: the real ffmpeg scored by our VMAF, and a wrapper
// "ffmpeg" that logs its command lines.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "engine/video/animation_source.h"
#include "engine/video/media_engines.h"
#include "engine/video/target_size.h"
#include "engine/video/verify_output.h"
#include "engine/video/video_compress.h"
#include "engine/video/vmaf_quality.h"
#include "engine/video/vmaf_search.h"
#include "model/quality_goal.h"
#include "support/false_durations.h"
#include "support/media_fixture.h"

namespace qm::media {
namespace {

namespace fs = std::filesystem;

bool have_gifsicle() { return std::system("command -v gifsicle >/dev/null 2>&1") == 0; }

// The job of one test over the real ffmpeg or the wrapper in the engines folder, on the test's
// engine (whose capability record the jobs share, as the application's jobs do).
struct VideoJob : test::JobFixture {
  VideoEngine& engine;
  VideoJob(test::MediaDir& m, VideoEngine& e) : JobFixture(m), engine(e) { recipe = Recipe{}; }
  void video(const fs::path& path, FileFormat from, PlanAction action, FileFormat to,
             std::string ext, std::optional<std::string> codec = std::nullopt) {
    set_item(path, from == FileFormat::gif ? FileKind::image : FileKind::video, from);
    set_plan(action, to, std::move(ext), std::move(codec));
    plan.engine = "video";
  }
  EngineOutcome run() { return engine.compress(context()); }
  bool ended() const { return done.load(); }
  std::atomic<bool> done{false};
};

// A wrapper around the real ffmpeg that logs every command line.
void logging_wrapper(const test::MediaDir& m) {
  m.tool("ffmpeg", R"(d=$(dirname "$0")
echo "$*" >> "$d/log"
exec /usr/bin/ffmpeg "$@")");
  fs::create_symlink("/usr/bin/ffprobe", m.engines / "ffprobe");
}

std::vector<std::string> lines_with(const std::vector<std::string>& lines, const std::string& a,
                                    const std::string& b = "") {
  std::vector<std::string> out;
  for (const std::string& l : lines)
    if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) out.push_back(l);
  return out;
}

// The packets' (pts, duration) of the first video stream.
std::vector<std::pair<double, double>> packet_times(const fs::path& file) {
  const std::string cmd = "ffprobe -v error -select_streams v:0 -show_entries "
                          "packet=pts_time,duration_time -of csv=p=0 " +
                          test::sh_quote(file.string());
  std::vector<std::pair<double, double>> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char line[256];
  while (p && std::fgets(line, sizeof line, p)) {
    double a = 0, b = 0;
    if (std::sscanf(line, "%lf,%lf", &a, &b) >= 1) out.emplace_back(a, b);
  }
  if (p) ::pclose(p);
  return out;
}

MediaProbe probe_of(test::MediaDir& m, const fs::path& file) {
  CancelToken never;
  auto p = probe_media(m.real, file.string(), never);
  EXPECT_TRUE(p.ok()) << file;
  return p.ok() ? *p : MediaProbe{};
}

EngineDone done_of(const EngineOutcome& out) {
  const auto* d = std::get_if<EngineDone>(&out);
  EXPECT_NE(d, nullptr) << stop_text(out);
  return d ? *d : EngineDone{};
}

// A compress of `in` (`format` to the same) through the logging wrapper, from an empty log: the
// lines it logged and its output's probe. The job must end done with a score.
struct LoggedRun {
  std::vector<std::string> log;
  MediaProbe output;
};
LoggedRun logged_compress(test::MediaDir& m, VideoEngine& engine, const fs::path& in,
                          FileFormat format) {
  fs::remove(m.engines / "log");
  VideoJob job(m, engine);
  job.use_fake = true;
  job.video(in, format, PlanAction::compress, format, std::string(format_name(format)));
  const EngineDone d = done_of(job.run());
  EXPECT_TRUE(d.score.has_value());
  return {m.log(), d.score ? probe_of(m, job.tmp) : MediaProbe{}};
}

class VideoEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_real_ffmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  }
  test::MediaDir m;
  VideoEngine engine{m.dir / "cache" / "scratch"};
};

TEST_F(VideoEngineTest, SmartVideoReachesVmaf95ByOurScorer) {
  const auto in = m.make("in/a.mp4",
                         "-f lavfi -i testsrc2=s=320x240:d=2:r=24 -c:v libx264 -qp 0 -pix_fmt yuv420p");
  VideoJob job(m, engine);
  job.video(in, FileFormat::mp4, PlanAction::compress, FileFormat::mp4, "mp4");
  const EngineDone d = done_of(job.run());
  ASSERT_TRUE(d.score.has_value());
  EXPECT_EQ(d.score->metric, ScoreMetric::vmaf);
  EXPECT_GE(d.score->value, 94.5);  // the pick accepts scores within 0.5 of the target
  EXPECT_EQ(d.format, FileFormat::mp4);
  const MediaProbe p = probe_of(m, job.tmp);
  ASSERT_TRUE(p.video);
  EXPECT_EQ(p.video->codec_name, "h264");
  EXPECT_LT(fs::file_size(job.tmp), fs::file_size(in));
  EXPECT_FALSE(fs::exists(job.scratch));
  // The output scored on its own, every frame.
  VmafOptions o;
  o.width = 320;
  o.height = 240;
  o.pix_fmt = "yuv420p";
  CancelToken never;
  auto again = measure_vmaf(m.real, never, job.tmp, in, o, m / "unused.json", ignore_progress(), 2);
  ASSERT_TRUE(again.ok()) << stop_text(again.error());
  EXPECT_GE(again->mean, 94.5);
  EXPECT_LE(again->min, again->mean);
  EXPECT_LE(again->harmonic_mean, again->mean);
}

// An odd-sized source: VP9 encodes it at its own size; H.264 (4:2:0) needs even sides, so the
// picture loses its last column and row and is scored against the source cropped the same way.
TEST_F(VideoEngineTest, AnOddSizedClipIsCompressedAtItsOwnSizeOrCroppedToEven) {
  const auto in = m.make("in/odd.mkv",
                         "-f lavfi -i testsrc2=s=322x182:d=2:r=24,scale=161x91:flags=area "
                         "-c:v libx264 -qp 0 -pix_fmt yuv444p");
  {
    const MediaProbe src = probe_of(m, in);
    ASSERT_TRUE(src.video);
    ASSERT_EQ(std::pair(src.video->width, src.video->height), std::pair(161u, 91u));
  }
  struct Case {
    FileFormat to;
    PlanAction action;
    const char* codec;
    std::pair<std::uint32_t, std::uint32_t> size;
  } cases[] = {
      {FileFormat::mkv, PlanAction::compress, "h264", {160, 90}},
      {FileFormat::webm, PlanAction::convert, "vp9", {161, 91}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    VideoJob job(m, engine);
    job.video(in, FileFormat::mkv, c.action, c.to, std::string(format_name(c.to)), c.codec);
    const EngineDone d = done_of(job.run());
    ASSERT_TRUE(d.score.has_value());
    EXPECT_GE(d.score->value, 94.5);
    const MediaProbe p = probe_of(m, job.tmp);
    ASSERT_TRUE(p.video);
    EXPECT_EQ(p.video->codec_name, c.codec);
    EXPECT_EQ(std::pair(p.video->width, p.video->height), c.size);
    EXPECT_LT(fs::file_size(job.tmp), fs::file_size(in));
  }
}

// H.264 compresses an odd size exactly as it compresses the source's even crop: the same
// pictures out, the same score, so an odd size costs what its lower even neighbour costs.
TEST_F(VideoEngineTest, AnOddSizedH264ClipComesOutAsItsEvenCropWould) {
  const auto odd = m.make("in/odd.mkv",
                          "-f lavfi -i testsrc2=s=322x182:d=2:r=24,scale=161x91:flags=area "
                          "-c:v libx264 -qp 0 -pix_fmt yuv444p");
  const auto even = m.make("in/even.mkv", "-i " + test::sh_quote(odd.string()) +
                                              " -vf crop=160:90:0:0 -c:v libx264 -qp 0 "
                                              "-pix_fmt yuv444p");
  struct Out {
    std::string frames;
    double score = 0;
  } outs[2];
  const fs::path ins[] = {odd, even};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(ins[i].filename().string());
    VideoJob job(m, engine);
    job.video(ins[i], FileFormat::mkv, PlanAction::compress, FileFormat::mkv, "mkv", "h264");
    const EngineDone d = done_of(job.run());
    ASSERT_TRUE(d.score.has_value());
    outs[i].score = d.score->value;
    const std::string sums = "sums-" + std::to_string(i) + ".txt";
    m.make(sums, "-i " + test::sh_quote(job.tmp.string()) + " -map 0:v -f framemd5");
    std::istringstream lines(test::read_file(m / sums));
    for (std::string l; std::getline(lines, l);)
      if (!l.starts_with("#")) outs[i].frames += l + "\n";
    const MediaProbe p = probe_of(m, job.tmp);
    ASSERT_TRUE(p.video);
    EXPECT_EQ(std::pair(p.video->width, p.video->height), std::pair(160u, 90u));
  }
  EXPECT_FALSE(outs[0].frames.empty());
  EXPECT_EQ(outs[0].frames, outs[1].frames);
  EXPECT_DOUBLE_EQ(outs[0].score, outs[1].score);
}

TEST_F(VideoEngineTest, TheWholeSearchRunsThroughOurScorer) {
  logging_wrapper(m);
  const auto in = m.make("in/a.mp4",
                         "-f lavfi -i testsrc2=s=320x240:d=2:r=24 -c:v libx264 -qp 0 -pix_fmt yuv420p");
  VideoJob job(m, engine);
  job.use_fake = true;
  job.video(in, FileFormat::mp4, PlanAction::compress, FileFormat::mp4, "mp4");
  const EngineDone d = done_of(job.run());
  ASSERT_TRUE(d.score.has_value());
  EXPECT_EQ(d.score->metric, ScoreMetric::vmaf);
  const auto log = m.log();
  const auto measured = lines_with(log, "extractplanes=y[ref];[dis][ref]vstack", "-fps_mode passthrough -f rawvideo pipe:3");
  const auto encoded = lines_with(log, "enc-whole-", "-an -sn -dn");
  ASSERT_GE(measured.size(), 2u);
  EXPECT_EQ(measured.size(), encoded.size());  // every probe scored, by one ffmpeg each
  EXPECT_NE(measured[0].find("enc-whole-23.mp4"), std::string::npos) << measured[0];
  EXPECT_TRUE(lines_with(log, "libvmaf").empty());
  // The final step remuxes the picked probe.
  EXPECT_EQ(lines_with(log, "enc-whole-", "-c:v copy").size(), 1u);
  EXPECT_FALSE(fs::exists(job.scratch));
}

// A still (one frame, or shorter than a probe's shortest stretch) is encoded once at the
// search's first value and scored once: no search, and the output is that encode.
TEST_F(VideoEngineTest, AStillIsEncodedOnceAndScoredOnce) {
  logging_wrapper(m);
  const struct {
    const char* name;
    const char* args;
    FileFormat format;
  } cases[] = {
      {"one.mp4", "-f lavfi -i testsrc2=s=320x240:r=24 -frames:v 1 -c:v libx264 -qp 0", FileFormat::mp4},
      {"one.mkv", "-f lavfi -i testsrc2=s=320x240:r=24 -frames:v 1 -c:v libx264 -qp 0", FileFormat::mkv},
      {"nine.mp4", "-f lavfi -i testsrc2=s=320x240:r=30 -frames:v 9 -c:v libx264 -qp 0", FileFormat::mp4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto in = m.make(std::string("in/") + c.name, std::string(c.args) + " -pix_fmt yuv420p");
    const auto [log, out] = logged_compress(m, engine, in, c.format);
    const auto encoded = lines_with(log, "enc-whole-", "-an -sn -dn");
    ASSERT_EQ(encoded.size(), 1u);
    EXPECT_NE(encoded[0].find("-crf 23 "), std::string::npos) << encoded[0];
    EXPECT_EQ(lines_with(log, "extractplanes=y[ref];[dis][ref]vstack").size(), 1u);
    EXPECT_EQ(lines_with(log, "enc-whole-23.mp4", "-c:v copy").size(), 1u);
    ASSERT_TRUE(out.video);
    EXPECT_EQ(out.video->codec_name, "h264");
  }
}

// A clip whose container states a tenth of its duration, or an hour, is searched and checked
// by its packets' span: its stretches are decoded as any 12 s clip's, and the output holds the
// whole clip.
TEST_F(VideoEngineTest, AFalseDeclaredDurationGivesWayToThePackets) {
  logging_wrapper(m);
  const auto honest = m.make("in/honest.mp4", "-f lavfi -i testsrc2=s=64x48:d=12:r=10,noise=alls=12:"
                                              "allf=t -c:v libx264 -qp 0 -g 10 -pix_fmt yuv420p");
  const struct {
    const char* name;
    const char* box;
    double k;
  } cases[] = {{"track-tenth.mp4", "mdhd", 0.1}, {"movie-hour.mp4", "mvhd", 300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path in = m / "in" / c.name;
    fs::copy_file(honest, in, fs::copy_options::overwrite_existing);
    test::patch_mp4_durations(in, c.box, std::string::npos, test::scaled_duration(c.k));
    const auto [log, out] = logged_compress(m, engine, in, FileFormat::mp4);
    EXPECT_EQ(lines_with(log, "concat=n=2:v=1:a=0", "rawvideo").size(), 1u);
    EXPECT_TRUE(lines_with(log, "-avoid_negative_ts make_zero").empty());  // no cuts
    ASSERT_TRUE(out.video);
    EXPECT_EQ(out.video->nb_frames.value_or(0), 120u);
  }
}

// A Matroska clip whose rates both state 30 a second, its frames 30 a second for 2 s and then 2 a
// second, converted to H.264 in MP4: its frames are counted, and its output is checked within
// its own largest gap rather than a 30th of a second.
TEST_F(VideoEngineTest, AnUnevenClipStatedSteadyPassesTheOutputCheck) {
  const auto in = m.make("in/uneven.mkv",
                         "-f lavfi -i testsrc2=s=64x48:r=30:d=3,noise=alls=12:allf=t -vf "
                         "\"setpts='if(lt(N,60),N/30,2+(N-60)/2)/TB'\" -fps_mode vfr -c:v mpeg4 "
                         "-q:v 2 -pix_fmt yuv420p");
  const MediaProbe source = probe_of(m, in);
  ASSERT_TRUE(source.video);
  ASSERT_TRUE(steady_frame_rate(*source.video));  // as stated
  ASSERT_GT(source.duration, 9.0);
  VideoJob job(m, engine);
  job.video(in, FileFormat::mkv, PlanAction::convert, FileFormat::mp4, "mp4", "h264");
  const EngineDone d = done_of(job.run());
  EXPECT_TRUE(d.score.has_value());
  const MediaProbe out = probe_of(m, job.tmp);
  ASSERT_TRUE(out.video);
  EXPECT_EQ(out.video->nb_frames.value_or(0), 90u);
}

TEST_F(VideoEngineTest, LongClipsAreSearchedOnCutSamples) {
  logging_wrapper(m);
  const auto in = m.make("in/long.mp4", "-f lavfi -i testsrc2=s=64x48:d=61:r=2 -c:v libx264 -qp 0 "
                                        "-g 4 -pix_fmt yuv420p");
  VideoJob job(m, engine);
  job.use_fake = true;
  job.video(in, FileFormat::mp4, PlanAction::compress, FileFormat::mp4, "mp4");
  const EngineDone d = done_of(job.run());
  ASSERT_TRUE(d.score.has_value());
  const auto log = m.log();
  EXPECT_EQ(lines_with(log, "-avoid_negative_ts make_zero").size(), 3u);
  EXPECT_EQ(lines_with(log, "-ss 6.167 -t 8.000").size(), 1u);
  const auto measured = lines_with(log, "extractplanes=y[ref];[dis][ref]vstack");
  EXPECT_EQ(measured.size(), lines_with(log, "enc-s", "-an -sn -dn").size());
  EXPECT_EQ(measured.size() % 3, 0u);  // each probe on the 3 samples
  EXPECT_EQ(lines_with(log, "enc-s2-", "vstack").size(), measured.size() / 3);
  EXPECT_EQ(lines_with(log, "-crf ", job.tmp.string()).size(), 1u);  // one full encode
}

TEST_F(VideoEngineTest, ShortClipsAreSearchedOnStretchesDecodedOnce) {
  logging_wrapper(m);
  const auto in = m.make("in/short.mp4", "-f lavfi -i testsrc2=s=64x48:d=10:r=10,noise=alls=12:"
                                         "allf=t -c:v libx264 -qp 0 -g 10 -pix_fmt yuv420p");
  VideoJob job(m, engine);
  job.use_fake = true;
  job.video(in, FileFormat::mp4, PlanAction::compress, FileFormat::mp4, "mp4");
  const EngineDone d = done_of(job.run());
  ASSERT_TRUE(d.score.has_value());
  const auto log = m.log();
  // One decode of two stretches of six frames, one in each half of this even clip (its
  // keyframes evenly spaced), into raw frames; the probes encode and score only those.
  const auto joined = lines_with(log, "concat=n=2:v=1:a=0", "rawvideo");
  ASSERT_EQ(joined.size(), 1u);
  std::vector<double> starts;
  for (std::size_t at = joined[0].find("-ss "); at != std::string::npos;
       at = joined[0].find("-ss ", at + 1)) {
    starts.push_back(std::stod(joined[0].substr(at + 4)));
    EXPECT_EQ(joined[0].compare(joined[0].find(' ', at + 4), 9, " -t 0.600"), 0) << joined[0];
  }
  EXPECT_EQ(starts, (std::vector<double>{2.25, 7.25}));
  const auto encoded = lines_with(log, "enc-s0-", "-an -sn -dn");
  ASSERT_GE(encoded.size(), 1u);
  for (const std::string& l : encoded) EXPECT_NE(l.find("sample.mkv"), std::string::npos) << l;
  EXPECT_EQ(lines_with(log, "extractplanes=y[ref];[dis][ref]vstack", "sample.mkv").size(),
            encoded.size());
  EXPECT_EQ(lines_with(log, "-crf ", job.tmp.string()).size(), 1u);  // one full encode
  EXPECT_EQ(probe_of(m, job.tmp).video->nb_frames.value_or(0), 100u);
  EXPECT_FALSE(fs::exists(job.scratch));
}

// A short clip of five unlike scenes (each 2 s: a test card, a fractal zoom, a cell automaton,
// still bars and heavy grain; the source's keyframes do not fall on every scene's start): the
// output, scored on every frame against the whole source, meets the target, though the search
// saw only stretches of the clip.
TEST_F(VideoEngineTest, AClipOfUnlikeScenesMeetsItsTargetOverTheWholeClip) {
  const auto in = m.make(
      "in/scenes.mp4",
      "-f lavfi -i testsrc2=s=192x108:r=10:d=2 "
      "-f lavfi -i mandelbrot=s=192x108:r=10,trim=duration=2 "
      "-f lavfi -i 'life=s=192x108:r=10:seed=1:mold=10:ratio=0.5:death_color=#203040:"
      "life_color=#e0d0a0,trim=duration=2' -f lavfi -i smptehdbars=s=192x108:r=10:d=2 "
      "-f lavfi -i color=c=0x808070:s=192x108:r=10:d=2,noise=alls=25:allf=t+u "
      "-filter_complex '[0][1][2][3][4]concat=n=5:v=1:a=0,format=yuv420p[v]' -map '[v]' "
      "-c:v libx264 -preset veryfast -crf 14");
  struct Case {
    QualityMode mode;
    double target;
  } cases[] = {{QualityMode::smaller, 91}, {QualityMode::smart, 95}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    VideoJob job(m, engine);
    job.video(in, FileFormat::mp4, PlanAction::compress, FileFormat::mp4, "mp4");
    job.recipe.quality.mode = c.mode;
    const EngineDone d = done_of(job.run());
    ASSERT_TRUE(d.score.has_value());
    VmafOptions o;
    o.width = 192;
    o.height = 108;
    o.pix_fmt = "yuv420p";
    CancelToken never;
    auto whole =
        measure_vmaf(m.real, never, job.tmp, in, o, m / "unused.json", ignore_progress(), 10);
    ASSERT_TRUE(whole.ok()) << stop_text(whole.error());
    EXPECT_GE(whole->mean, c.target - kScoreTolerance);
    // The score the job reports is the whole clip's, near enough.
    EXPECT_NEAR(d.score->value, whole->mean, 1.0);
  }
}

// A clip whose stretches are easy while the rest of a part is hard: the sample meets the
// target, the output scored over the whole clip misses it by more than the tolerance, and the
// clip is encoded once more one step up and scored again.
TEST_F(VideoEngineTest, AnOutputShortOverTheWholeClipIsEncodedOneStepUp) {
  // Two parts at constant bit rates (filler bytes pad the easy pictures; one encoder thread, so
  // the same bytes every run), the second at 2.7 times the first's: the parts differ in bytes a second while the bins within each do not.
  // The first part is a test pattern; the second is grain but for its middle two seconds,
  // where its stretch lies, which are flat.
  const std::string cbr = " -c:v libx264 -preset veryfast -threads 1 -g 10 -x264-params "
                          "scenecut=0:nal-hrd=cbr -pix_fmt yuv420p -f mp4";
  const auto a = m.make("in/a.mp4", "-f lavfi -i testsrc2=s=192x108:r=10:d=5 -b:v 150k "
                                    "-minrate 150k -maxrate 150k -bufsize 15k" + cbr);
  const auto b = m.make("in/b.mp4",
                        "-f lavfi -i \"color=c=0x808070:s=192x108:r=10:d=5,noise=alls=40:"
                        "allf=t+u:enable='not(between(t,1.5,3.5))'\" -b:v 400k -minrate 400k "
                        "-maxrate 400k -bufsize 40k" + cbr);
  std::ofstream(m.dir / "in" / "parts.txt") << "file '" << a.string() << "'\nfile '"
                                            << b.string() << "'\n";
  const auto in = m.make("in/parts.mp4", "-f concat -safe 0 -i " +
                                             test::sh_quote((m.dir / "in" / "parts.txt").string()) +
                                             " -c copy");
  logging_wrapper(m);
  VideoJob job(m, engine);
  job.use_fake = true;
  job.video(in, FileFormat::mp4, PlanAction::compress, FileFormat::mp4, "mp4");
  job.recipe.quality.mode = QualityMode::smaller;
  const EngineDone d = done_of(job.run());
  ASSERT_TRUE(d.score.has_value());
  const auto log = m.log();
  // Two full encodes of the clip, the second at a lower CRF, each scored over the whole clip.
  const auto finals = lines_with(log, "-crf ", job.tmp.string());
  ASSERT_EQ(finals.size(), 2u);
  const auto crf = [](const std::string& line) {
    return std::stod(line.substr(line.find("-crf ") + 5));
  };
  EXPECT_LT(crf(finals[1]), crf(finals[0]));
  EXPECT_EQ(lines_with(log, "vstack", job.tmp.string()).size(), 2u);
  // The sample's stretches met the target at the first value.
  const auto probes = lines_with(log, "enc-s0-", "-an -sn -dn");
  ASSERT_FALSE(probes.empty());
  EXPECT_GE(crf(finals[0]), crf(probes.back()) - 1e-9);
  // The score reported is the last output's over the whole clip.
  VmafOptions o;
  o.width = 192;
  o.height = 108;
  o.pix_fmt = "yuv420p";
  o.n_subsample = vmaf_subsample(10, 10);
  CancelToken never;
  auto whole = measure_vmaf(m.real, never, job.tmp, in, o, m / "unused.json", ignore_progress(), 10);
  ASSERT_TRUE(whole.ok()) << stop_text(whole.error());
  EXPECT_NEAR(d.score->value, whole->mean, 0.01);
}

// A stream cut short, a stream without frames, and a cancel while frames are being scored.
TEST_F(VideoEngineTest, MeasureVmafReportsBrokenStreamsAndStopsOnCancel) {
  const auto in = m.make("in/a.mp4", "-f lavfi -i testsrc2=s=160x120:d=1:r=10 -c:v libx264");
  VmafOptions o;
  o.width = 160;
  o.height = 120;
  o.pix_fmt = "yuv420p";
  CancelToken never;
  struct Case {
    std::string script, message;
  };
  for (const Case& c : std::vector<Case>{
           {"head -c 1000 /dev/zero >&3; exit 0", "vmaf: the frame stream ended inside a frame"},
           {"exit 0", "vmaf: no frames to compare"}}) {
    m.tool("ffmpeg", c.script);
    auto r = measure_vmaf(m.fake, never, in, in, o, m / "v.json", ignore_progress(), 1);
    ASSERT_FALSE(r.ok());
    ASSERT_EQ(r.error().kind, Stop::Kind::failed) << stop_text(r.error());
    EXPECT_EQ(r.error().error.code, ErrorCode::engine_failed);
    EXPECT_EQ(r.error().error.message, c.message);
  }
  const auto big = m.make("in/big.mp4",
                          "-f lavfi -i testsrc2=s=320x240:d=30:r=30 -c:v libx264 -preset ultrafast");
  o.width = 320;
  o.height = 240;
  CancelToken cancel;
  const ProgressSink stop_at_first = [&cancel](double) { cancel.cancel(); };
  auto r = measure_vmaf(m.real, cancel, big, big, o, m / "v.json", stop_at_first, 30);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled()) << stop_text(r.error());
}

// Scoring reports the share of the frames scored as they arrive: ffmpeg's clock runs on the
// renumbered frames and would stay near 0. ffmpeg's own reports repeat the last share (0 before
// the first frame).
TEST_F(VideoEngineTest, MeasureVmafReportsProgressByFrames) {
  const auto in = m.make("in/p.mp4", "-f lavfi -i testsrc2=s=96x64:d=4:r=10 -c:v libx264");
  VmafOptions o;
  o.width = 96;
  o.height = 64;
  o.pix_fmt = "yuv420p";
  o.rate = 10;
  o.n_subsample = 3;
  std::vector<double> seen;
  const ProgressSink sink = [&seen](double f) { seen.push_back(f); };
  CancelToken never;
  auto r = measure_vmaf(m.real, never, in, in, o, m / "v.json", sink, 4);
  ASSERT_TRUE(r.ok()) << stop_text(r.error());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  std::erase(seen, 0.0);
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  ASSERT_EQ(seen.size(), 40u);  // one report a frame
  EXPECT_DOUBLE_EQ(seen.front(), 1.0 / 40);
  EXPECT_DOUBLE_EQ(seen.back(), 1.0);
}

TEST_F(VideoEngineTest, IrregularGifKeepsItsDelaysAndHoldsTheLastFrame) {
  if (!have_gifsicle()) GTEST_SKIP() << "gifsicle is not installed";
  for (const char* c : {"red", "green", "blue"})
    m.make(std::string("f/") + c + ".gif", std::string("-f lavfi -i color=c=") + c +
                                               ":s=32x32 -frames:v 1");
  const fs::path gif = m / "in" / "anim.gif";
  fs::create_directories(gif.parent_path());
  const std::string cmd = "cd " + test::sh_quote((m / "f").string()) +
                          " && gifsicle -d 7 red.gif -d 3 green.gif -d 50 blue.gif > " +
                          test::sh_quote(gif.string());
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  VideoJob job(m, engine);
  job.video(gif, FileFormat::gif, PlanAction::convert, FileFormat::mp4, "mp4", "h264");
  job.recipe.video.max_height = 8;  // ignored for a GIF source
  const EngineDone d = done_of(job.run());
  EXPECT_FALSE(d.changed);
  const auto packets = packet_times(job.tmp);
  ASSERT_EQ(packets.size(), 4u);
  std::vector<double> pts;
  for (const auto& p : packets) pts.push_back(p.first);
  std::sort(pts.begin(), pts.end());
  EXPECT_NEAR(pts[0], 0.0, 0.002);
  EXPECT_NEAR(pts[1], 0.07, 0.002);
  EXPECT_NEAR(pts[2], 0.10, 0.002);
  EXPECT_GT(pts[3], 0.5);  // the copy of the last frame shows it for its whole delay
  const MediaProbe p = probe_of(m, job.tmp);
  ASSERT_TRUE(p.video);
  EXPECT_EQ(p.video->width, 32u);
}

TEST_F(VideoEngineTest, GifIntermediatePadsCapsAndFlattensOverWhite) {
  struct Case {
    std::string source;
    std::optional<std::uint32_t> max_edge;
    std::uint32_t w, h;
  };
  for (const Case& c : std::vector<Case>{
           {"-f lavfi -i testsrc=s=301x201:d=0.3:r=10", std::nullopt, 302, 202},
           {"-f lavfi -i testsrc=s=300x200:d=0.3:r=10", 100, 100, 68},
       }) {
    const auto gif = m.make("g.gif", c.source);
    const MediaProbe src = probe_of(m, gif);
    ASSERT_TRUE(src.video);
    CancelToken never;
    auto flag = build_animation_filter(m.real, never, gif, *src.video, c.max_edge, m / "s.mkv",
                                       0.3, ignore_progress());
    ASSERT_TRUE(flag.ok()) << stop_text(flag.error());
    EXPECT_FALSE(*flag);
    const MediaProbe out = probe_of(m, m / "s.mkv");
    ASSERT_TRUE(out.video);
    EXPECT_EQ(out.video->width, c.w);
    EXPECT_EQ(out.video->height, c.h);
    EXPECT_EQ(out.video->codec_name, "ffv1");
  }
  // A fully transparent GIF becomes white.
  if (!have_gifsicle()) return;
  const auto black = m.make("black.gif", "-f lavfi -i color=c=black:s=16x16 -frames:v 2 -r 5");
  const fs::path clear = m / "clear.gif";
  ASSERT_EQ(std::system(("gifsicle --transparent '#000000' " + test::sh_quote(black.string()) +
                         " > " + test::sh_quote(clear.string()))
                            .c_str()),
            0);
  const MediaProbe src = probe_of(m, clear);
  ASSERT_TRUE(src.video);
  CancelToken never;
  ASSERT_TRUE(build_animation_filter(m.real, never, clear, *src.video, std::nullopt, m / "w.mkv",
                                     0.4, ignore_progress())
                  .ok());
  const fs::path rgb = m / "w.rgb";
  const std::string cmd = "ffmpeg -v error -y -i " + test::sh_quote((m / "w.mkv").string()) +
                          " -frames:v 1 -f rawvideo -pix_fmt rgb24 " + test::sh_quote(rgb.string());
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string px = test::read_file(rgb);
  ASSERT_EQ(px.size(), 16u * 16u * 3u);
  for (const char ch : px) ASSERT_GE(static_cast<unsigned char>(ch), 250);
}

TEST_F(VideoEngineTest, LosslessSkipsCopiesAndConverts) {
  const auto mp4 = m.make("in/a.mp4", "-f lavfi -i testsrc2=s=64x48:d=1:r=10 -f lavfi -i "
                                      "sine=d=1 -c:v libx264 -c:a aac -shortest");
  {
    VideoJob job(m, engine);
    job.recipe.quality.mode = QualityMode::lossless;
    job.video(mp4, FileFormat::mp4, PlanAction::compress, FileFormat::mp4, "mp4");
    const EngineOutcome out = job.run();
    const auto* s = std::get_if<EngineSkipped>(&out);
    ASSERT_NE(s, nullptr) << stop_text(out);
    EXPECT_EQ(s->reason, "alreadyMinimal");
    EXPECT_EQ(s->message, "lossless: nothing to do without re-encoding");
    job.recipe.video.audio = VideoAudioChoice::remove;
    const EngineDone d = done_of(job.run());
    EXPECT_TRUE(d.changed);
    const MediaProbe p = probe_of(m, job.tmp);
    EXPECT_TRUE(p.audio.empty());
    EXPECT_EQ(p.video->codec_name, "h264");
  }
  // MKV with H.264 and AAC to MP4: both copied. MOV with PCM to MP4: ALAC. WebM: refused.
  const auto mkv = m.make("in/b.mkv", "-f lavfi -i testsrc2=s=64x48:d=1:r=10 -f lavfi -i "
                                      "sine=d=1 -c:v libx264 -c:a aac -shortest");
  const auto mov = m.make("in/c.mov", "-f lavfi -i testsrc2=s=64x48:d=1:r=10 -f lavfi -i "
                                      "sine=d=1 -c:v libx264 -c:a pcm_s16le -shortest");
  struct Case {
    fs::path in;
    FileFormat from, to;
    std::string audio;  // the output's audio codec, or the failure message
  };
  for (const Case& c : std::vector<Case>{
           {mkv, FileFormat::mkv, FileFormat::mp4, "aac"},
           {mov, FileFormat::mov, FileFormat::mp4, "alac"},
           {mp4, FileFormat::mp4, FileFormat::webm,
            "h264 video cannot be copied into webm without re-encoding"}}) {
    VideoJob job(m, engine);
    job.recipe.quality.mode = QualityMode::lossless;
    job.video(c.in, c.from, PlanAction::convert, c.to, std::string(format_name(c.to)));
    const EngineOutcome out = job.run();
    if (const auto* f = std::get_if<EngineFailed>(&out)) {
      EXPECT_EQ(f->error.code, ErrorCode::unsupported);
      EXPECT_EQ(f->error.message, c.audio);
      continue;
    }
    done_of(out);
    const MediaProbe p = probe_of(m, job.tmp);
    ASSERT_EQ(p.audio.size(), 1u) << c.in;
    EXPECT_EQ(p.audio[0].codec_name, c.audio);
    EXPECT_EQ(p.video->codec_name, "h264");
  }
}

TEST_F(VideoEngineTest, CannedProbesRefuseDolbyVisionAndUnreachableTargets) {
  const auto in = m.make("in/a.mp4", "-f lavfi -i testsrc2=s=64x48:d=1:r=10 -c:v libx264");
  VideoJob job(m, engine);
  job.video(in, FileFormat::mp4, PlanAction::compress, FileFormat::mp4, "mp4");
  auto caps = std::make_shared<FfmpegCaps>();
  caps->encoders = {"libx264", "aac"};
  MediaProbe probe;
  probe.duration = 60;
  probe.size = 100000000;
  probe.bit_rate = 8000000;
  MediaStream v;
  v.codec_name = "hevc";
  v.width = 1920;
  v.height = 1080;
  v.avg_frame_rate = 30;
  v.duration = 60;
  v.dolby_vision = DolbyVisionConfig{5, 6, 0};
  probe.video = v;
  AudioStream a;
  a.index = 1;
  a.codec_name = "aac";
  a.bit_rate = 128000;
  probe.audio.push_back(a);
  auto route_of = [&](const JobContext& ctx) {
    fs::create_directories(job.scratch);
    return route_media(MediaRoute{probe, *probe.video, in, ScratchGuard(job.scratch, *m.roots),
                                  ctx, caps, false, false});
  };
  {
    const JobContext ctx = job.context();
    const EngineOutcome out = route_of(ctx);
    const auto* f = std::get_if<EngineFailed>(&out);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->error.code, ErrorCode::unsupported);
    EXPECT_EQ(f->error.message, "Dolby Vision profile 5 has no HDR10 / HLG base layer to re-encode");
  }
  job.recipe.quality.mode = QualityMode::lossless;
  EXPECT_TRUE(std::holds_alternative<EngineSkipped>(route_of(job.context())));

  // 60 s of 1080p H.264 with AAC stereo and 2,000,000 bytes: refused before any encode.
  probe.video->dolby_vision.reset();
  probe.video->codec_name = "h264";
  job.recipe.quality.mode = QualityMode::custom;
  job.recipe.quality.target_bytes = 2000000;
  job.item.size = *probe.size;
  const EngineOutcome out = route_of(job.context());
  const auto* f = std::get_if<EngineFailed>(&out);
  ASSERT_NE(f, nullptr) << stop_text(out);
  EXPECT_EQ(f->error.code, ErrorCode::target_unreachable);
  EXPECT_EQ(f->error.message, "2.0 MB is out of reach: at 360p this clip needs at least 2.9 MB");
  EXPECT_FALSE(fs::exists(job.scratch));

  // Already within the target.
  job.item.size = fs::file_size(in);
  job.recipe.quality.target_bytes = job.item.size + 10;
  const EngineOutcome within = job.run();
  const auto* s = std::get_if<EngineSkipped>(&within);
  ASSERT_NE(s, nullptr) << stop_text(within);
  EXPECT_EQ(s->message, "already within " + size_text(job.item.size + 10));
}

TEST_F(VideoEngineTest, GifOutputAndAnHdrClipToneMapped) {
  const auto pq = m.make("in/pq.mkv",
                         "-f lavfi -i testsrc2=s=96x64:d=1:r=30 -c:v libx264 -pix_fmt yuv420p "
                         "-color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc");
  VideoJob job(m, engine);
  job.video(pq, FileFormat::mkv, PlanAction::convert, FileFormat::gif, "gif", "gif");
  const EngineDone d = done_of(job.run());
  EXPECT_EQ(d.format, FileFormat::gif);
  const MediaProbe p = probe_of(m, job.tmp);
  ASSERT_TRUE(p.video);
  EXPECT_EQ(p.video->codec_name, "gif");
  EXPECT_EQ(p.video->width, 96u);
  EXPECT_NEAR(*p.video->avg_frame_rate, 15, 0.2);  // GIF delays are in 1/100 s
}

TEST_F(VideoEngineTest, TargetSizeTwoPassWithX264OnAGifAndWithX265) {
  logging_wrapper(m);
  if (!have_gifsicle()) GTEST_SKIP() << "gifsicle is not installed";
  for (const char* c : {"red", "green", "blue", "white"})
    m.make(std::string("f/") + c + ".gif", std::string("-f lavfi -i testsrc=s=48x32 -vf "
                                                       "drawbox=c=") + c + ":t=fill:w=8:h=8 -frames:v 1");
  const fs::path gif = m / "in" / "anim.gif";
  fs::create_directories(gif.parent_path());
  const std::string cmd = "cd " + test::sh_quote((m / "f").string()) +
                          " && gifsicle -d 7 red.gif -d 3 green.gif -d 9 blue.gif -d 40 white.gif > " +
                          test::sh_quote(gif.string());
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  {
    VideoJob job(m, engine);
    job.use_fake = true;
    job.recipe.quality.mode = QualityMode::custom;
    job.recipe.quality.target_bytes = 40000;
    job.video(gif, FileFormat::gif, PlanAction::convert, FileFormat::mp4, "mp4", "h264");
    const EngineDone d = done_of(job.run());
    ASSERT_TRUE(d.score.has_value());
    EXPECT_LE(fs::file_size(job.tmp), 40000u);
    const auto log = m.log();
    const auto pass1 = lines_with(log, "-pass 1");
    ASSERT_FALSE(pass1.empty());
    EXPECT_NE(pass1[0].find("-fps_mode passthrough -enc_time_base:v -1 -bf 0 -an"),
              std::string::npos)
        << pass1[0];
    EXPECT_LE(lines_with(log, "-pass 2").size(), 3u);
  }
  const auto in = m.make("in/a.mp4",
                         "-f lavfi -i testsrc2=s=160x120:d=2:r=24 -c:v libx264 -qp 0 -pix_fmt yuv420p");
  VideoJob job(m, engine);
  job.use_fake = true;
  job.recipe.quality.mode = QualityMode::custom;
  const std::uint64_t target = fs::file_size(in) * 4 / 10;
  job.recipe.quality.target_bytes = target;
  job.video(in, FileFormat::mp4, PlanAction::compress, FileFormat::mp4, "mp4", "hevc");
  const EngineDone d = done_of(job.run());
  EXPECT_TRUE(d.score.has_value());
  EXPECT_LE(fs::file_size(job.tmp), target);
  const auto x265 = lines_with(m.log(), "libx265", "pass=1:stats=");
  ASSERT_FALSE(x265.empty());
  EXPECT_EQ(x265[0].find("-pass "), std::string::npos);
  EXPECT_NE(x265[0].find("-fps_mode passthrough -enc_time_base:v -1 -an"), std::string::npos);
  const MediaProbe p = probe_of(m, job.tmp);
  EXPECT_EQ(p.video->codec_name, "hevc");
  EXPECT_EQ(p.video->codec_tag, "hvc1");
}

// Writes a two-cue SubRip file for the clips below.
fs::path write_srt(test::MediaDir& m) {
  const fs::path srt = m / "in/cues.srt";
  fs::create_directories(srt.parent_path());
  test::write_file(srt, "1\n00:00:00,000 --> 00:00:00,400\nfirst\n\n2\n00:00:00,500 --> "
                        "00:00:00,900\nsecond\n");
  return srt;
}

TEST_F(VideoEngineTest, SubtitlesAreCopiedOrConvertedForEachContainer) {
  const fs::path srt = write_srt(m);
  struct Target {
    FileFormat to;
    const char* video;  // a video codec the target takes as it is
    const char* subs[3];  // the output's subtitle codec for mov_text, subrip, ass; none: dropped
  };
  const char* codecs[] = {"mov_text", "subrip", "ass"};
  const Target targets[] = {
      {FileFormat::mp4, "libx264 -qp 0", {"mov_text", "mov_text", "mov_text"}},
      {FileFormat::mov, "libx264 -qp 0", {"mov_text", "mov_text", "mov_text"}},
      {FileFormat::mkv, "libx264 -qp 0", {"subrip", "subrip", "ass"}},
      {FileFormat::webm, "libvpx-vp9", {nullptr, nullptr, nullptr}},
  };
  for (const Target& t : targets) {
    for (std::size_t i = 0; i < 3; ++i) {
      // A container that holds the codec; the copy when it differs from the target, else the
      // re-encode.
      FileFormat from = FileFormat::mkv;
      if (i == 0) from = t.to == FileFormat::mp4 ? FileFormat::mov : FileFormat::mp4;
      const std::string name = std::string(codecs[i]) + "-" + std::to_string(static_cast<int>(t.to)) +
                               "." + std::string(format_name(from));
      SCOPED_TRACE(name + " into " + std::string(format_name(t.to)));
      const auto in = m.make("in/" + name, "-f lavfi -i testsrc2=s=160x120:d=1:r=10 -i " +
                                               test::sh_quote(srt.string()) + " -map 0 -map 1 "
                                               "-c:v " + t.video + " -c:s " + codecs[i]);
      VideoJob job(m, engine);
      const bool copies = from != t.to;
      job.recipe.quality.mode = copies ? QualityMode::lossless : QualityMode::smart;
      job.video(in, from, copies ? PlanAction::convert : PlanAction::compress, t.to,
                std::string(format_name(t.to)), "h264");
      const EngineDone d = done_of(job.run());
      const MediaProbe p = probe_of(m, job.tmp);
      if (!t.subs[i]) {
        EXPECT_TRUE(p.subtitles.empty());
        EXPECT_EQ(d.notes, std::vector<Note>{Note::subtitlesDropped});
        continue;
      }
      ASSERT_EQ(p.subtitles.size(), 1u);
      EXPECT_EQ(p.subtitles[0].codec_name, t.subs[i]);
      EXPECT_TRUE(d.notes.empty());
    }
  }
}

TEST_F(VideoEngineTest, SubtitlesAnOutputCannotHoldAreNoted) {
  const fs::path srt = write_srt(m);
  const auto in = m.make("in/subs.mkv", "-f lavfi -i testsrc2=s=160x120:d=1:r=10 -i " +
                                            test::sh_quote(srt.string()) +
                                            " -map 0 -map 1 -c:v libx264 -c:s subrip");
  VideoJob job(m, engine);
  job.video(in, FileFormat::mkv, PlanAction::convert, FileFormat::gif, "gif", "gif");
  const EngineDone d = done_of(job.run());
  EXPECT_EQ(d.notes, std::vector<Note>{Note::subtitlesDropped});
}

TEST_F(VideoEngineTest, AMultiTrackMp4KeepsEveryStreamInMkv) {
  const fs::path srt = write_srt(m);
  const auto in = m.make(
      "in/multi.mp4", "-f lavfi -i testsrc2=s=160x120:d=1:r=10 -f lavfi -i sine=f=440:d=1 "
                      "-f lavfi -i sine=f=880:d=1 -i " + test::sh_quote(srt.string()) +
                      " -map 0 -map 1 -map 2 -map 3 -c:v libx264 -c:a aac -c:s mov_text -shortest");
  for (const QualityMode mode : {QualityMode::lossless, QualityMode::smart}) {
    SCOPED_TRACE(mode == QualityMode::lossless ? "copied" : "re-encoded");
    VideoJob job(m, engine);
    job.recipe.quality.mode = mode;
    job.video(in, FileFormat::mp4, PlanAction::convert, FileFormat::mkv, "mkv", "h264");
    const EngineDone d = done_of(job.run());
    const MediaProbe p = probe_of(m, job.tmp);
    EXPECT_EQ(p.audio.size(), 2u);
    ASSERT_EQ(p.subtitles.size(), 1u);
    EXPECT_EQ(p.subtitles[0].codec_name, "subrip");
    EXPECT_TRUE(d.notes.empty());
  }
}

TEST_F(VideoEngineTest, ARotatedClipKeepsItsDisplayedOrientationInEveryContainer) {
  const auto plain = m.make("in/plain.mp4", "-f lavfi -i testsrc2=s=160x120:d=1:r=10 "
                                            "-c:v libx264 -qp 0 -pix_fmt yuv420p");
  const auto plain_vp9 = m.make("in/plain-vp9.mp4", "-f lavfi -i testsrc2=s=160x120:d=1:r=10 "
                                                    "-c:v libvpx-vp9 -pix_fmt yuv420p");
  const std::string rotate = " -c copy -metadata:s:v:0 rotate=90";
  const auto rot_mp4 = m.make("in/rot.mp4", "-i " + test::sh_quote(plain.string()) + rotate);
  const auto rot_mov = m.make("in/rot.mov", "-i " + test::sh_quote(plain.string()) + rotate);
  const auto rot_vp9 = m.make("in/rot-vp9.mp4", "-i " + test::sh_quote(plain_vp9.string()) + rotate);
  ASSERT_EQ(probe_of(m, rot_mp4).video->rotation % 180, 90u);
  struct Case {
    fs::path in;
    FileFormat from, to;
    const char* codec;
  };
  const Case cases[] = {
      {rot_mp4, FileFormat::mp4, FileFormat::mkv, "h264"},
      {rot_mp4, FileFormat::mp4, FileFormat::mov, "h264"},
      {rot_mov, FileFormat::mov, FileFormat::mp4, "h264"},
      {rot_vp9, FileFormat::mp4, FileFormat::webm, "vp9"},
  };
  for (const Case& c : cases) {
    for (const QualityMode mode : {QualityMode::lossless, QualityMode::smart}) {
      SCOPED_TRACE(std::string(format_name(c.to)) +
                   (mode == QualityMode::lossless ? " copied" : " re-encoded"));
      VideoJob job(m, engine);
      job.recipe.quality.mode = mode;
      job.video(c.in, c.from, PlanAction::convert, c.to, std::string(format_name(c.to)), c.codec);
      done_of(job.run());
      const MediaProbe p = probe_of(m, job.tmp);
      ASSERT_TRUE(p.video);
      EXPECT_EQ(displayed_size(*p.video), (std::pair<std::uint32_t, std::uint32_t>{120, 160}));
    }
  }
}

TEST(VerifyOrientation, ALostRotationFailsTheCheck) {
  MediaStream out;
  out.width = 160;
  out.height = 120;
  EXPECT_EQ(orientation_mismatch(out, {120, 160}),
            "expected 120\u00D7160 as displayed, got 160\u00D7120");
  out.rotation = 270;
  EXPECT_EQ(orientation_mismatch(out, {120, 160}), std::nullopt);
}

TEST_F(VideoEngineTest, AVariableFrameRateKeepsTheSourceFrameTimes) {
  // 0.5 s at 24 fps joined to 0.5 s at 60 fps.
  const std::string segment = " -c:v libx264 -qp 0 -pix_fmt yuv420p -video_track_timescale 600";
  const auto a = m.make("in/24.mp4", "-f lavfi -i testsrc2=s=160x120:d=0.5:r=24" + segment);
  const auto b = m.make("in/60.mp4", "-f lavfi -i testsrc2=s=160x120:d=0.5:r=60" + segment);
  const fs::path list = m / "in/list.txt";
  test::write_file(list, "file " + test::sh_quote(a.string()) + "\nfile " +
                             test::sh_quote(b.string()) + "\n");
  const auto in = m.make("in/vfr.mp4", "-f concat -safe 0 -i " + test::sh_quote(list.string()) +
                                           " -c copy -video_track_timescale 600");
  auto sorted_pts = [](const fs::path& f) {
    std::vector<double> pts;
    for (const auto& [t, d] : packet_times(f)) pts.push_back(t);
    std::sort(pts.begin(), pts.end());
    return pts;
  };
  const std::vector<double> source = sorted_pts(in);
  ASSERT_EQ(source.size(), 42u);
  for (const FileFormat to : {FileFormat::mp4, FileFormat::mkv}) {
    SCOPED_TRACE(format_name(to));
    VideoJob job(m, engine);
    job.video(in, FileFormat::mp4, to == FileFormat::mp4 ? PlanAction::compress : PlanAction::convert,
              to, std::string(format_name(to)), "h264");
    done_of(job.run());
    const std::vector<double> out = sorted_pts(job.tmp);
    ASSERT_EQ(out.size(), source.size());
    for (std::size_t i = 0; i < out.size(); ++i)
      EXPECT_NEAR(out[i] - out[0], source[i] - source[0], 0.0011) << "frame " << i;
  }
}

// Frames up to three nominal frames apart, copied from Matroska into MP4: the source's stream
// duration leaves out the end, the output's counts it, and the check allows for both.
TEST_F(VideoEngineTest, AVariableFrameRateMp4PassesTheOutputCheck) {
  const auto mkv = m.make("in/gaps.mkv",
                          "-f lavfi -i testsrc2=s=160x90:r=50:d=8 -vf "
                          "select='not(mod(n\\,3))+between(t\\,2\\,4)' -fps_mode vfr "
                          "-c:v libx264 -crf 16");
  const auto in = m.make("in/gaps.mp4", "-i " + test::sh_quote(mkv.string()) + " -c copy");
  const MediaProbe src = probe_of(m, in);
  ASSERT_TRUE(src.video);
  EXPECT_FALSE(steady_frame_rate(*src.video));
  VideoJob job(m, engine);
  job.video(in, FileFormat::mp4, PlanAction::compress, FileFormat::mp4, "mp4");
  done_of(job.run());
}

TEST(FrameTimes, TheLargestGapAndASteadyRate) {
  EXPECT_EQ(largest_frame_gap({}), std::nullopt);
  EXPECT_EQ(largest_frame_gap({0.5}), std::nullopt);
  EXPECT_NEAR(*largest_frame_gap({0.0, 0.12, 0.04, 0.06, 0.08}), 0.04, 1e-12);
  MediaStream v;
  v.r_frame_rate = 50;
  EXPECT_FALSE(steady_frame_rate(v));
  v.avg_frame_rate = 2525.0 / 99;
  EXPECT_FALSE(steady_frame_rate(v));
  v.avg_frame_rate = 49.8;
  EXPECT_TRUE(steady_frame_rate(v));
}

// Keeps every report of a job.
struct RecordedProgress : JobProgress {
  std::vector<std::pair<Phase, double>> reports;
  std::vector<std::chrono::steady_clock::time_point> times;  // when each report came
  void report(Phase phase, double f) override {
    reports.emplace_back(phase, f);
    times.push_back(std::chrono::steady_clock::now());
  }
};

bool never_backwards(const std::vector<std::pair<Phase, double>>& reports) {
  for (std::size_t i = 1; i < reports.size(); ++i)
    if (reports[i].second < reports[i - 1].second) return false;
  return true;
}

TEST_F(VideoEngineTest, TheSearchThenTheEncodeFillTheBarAndNeverGoBack) {
  const auto in = m.make("in/a.mp4",
                         "-f lavfi -i testsrc2=s=160x120:d=1:r=10 -c:v libx264 -qp 0 -pix_fmt yuv420p");
  VideoJob job(m, engine);
  job.video(in, FileFormat::mp4, PlanAction::compress, FileFormat::mp4, "mp4");
  RecordedProgress progress;
  const JobContext ctx{job.item, job.plan,  job.recipe,   job.tmp, job.scratch,
                       job.cancel, progress, *m.roots, m.real};
  const auto start = std::chrono::steady_clock::now();
  done_of(job.engine.compress(ctx));
  const auto& r = progress.reports;
  EXPECT_TRUE(never_backwards(r));
  // The search (probes encoded and scored) comes first; the final step's end reaches the bar's
  // share of the work before the output's check: the seconds so far against them and the half
  // second or so the check is expected to take (less a margin for the job's time outside its
  // runs), whatever the machine's pace.
  double encoded = 0;
  bool searched = false;
  double before_check = 0;  // seconds from the start to the first verify report
  for (std::size_t i = 0; i < r.size(); ++i) {
    const auto& [phase, f] = r[i];
    if (phase == Phase::search) {
      searched = true;
      EXPECT_EQ(encoded, 0.0);
    }
    if (phase == Phase::encode) encoded = std::max(encoded, f);
    if (phase == Phase::verify && before_check == 0)
      before_check = std::chrono::duration<double>(progress.times[i] - start).count();
  }
  EXPECT_TRUE(searched);
  ASSERT_GT(before_check, 0.0);
  EXPECT_GE(encoded, std::min(0.7, before_check / (before_check + 0.5) - 0.1));
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back().first, Phase::verify);
}

// The reports of a job whose one tool run is held: those heard since the wrapper marked the hold.
struct HeldRunReports : JobProgress {
  fs::path held_mark;
  std::mutex mu;
  std::condition_variable heard;
  std::vector<std::pair<Phase, double>> reports;
  std::optional<std::size_t> held_from;  // the first report heard during the hold
  bool ended = false;

  void report(Phase phase, double f) override {
    std::lock_guard lock(mu);
    if (!held_from && fs::exists(held_mark)) held_from = reports.size();
    reports.emplace_back(phase, f);
    heard.notify_all();
  }
  void end() {
    std::lock_guard lock(mu);
    ended = true;
    heard.notify_all();
  }
};

// A media job keeps reporting while one of its tool runs says nothing: each case holds one run
// (wrappers around the real tools block it on a FIFO before it starts) until the job has sent two
// reports since, each the report before the hold again; then the job ends normally.
TEST(QuietMediaJob, ReportsWhileAToolRunIsHeld) {
  if (!test::have_real_ffmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  struct Case {
    const char* name;
    bool audio;
    const char* tool;     // the wrapper that holds
    const char* pattern;  // a shell case pattern on its arguments
  } cases[] = {
      {"capability check", false, "ffmpeg", "*-encoders"},
      {"probe of the input", false, "ffprobe", "*-show_streams*in/a.mp4"},
      {"check of the output", false, "ffprobe", "*-show_streams*.out.tmp"},
      {"audio probe of the input", true, "ffprobe", "*-show_streams*in/a.mp3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::MediaDir m;
    const fs::path gate = m.engines / "gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    for (const std::string tool : {"ffmpeg", "ffprobe"}) {
      std::string body = "d=$(dirname \"$0\")\n";
      if (tool == c.tool)
        body += std::string("case \"$*\" in\n  ") + c.pattern +
                ") if [ ! -e \"$d/held\" ]; then : > \"$d/held\"; read x < \"$d/gate\"; fi ;;\n"
                "esac\n";
      m.tool(tool, body + "exec /usr/bin/" + tool + " \"$@\"");
    }
    const fs::path in =
        c.audio ? m.make("in/a.mp3", "-f lavfi -i sine=duration=2 -ac 2 -c:a libmp3lame -b:a 320k")
                : m.make("in/a.mp4", "-f lavfi -i testsrc2=s=160x120:d=1:r=10 -c:v libx264 -qp 0 "
                                     "-pix_fmt yuv420p");
    VideoEngine video(m / "cache" / "scratch");
    AudioEngine audio;
    test::JobFixture job(m);
    job.use_fake = true;
    if (c.audio) {
      job.set_item(in, FileKind::audio, FileFormat::mp3);
      job.set_plan(PlanAction::compress, FileFormat::mp3, "mp3", "mp3");
    } else {
      job.set_item(in, FileKind::video, FileFormat::mp4);
      job.set_plan(PlanAction::compress, FileFormat::mp4, "mp4", std::nullopt);
      job.plan.engine = "video";
    }
    HeldRunReports progress;
    progress.held_mark = m.engines / "held";
    const JobContext ctx{job.item,   job.plan, job.recipe, job.tmp,   job.scratch,
                         job.cancel, progress, *m.roots,   m.fake};
    EngineOutcome out;
    std::thread run([&] {
      out = c.audio ? audio.compress(ctx) : video.compress(ctx);
      progress.end();
    });
    std::optional<std::size_t> held_from;
    std::size_t held_until = 0;  // the reports heard before the release
    {
      std::unique_lock lock(progress.mu);
      progress.heard.wait_for(lock, std::chrono::seconds(120), [&] {
        return progress.ended ||
               (progress.held_from && progress.reports.size() >= *progress.held_from + 2);
      });
      held_from = progress.held_from;
      held_until = progress.reports.size();
    }
    if (fs::exists(progress.held_mark)) std::ofstream(gate) << "go\n";
    run.join();
    EXPECT_FALSE(std::holds_alternative<EngineFailed>(out)) << stop_text(out);
    std::lock_guard lock(progress.mu);
    const auto& r = progress.reports;
    ASSERT_TRUE(held_from);
    ASSERT_GE(*held_from, 1u);
    ASSERT_GE(held_until, *held_from + 2);
    const auto before = r[*held_from - 1];
    for (std::size_t i = *held_from; i < held_until; ++i) {
      EXPECT_EQ(r[i].first, before.first) << i;
      EXPECT_EQ(r[i].second, before.second) << i;
    }
    EXPECT_TRUE(never_backwards(r));
  }
}

TEST_F(VideoEngineTest, ACancelMidEncodeLeavesNoScratchFolder) {
  const auto in = m.make("in/a.mp4",
                         "-f lavfi -i testsrc2=s=320x240:d=20:r=24 -c:v libx264 -qp 0 -pix_fmt yuv420p");
  VideoJob job(m, engine);
  job.video(in, FileFormat::mp4, PlanAction::compress, FileFormat::mp4, "mp4");
  EngineOutcome out;
  std::thread t([&] {
    out = job.run();
    job.done = true;
  });
  // Cancelled once an encode is writing into the scratch folder (or the job has ended).
  const auto writing = [&] {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(job.scratch, ec))
      if (e.is_regular_file(ec) && e.file_size(ec) > 0) return true;
    return false;
  };
  while (!writing() && !job.ended()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  job.cancel.cancel();
  t.join();
  EXPECT_TRUE(std::holds_alternative<EngineCancelled>(out)) << stop_text(out);
  EXPECT_FALSE(fs::exists(job.scratch));
  EXPECT_TRUE(fs::is_empty(m / "cache" / "scratch"));
}

}  // namespace
}  // namespace qm::media
