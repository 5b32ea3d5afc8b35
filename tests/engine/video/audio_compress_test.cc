#include "engine/video/audio_compress.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <thread>

#include "engine/video/media_engines.h"
#include "support/media_fixture.h"

namespace qm::media {
namespace {

using P = PlanAction;
using F = FileFormat;

// 1 s of silence, then 1.5 s of noise.
constexpr const char* kQuietThenLoud =
    "-f lavfi -i anullsrc=r=44100:cl=stereo:d=1 -f lavfi -i anoisesrc=d=1.5:a=0.5 "
    "-filter_complex [0][1]concat=n=2:v=0:a=1";

class AudioCompressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so machines without the tools
    // report skipped tests and not failures.
    if (!test::have_real_ffmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  }

  // A clip made once per test from lavfi sources.
  fs::path clip(const std::string& name) {
    // Several runs in one test may name the same clip, and later calls reuse the file. Tests also
    // call this just to get a clip made ahead of time.
    if (fs::exists(m / name)) return m / name;
    static const std::map<std::string, std::string> recipes = {
        {"320.mp3", "-f lavfi -i sine=duration=2 -ac 2 -c:a libmp3lame -b:a 320k"},
        {"192.mp3", "-f lavfi -i sine=duration=2 -ac 2 -c:a libmp3lame -b:a 192k"},
        {"128.m4a", "-f lavfi -i sine=duration=2 -ac 2 -c:a aac -b:a 128k"},
        {"16.flac", "-f lavfi -i sine=duration=2 -ac 2 -c:a flac"},
        {"24.flac", "-f lavfi -i sine=duration=2 -ac 2 -c:a flac -sample_fmt s32 "
                    "-bits_per_raw_sample 24"},
        {"cover.jpg", "-f lavfi -i testsrc2=size=32x32:duration=0.1 -frames:v 1"},
        {"movie.mp4", "-f lavfi -i testsrc2=size=64x48:rate=10:duration=2 -f lavfi -i "
                      "sine=duration=2 -c:v libx264 -c:a aac -b:a 96k -shortest"},
        {"silent.mp4", "-f lavfi -i testsrc2=size=64x48:rate=10:duration=1 -c:v libx264"},
        {"long.mkv", "-f lavfi -i testsrc2=size=64x48:rate=10:duration=6 -f lavfi -i "
                     "sine=duration=6.5 -c:v libx264 -c:a libopus"},
        {"ten.flac", "-f lavfi -i sine=duration=10 -ac 2 -c:a flac"},
        {"packed.flac", "-f lavfi -i sine=duration=2 -ac 2 -c:a flac -compression_level 12"},
        // Silence, then noise: a duration estimated from the first frames' rate is far off.
        {"raw.aac", std::string(kQuietThenLoud) + " -c:a aac -b:a 128k"},
        {"raw.mp3", std::string(kQuietThenLoud) + " -c:a libmp3lame -q:a 2 -write_xing 0"},
    };
    // This clip needs the path of another generated file, so it cannot be an entry in the static
    // table. The recursive call makes the picture first.
    if (name == "cover.mp3") {
      const auto jpg = clip("cover.jpg");
      return m.make(name, "-f lavfi -i sine=duration=2 -ac 2 -i " + test::sh_quote(jpg.string()) +
                              " -map 0 -map 1 -c:a libmp3lame -b:a 128k -c:v copy "
                              "-disposition:v:0 attached_pic -id3v2_version 3");
    }
    // A name without a recipe makes at() throw, so a mistyped clip name fails the test at once.
    return m.make(name, recipes.at(name));
  }

  // Runs the engine on `name` as an item of `kind` and `format` with the plan given.
  EngineOutcome run(const std::string& name, FileKind kind, F format, P action, F target,
                    std::string ext, std::optional<std::string> codec,
                    QualityMode mode = QualityMode::smart) {
    job.set_item(clip(name), kind, format);
    job.set_plan(action, target, std::move(ext), std::move(codec));
    job.recipe.quality.mode = mode;
    // Removing the previous output means that a file found afterwards was written by this run. The
    // cancel test relies on this when it checks that nothing is left.
    fs::remove(job.tmp);
    return engine.compress(job.context());
  }

  MediaProbe out_probe() {
    CancelToken cancel;
    auto p = probe_media(m.real, job.tmp.string(), cancel);
    // A failed probe is reported and an empty result returned. A later audio.at(0) then throws
    // instead of reading past the end.
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : MediaProbe{};
  }

  // A fake engines folder: the real ffprobe, and ffmpeg through `wrapper` for encodes.
  // With `pid_file`, an encode writes its process id there first.
  void fake_ffmpeg(const std::string& extra_args, const fs::path& pid_file = {}) {
    const auto ffmpeg = locate_tool(test::real_locator(), "ffmpeg");
    const auto ffprobe = locate_tool(test::real_locator(), "ffprobe");
    fs::create_symlink(*ffprobe, m.engines / "ffprobe");
    // Version, encoder and filter queries go to the real program unchanged, so the engine's checks
    // see its true abilities. For other calls the extra arguments come before the engine's own,
    // where ffmpeg applies them to the first input. exec keeps the shell's process id, so the id
    // written is that of the running ffmpeg. It is written under another name and then moved, so a
    // reader never finds the file half written.
    m.tool("ffmpeg", "if [ \"$1\" = -version ] || [ \"$2\" = -encoders ] || [ \"$2\" = -filters ]; "
                     "then exec '" + ffmpeg->string() + "' \"$@\"; fi\n"
                     + (pid_file.empty() ? "" : "echo $$ > '" + pid_file.string() + ".part' && mv '" +
                                                      pid_file.string() + ".part' '" +
                                                      pid_file.string() + "'\n") +
                     "exec '" + ffmpeg->string() + "' " + extra_args + " \"$@\"");
    job.use_fake = true;
  }

  // `m` has to be declared before `job`, which is built from it; members are constructed in this
  // order and destroyed in reverse.
  test::MediaDir m;
  test::JobFixture job{m};
  AudioEngine engine;
};

// The failure is recorded but does not stop the test, and an empty EngineDone is returned. The
// result is a copy, so it stays valid after the outcome passed in is gone.
EngineDone done(const EngineOutcome& o) {
  if (const auto* f = std::get_if<EngineFailed>(&o))
    ADD_FAILURE() << error_code_name(f->error.code) << ": " << f->error.message;
  if (const auto* s = std::get_if<EngineSkipped>(&o))
    ADD_FAILURE() << s->reason << ": " << s->message.value_or("");
  const auto* d = std::get_if<EngineDone>(&o);
  return d ? *d : EngineDone{};
}

// Only the start of the message is compared, so an empty `message` accepts any text. The assertion
// leaves just this helper; the calling test goes on.
void expect_skip(const EngineOutcome& o, const std::string& reason, const std::string& message) {
  const auto* s = std::get_if<EngineSkipped>(&o);
  ASSERT_TRUE(s) << "not skipped";
  EXPECT_EQ(s->reason, reason);
  EXPECT_EQ(s->message.value_or("").substr(0, message.size()), message);
}

TEST_F(AudioCompressTest, LossyRates) {
  // done() returns by value, and binding the result to a const reference keeps it alive to the end
  // of the test.
  const EngineDone& mp3 = done(run("320.mp3", FileKind::audio, F::mp3, P::compress, F::mp3,
                                   "mp3", "mp3"));
  EXPECT_EQ(mp3.output, job.tmp);
  EXPECT_EQ(mp3.format, F::mp3);
  EXPECT_EQ(mp3.ext, "mp3");
  EXPECT_FALSE(mp3.changed);
  EXPECT_LT(fs::file_size(job.tmp), fs::file_size(m / "320.mp3"));
  EXPECT_EQ(out_probe().audio.at(0).codec_name, "mp3");

  // 20 % below 192 kb/s is 153.6 kb/s, and a planned 190 kb/s does not get under that, so encoding
  // again is not worth the loss.
  expect_skip(run("192.mp3", FileKind::audio, F::mp3, P::compress, F::mp3, "mp3", "mp3"),
              "alreadyMinimal", "190 kb/s is not 20 % below the source's 192 kb/s");
  // The outcome is kept because the source rate measured for AAC is not a fixed number. Only the
  // constant part of the message is searched for.
  const EngineOutcome aac =
      run("128.m4a", FileKind::audio, F::m4a, P::compress, F::m4a, "m4a", "aac");
  expect_skip(aac, "alreadyMinimal", "");
  if (const auto* s = std::get_if<EngineSkipped>(&aac)) {
    EXPECT_NE(s->message.value_or("").find("kb/s is not 20 % below the source's"),
              std::string::npos);
  }
}

TEST_F(AudioCompressTest, LosslessTargets) {
  // The plan names aac, but lossless mode has to write ALAC into the m4a instead. MP3 offers no
  // lossless codec, so the next run is skipped.
  done(run("16.flac", FileKind::audio, F::flac, P::convert, F::m4a, "m4a", "aac",
           QualityMode::lossless));
  EXPECT_EQ(out_probe().audio.at(0).codec_name, "alac");
  expect_skip(run("16.flac", FileKind::audio, F::flac, P::convert, F::mp3, "mp3", "mp3",
                  QualityMode::lossless),
              "alreadyMinimal", "lossless mode never re-encodes to a lossy format");

  // The depth is read back because a FLAC encode could drop to 16 bits and still look like a
  // smaller file.
  done(run("24.flac", FileKind::audio, F::flac, P::compress, F::flac, "flac", "flac"));
  EXPECT_EQ(out_probe().audio.at(0).bit_depth, 24u);
  // Packed harder than the engine packs it: kept, and the row says why.
  expect_skip(run("packed.flac", FileKind::audio, F::flac, P::compress, F::flac, "flac", "flac"),
              "alreadyMinimal", "re-encoded as flac it is ");
}

TEST_F(AudioCompressTest, CoverArt) {
  done(run("cover.mp3", FileKind::audio, F::mp3, P::convert, F::flac, "flac", "flac"));
  MediaProbe flac = out_probe();
  ASSERT_TRUE(flac.cover);
  // The picture is a JPEG, which ffprobe reports under the codec name mjpeg.
  EXPECT_EQ(flac.cover->codec_name, "mjpeg");

  done(run("cover.mp3", FileKind::audio, F::mp3, P::convert, F::m4a, "m4a", "aac"));
  EXPECT_TRUE(out_probe().cover);

  // The opus output comes without the cover, and the conversion still has to succeed, not fail
  // over the picture.
  done(run("cover.mp3", FileKind::audio, F::mp3, P::convert, F::opus, "opus", "opus"));
  const MediaProbe opus = out_probe();
  EXPECT_FALSE(opus.cover);
  EXPECT_EQ(opus.audio.at(0).codec_name, "opus");
}

TEST_F(AudioCompressTest, Extraction) {
  // The source audio is already AAC, which is what the plan asks for. The output must hold that
  // audio alone, with neither the film's picture nor a cover.
  const EngineDone& copied =
      done(run("movie.mp4", FileKind::video, F::mp4, P::convert, F::m4a, "m4a", "aac"));
  EXPECT_EQ(copied.format, F::m4a);
  const MediaProbe out = out_probe();
  EXPECT_FALSE(out.video);
  EXPECT_FALSE(out.cover);
  EXPECT_EQ(out.audio.at(0).codec_name, "aac");

  // As a video item, a file without sound is skipped with noAudio. The same clip given as an audio
  // item is an error instead, as ErrorsAndRefusals checks.
  expect_skip(run("silent.mp4", FileKind::video, F::mp4, P::convert, F::m4a, "m4a", "aac"),
              "noAudio", "silent.mp4 has no audio stream");
  // Going from AAC to MP3 cannot be done by copying the stream, so lossless mode has to turn it
  // down.
  expect_skip(run("movie.mp4", FileKind::video, F::mp4, P::convert, F::mp3, "mp3", "mp3",
                  QualityMode::lossless),
              "needsReencode", "lossless mode never encodes aac to mp3");

  // Matroska: the audio (6.5 s) outlasts the video (6 s); both read their duration tags.
  done(run("long.mkv", FileKind::video, F::mkv, P::convert, F::opus, "opus", "opus"));
  EXPECT_NEAR(out_probe().duration, 6.5, 0.1);
  done(run("long.mkv", FileKind::video, F::mkv, P::convert, F::m4a, "m4a", "aac"));

  // Stream 0 is the video and stream 1 the audio, following the order of the inputs in the clip's
  // recipe. The result wraps an optional, so one check covers the call and the other whether an
  // end was found.
  const auto end = stream_end_from_packets(m.real, (m / "long.mkv").string(), 1, 6.5,
                                           job.cancel);
  ASSERT_TRUE(end.ok());
  ASSERT_TRUE(*end);
  EXPECT_NEAR(**end, 6.5, 0.05);
}

TEST_F(AudioCompressTest, ErrorsAndRefusals) {
  // Any other outcome gives a default CoreError, so the comparisons below fail with a readable
  // difference and not with a bad access.
  auto failed = [](const EngineOutcome& o) {
    const auto* f = std::get_if<EngineFailed>(&o);
    return f ? f->error : CoreError{};
  };
  EXPECT_EQ(failed(run("silent.mp4", FileKind::audio, F::mp4, P::convert, F::m4a, "m4a", "aac")),
            core_error(ErrorCode::unsupported, "silent.mp4 has no audio stream"));
  EXPECT_EQ(failed(run("16.flac", FileKind::audio, F::flac, P::convert, F::ogg, "ogg", "opus")),
            core_error(ErrorCode::unsupported, "cannot write ogg audio"));
  // This case comes last because the flag stays set, and a later run in this test would find no
  // tools either.
  job.use_fake = true;  // an empty engines folder
  EXPECT_EQ(failed(run("16.flac", FileKind::audio, F::flac, P::convert, F::m4a, "m4a", "aac"))
                .code,
            ErrorCode::engine_missing);
}

TEST_F(AudioCompressTest, TruncatedOutputFailsVerification) {
  // Placed before the input, -t limits what is read. ffmpeg still exits normally, so only the
  // duration check can notice that 3 s were written where 6.5 s were expected.
  fake_ffmpeg("-t 3");  // reads only the first 3 s of the input
  const EngineOutcome o =
      run("long.mkv", FileKind::video, F::mkv, P::convert, F::m4a, "m4a", "aac");
  const auto* f = std::get_if<EngineFailed>(&o);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->error.code, ErrorCode::verify_failed);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(f->error.message.rfind("duration 3.0", 0), 0u) << f->error.message;
  EXPECT_NE(f->error.message.find("expected 6.5"), std::string::npos) << f->error.message;
}

TEST_F(AudioCompressTest, ElementaryStreamsTakeTheDecodedDuration) {
  struct Case {
    const char* name;
    F format;
  } cases[] = {{"raw.aac", F::aac}, {"raw.mp3", F::mp3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ffprobe estimates these from the bit rate of the first frames: seconds too long.
    CancelToken cancel;
    auto in = probe_media(m.real, clip(c.name).string(), cancel);
    ASSERT_TRUE(in.ok());
    // The clips really last 2.5 s. This check makes sure that the probe overestimates here, since
    // otherwise the case would pass without testing the decoded duration.
    ASSERT_GT(in->duration, 3.0);
    done(run(c.name, FileKind::audio, c.format, P::convert, F::m4a, "m4a", "aac"));
    // 1 s of silence and 1.5 s of noise make 2.5 s.
    EXPECT_NEAR(out_probe().duration, 2.5, 0.1);
  }
}

TEST_F(AudioCompressTest, CancelMidEncode) {
  // The encode writes its process id, then reads the input at its own pace: 10 s.
  const auto pid_file = m.engines / "encode.pid";
  fake_ffmpeg("-re", pid_file);
  // The clip is made before the encode begins, so run() only looks it up.
  clip("ten.flac");
  // The thread waits for the id file and only then cancels, so the cancel reaches a process that
  // has started. Reading 10 s of input at normal speed leaves ample time for it.
  std::thread stopper([this, pid_file] {
    while (!fs::exists(pid_file)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    job.cancel.cancel();
  });
  const EngineOutcome o = run("ten.flac", FileKind::audio, F::flac, P::convert, F::opus, "opus",
                              "opus");
  stopper.join();
  EXPECT_TRUE(std::holds_alternative<EngineCancelled>(o));
  // The encode was stopped and reaped, not left running.
  const pid_t pid = std::stoi(test::read_file(pid_file));
  // Signal 0 sends nothing and only asks whether the process exists. A process that was killed but
  // not waited for would still be found, so ESRCH shows that it was reaped as well.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // A cancelled encode must not leave its partial output behind.
  EXPECT_FALSE(fs::exists(job.tmp));
}

}  // namespace
}  // namespace qm::media
