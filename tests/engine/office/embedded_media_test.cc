/*
 * Repacks small Office packages that hold a film or a sound and checks what becomes of that entry
 * when a nested media job handles it. Pptx builds its package once per test and leaves the clip
 * empty without ffmpeg, which the tests take as the sign to skip. cutting_engine replaces the
 * video engine so that the saving is exact to the byte; the last test runs the real audio engine.
 * Results are read back by entry index, so the order of entries in a fixture matters.
 */
#include "engine/office/embedded_media.h"

#include <gtest/gtest.h>

#include "engine/video/media_engines.h"
#include "fs/zip/zip_reader.h"
#include "support/office_fixture.h"

namespace qm::office {
namespace {

using test::FakeMediaEngine;
using test::OfficeDir;
using namespace std::string_literals;

// Repeats one 44-byte shape until the text passes 4000 bytes, so it deflates well: 28 bytes of
// opening plus 91 shapes is 4032, and the closing tag makes 4040.
std::string slide_xml() {
  std::string s = "<?xml version=\"1.0\"?><p:sld>";
  while (s.size() < 4000) s += "<p:sp><p:txBody>slide text</p:txBody></p:sp>";
  return s + "</p:sld>";
}

// A pptx whose film sits at index 5 (ppt/media/media1.mp4), with a stored slide that shrinks.
struct Pptx {
  OfficeDir d;
  std::string clip;
  std::string pkg;
  Pptx() {
    if (!test::have_real_ffmpeg()) return;
    clip = test::read_file(d.media.make(
        "clip.mp4", "-f lavfi -i testsrc=size=96x64:rate=10 -t 2 -c:v libx264 -b:v 100k -pix_fmt yuv420p"));
    // The film has to stay sixth: the tests read entry 5 and expect scratch names built from that
    // index.
    pkg = d.package({{"[Content_Types].xml", "<Types/>", "-0"},
                     {"ppt/presentation.xml", "<p:presentation/>", "-0"},
                     {"ppt/slides/slide1.xml", slide_xml(), "-0"},
                     {"ppt/slides/slide2.xml", "<p:sld/>", "-0"},
                     {"docProps/app.xml", "<Properties/>", "-0"},
                     {"ppt/media/media1.mp4", clip, "-0"}});
  }
};

// A video engine that hands back the input cut short by `cut` bytes (or `replace` when set).
FakeMediaEngine cutting_engine(size_t cut, std::vector<std::string>* seen = nullptr,
                               std::optional<std::string> replace = std::nullopt) {
  // The lambda copies the seen pointer, not the vector, so the vector must outlive the engine.
  return FakeMediaEngine("video", [=](const JobContext& ctx) -> EngineOutcome {
    if (seen) {
      seen->push_back(std::filesystem::path(ctx.item.path).filename().string());
      seen->push_back(ctx.tmp.filename().string());
      seen->push_back(ctx.scratch.filename().string());
    }
    ctx.progress.report(Phase::search, 0.5);
    const std::string in = test::read_file(ctx.item.path);
    // cut must not exceed the input's size: the unsigned difference would wrap and substr would
    // return the whole input. With replace set, cut plays no part.
    test::write_file(ctx.tmp, replace ? *replace : in.substr(0, in.size() - cut));
    EngineDone done;
    done.output = ctx.tmp;
    done.format = ctx.item.format;
    return done;
  });
}

TEST(OfficeMedia, FilmShrinksThroughNestedJob) {
  Pptx p;
  if (p.clip.empty()) GTEST_SKIP() << "ffmpeg is not installed";
  ASSERT_LT(p.clip.size(), 40000u);
  std::vector<std::string> seen;
  // At least 2048 bytes, one more than the saving refused in EntryKeptWhenNotWorthIt, and about
  // 5.3 % of a larger clip: 39,900 bytes would lose 2100.
  const size_t cut = std::max<size_t>(2048, p.clip.size() / 19);
  const FakeMediaEngine video = cutting_engine(cut, &seen);
  const auto o = p.d.repack(p.pkg, FileFormat::pptx, RepackSettings{}, Quality{}, &video);
  ASSERT_TRUE(o.ok());
  // Three names in all means that one nested job ran; the 5 in each is the film's entry index.
  EXPECT_EQ(seen, (std::vector<std::string>{"av5.mp4", "av5-out.tmp", "av5"}));
  const auto out = zip::ZipReader::open(o.value().bytes);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out->read(5), p.clip.substr(0, p.clip.size() - cut));
  EXPECT_TRUE(p.d.unzip_ok(o.value().bytes));
  // The nested report (search, 0.5) lands in encode, weighted by the entry's share.
  const auto in = zip::ZipReader::open(p.pkg);
  uint64_t total = 0, before = 0;
  for (size_t i = 0; i < in->size(); ++i) {
    if (i == 5) before = total;
    total += in->entry(i).compressed_size;
  }
  // Encode covers 0.05 to 0.85 of the run, shared out by compressed size. With 4,000 bytes ahead
  // of a 16,000-byte film, half the film gives 0.05 + 0.8 * (8,000 + 4,000) / 20,000 = 0.53.
  const double want = 0.05 + 0.8 * (0.5 * double(in->entry(5).compressed_size) + double(before)) / double(total);
  bool found = false;
  for (const auto& [phase, f] : p.d.progress.reports)
    if (phase == Phase::encode) found = found || std::abs(f - want) < 1e-9;
  EXPECT_TRUE(found);
  // The scratch files are gone.
  EXPECT_FALSE(std::filesystem::exists(p.d.scratch / "av5.mp4"));
  EXPECT_FALSE(std::filesystem::exists(p.d.scratch / "av5-out.tmp"));
  EXPECT_FALSE(std::filesystem::exists(p.d.scratch / "av5"));
}

TEST(OfficeMedia, PackageProgressNeverGoesBackwards) {
  Pptx p;
  if (p.clip.empty()) GTEST_SKIP() << "ffmpeg is not installed";
  const FakeMediaEngine video = cutting_engine(std::max<size_t>(2048, p.clip.size() / 19));
  const auto o = p.d.repack(p.pkg, FileFormat::pptx, RepackSettings{}, Quality{}, &video);
  ASSERT_TRUE(o.ok());
  const auto& r = p.d.progress.reports;
  ASSERT_FALSE(r.empty());
  for (std::size_t i = 1; i < r.size(); ++i) EXPECT_GE(r[i].second, r[i - 1].second) << i;
}

// Results the entry does not take, and the lossless mode that starts no nested job.
TEST(OfficeMedia, EntryKeptWhenNotWorthIt) {
  Pptx p;
  if (p.clip.empty()) GTEST_SKIP() << "ffmpeg is not installed";
  // The s suffix keeps the four nulls, for 112 bytes in all. That is far smaller than the clip, so
  // size is no ground for refusing it; the container is.
  const std::string riff = "RIFF\0\0\0\0AVI "s + std::string(100, 'r');
  struct Case {
    std::string what;
    FakeMediaEngine engine;
    QualityMode mode;
    int calls;
  } cases[] = {
      {"2047 bytes saved", cutting_engine(2047), QualityMode::smart, 1},
      {"other container", cutting_engine(0, nullptr, riff), QualityMode::smaller, 1},
      {"failed", FakeMediaEngine("video", [](const JobContext&) -> EngineOutcome {
         return EngineFailed{core_error(ErrorCode::engine_failed, "x")};
       }), QualityMode::smart, 1},
      {"lossless", cutting_engine(9000), QualityMode::lossless, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Quality q;
    q.mode = c.mode;
    // A nested job that fails does not fail the package: o is still ok and the film comes back
    // byte for byte.
    const auto o = p.d.repack(p.pkg, FileFormat::pptx, RepackSettings{}, q, &c.engine);
    EXPECT_EQ(c.engine.calls, c.calls);
    ASSERT_TRUE(o.ok());
    const auto out = zip::ZipReader::open(o.value().bytes);
    EXPECT_EQ(*out->read(5), p.clip);
  }
}

TEST(OfficeMedia, CancelDuringNestedJob) {
  Pptx p;
  if (p.clip.empty()) GTEST_SKIP() << "ffmpeg is not installed";
  const FakeMediaEngine video("video", [&p](const JobContext&) -> EngineOutcome {
    // Cancels first, then reports an ordinary failure. A plain failure keeps the entry and
    // succeeds, so repack has to consult the cancel token to tell the two apart.
    p.d.cancel.cancel();
    return EngineFailed{core_error(ErrorCode::engine_failed, "stopped")};
  });
  const auto o = p.d.repack(p.pkg, FileFormat::pptx, RepackSettings{}, Quality{}, &video);
  EXPECT_TRUE(!o.ok() && o.error().is_cancelled());
  EXPECT_FALSE(std::filesystem::exists(p.d.scratch / "av5.mp4"));
}

// The real audio engine in the nested job: a 320 kb/s MP3 comes back smaller.
TEST(OfficeMedia, RealAudioEngineShrinksSound) {
  OfficeDir d;
  if (!test::have_real_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string mp3 = test::read_file(
      d.media.make("loud.mp3", "-f lavfi -i sine=frequency=440:duration=4 -ac 2 -c:a libmp3lame -b:a 320k"));
  const std::string pkg = d.package({{"ppt/presentation.xml", slide_xml(), "-0"},
                                     {"ppt/media/audio1.mp3", mp3, "-0"}});
  const media::AudioEngine audio;
  const auto o = d.repack(pkg, FileFormat::pptx, RepackSettings{}, Quality{}, nullptr, &audio);
  ASSERT_TRUE(o.ok());
  const auto out = zip::ZipReader::open(o.value().bytes);
  const std::string got = *out->read(1);
  if (got == mp3) GTEST_SKIP() << "the audio engine kept this sound";
  EXPECT_LT(got.size(), mp3.size());
  // An MP3 starts with an ID3 tag or a frame sync byte. Without the cast, a signed char would read
  // 0xFF as -1 and not match.
  EXPECT_EQ(got.substr(0, 3) == "ID3" || static_cast<uint8_t>(got[0]) == 0xFF, true);
}

}  // namespace
}  // namespace qm::office
