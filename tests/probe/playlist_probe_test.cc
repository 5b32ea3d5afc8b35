// Playlists and manifests under media names: unsupported at probe, and neither ffprobe nor
// ffmpeg opens the files they name outside the allowed folders.
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/unique_fd.h"
#include "probe/probe.h"
#include "support/probe_fixtures.h"
#include "tools/media_input.h"
#include "tools/run_tool.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// Every open or read of `path` after the watch starts shows up as an event.
class OpenWatch {
 public:
  // The descriptor is non-blocking so that touched() can return at once when nothing has happened.
  explicit OpenWatch(const std::filesystem::path& path)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_) watch_ = ::inotify_add_watch(fd_.get(), path.c_str(), IN_OPEN | IN_ACCESS);
  }
  // Must hold before touched() means anything: without a working watch the read fails, which looks
  // the same as an untouched file.
  bool ready() const { return fd_ && watch_ >= 0; }
  bool touched() {
    // The kernel writes inotify_event records into the buffer, hence the alignment. Reading also
    // removes them from the queue, so a later call reports what came afterwards.
    alignas(inotify_event) char buf[4096];
    return ::read(fd_.get(), buf, sizeof buf) > 0;
  }

 private:
  UniqueFd fd_;
  int watch_ = -1;
};

// Each text names a real, playable clip outside the allowed folder, so anything that followed the
// reference would succeed and leave an event on the watch.
TEST(PlaylistProbeTest, ManifestsUnderMediaNamesAreUnsupportedAndOpenNothingOutside) {
  test::TempDir allowed, outside;
  auto roots = std::make_shared<AllowedRoots>();
  ASSERT_TRUE(add_allowed_root(*roots, allowed.str()).ok());
  const auto sentinel = outside / "private.mp4";
  if (!test::make_clip(sentinel, "video+audio")) GTEST_SKIP() << "ffmpeg cannot make a clip";
  const ToolContext ctx = test::path_tools(roots);
  const std::string s = sentinel.string();

  const struct Kind {
    const char* name;
    // The playlists name the clip both as a file URL and as a plain path where the format allows
    // it, as a block on one form could miss the other. The sdp text names no file but a network
    // stream.
    std::string text;
  } kinds[] = {
      {"hls", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1,\nfile://" + s + "\n#EXTINF:1,\n" + s +
                  "\n#EXT-X-ENDLIST\n"},
      {"dash",
       "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
       "mediaPresentationDuration=\"PT1S\" minBufferTime=\"PT1S\" "
       "profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\"><Period><AdaptationSet "
       "mimeType=\"video/mp4\"><Representation id=\"1\" bandwidth=\"1000\"><BaseURL>file://" +
           s + "</BaseURL></Representation></AdaptationSet></Period></MPD>\n"},
      {"ffconcat", "ffconcat version 1.0\nfile 'file:" + s + "'\nfile '" + s + "'\n"},
      {"sdp",
       "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=x\nc=IN IP4 127.0.0.1\nt=0 0\nm=video 5004 RTP/AVP 96\n"
       "a=rtpmap:96 H264/90000\n"},
  };
  // Starts after the clip is written, because making it would raise events of its own.
  OpenWatch watch(sentinel);
  ASSERT_TRUE(watch.ready());
  for (const Kind& kind : kinds) {
    // The same text is tried under several extensions, since the extension may steer how a file is
    // probed.
    for (const char* ext : {"mp4", "mkv", "ts", "mov", "mp3"}) {
      SCOPED_TRACE(std::string(kind.name) + " as ." + ext);
      const auto path = allowed / (std::string("clip-") + kind.name + "." + ext);
      test::write_file(path, kind.text);
      const Item item = probe_file(*roots, ctx, "i1", path.string(), CancelToken{}, 20s);
      EXPECT_FALSE(item.supported);
      EXPECT_FALSE(watch.touched());

      // The engines' ffmpeg runs refuse the same input.
      std::vector<std::string> args = {"-v", "error", "-nostdin"};
      push_media_input(args, path.string());
      // Decodes at most one second and throws the result away, so the run needs no output file and
      // a failure points to the input.
      for (const char* a : {"-t", "1", "-f", "null", "-"}) args.emplace_back(a);
      ToolDeadline bound{20s};
      EXPECT_FALSE(run_tool(ctx, "ffmpeg", args, {path.string()}, CancelToken{}, {}, &bound).ok());
      EXPECT_FALSE(watch.touched());
    }
  }
  // The watch does see an open.
  test::read_file(sentinel);
  // Guards against a watch that sees nothing, which would let every check above pass for the wrong
  // reason.
  EXPECT_TRUE(watch.touched());
}

// The counterpart of the refusals: the same limits must still let an ordinary container through.
TEST(PlaylistProbeTest, RealContainersStillProbe) {
  test::TempDir allowed;
  auto roots = std::make_shared<AllowedRoots>();
  ASSERT_TRUE(add_allowed_root(*roots, allowed.str()).ok());
  const auto clip = allowed / "clip.mkv";
  if (!test::make_clip(clip, "video+audio")) GTEST_SKIP() << "ffmpeg cannot make a clip";
  const Item item = probe_file(*roots, test::path_tools(roots), "i1", clip.string(), CancelToken{}, 20s);
  EXPECT_TRUE(item.supported);
  EXPECT_EQ(item.kind, FileKind::video);
}

TEST(PlaylistProbeTest, ToolRunsRefuseUnconfinedInputs) {
  // In ffmpeg, options apply to the next input, so the row with two inputs fails because /b.mp4
  // has none of its own. A list that admits hls fails as well, even though the option is present.
  // Runs without an input pass, and so do tools that are not ffmpeg or ffprobe.
  struct Case {
    const char* tool;
    std::vector<std::string> args;
    bool ok;
  } cases[] = {
      {"ffmpeg", {"-version"}, true},
      {"ffmpeg", {"-i", "/a.mp4", "-f", "null", "-"}, false},
      {"ffmpeg",
       {"-protocol_whitelist", "file,pipe", "-format_whitelist", std::string(kMediaFormatWhitelist),
        "-i", "/a.mp4", "-i", "/b.mp4"},
       false},
      {"ffmpeg",
       {"-protocol_whitelist", "file,pipe", "-format_whitelist", "hls,mov", "-i", "/a.mp4"},
       false},
      {"ffprobe", {"-version"}, true},
      {"ffprobe", {"-show_format", "/a.mp4"}, false},
      {"pngquant", {"--output", "/a.png", "/b.png"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.back());
    const Status st = check_media_inputs_confined(c.tool, c.args);
    EXPECT_EQ(st.ok(), c.ok);
    if (!st.ok()) {
      // An unconfined input counts as an error in the calling code, not as a fault of the user's
      // file.
      EXPECT_EQ(st.error().code, ErrorCode::internal);
    }
  }
  // Calling the helper once for each input repeats the options before each one, which is what the
  // check demands.
  std::vector<std::string> two;
  push_media_input(two, "/a.mp4");
  push_media_input(two, "/b.mp4");
  EXPECT_TRUE(check_media_inputs_confined("ffmpeg", two).ok());
  EXPECT_TRUE(check_media_inputs_confined("ffprobe", media_input_options()).ok());

  // ffprobe reports a demuxer as a comma-separated list of names, so the whole list has to be
  // accepted. The empty name is refused.
  EXPECT_TRUE(media_format_allowed("mov,mp4,m4a,3gp,3g2,mj2"));
  EXPECT_TRUE(media_format_allowed("matroska,webm"));
  for (const char* f : {"hls", "dash", "concat", "sdp", "image2", "rtp", ""})
    EXPECT_FALSE(media_format_allowed(f)) << f;
}

}  // namespace
}  // namespace qm
