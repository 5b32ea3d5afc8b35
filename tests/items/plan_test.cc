/*
 * Checks how an item and a recipe become a plan: the action, the engine, the target format,
 * extension and codec, the notes, the skip reason and the output path. The decision rows are plain
 * data: the setup of a row changes a fresh Item and a default Recipe, and one loop hands both to
 * plan_item and compares the result. Output naming is tested apart, with a taken test that records
 * the paths it is asked about. The remaining tests fix the JSON form of plans, the names of notes
 * and skip reasons, and the extension chosen for a file name and format.
 */
#include "model/plan.h"

#include <functional>

#include <gtest/gtest.h>

#include "items/item_fixtures.h"

namespace qm {
namespace {

using test::make_item;
using F = FileFormat;

// One row of the decision table: path, format, setup and forced go in, the remaining members are
// the expected plan. Rows are filled by position, so a member that is added or moved here shifts
// the values in the rows below.
struct PlanCase {
  // Goes only into SCOPED_TRACE, so that a failed expectation tells which row it belongs to.
  const char* name;
  const char* path;
  F format;
  // Runs after the item is made and before planning. It gets both objects because many decisions
  // hang on a fact of the item together with a choice in the recipe.
  std::function<void(Item&, Recipe&)> setup;
  // True in one row only. The two finished jpeg rows are otherwise the same input: unforced gives
  // a skip as alreadyCompressed, forced gives compress.
  bool forced;
  PlanAction action;
  // Filled in for skips too: a finished jpeg still names "image", while the unsupported rows
  // expect "none".
  const char* engine;
  // A skip expects the item's own format here, even when the recipe asked for another one: the
  // silent mp4 that should become audio stays mp4.
  F target;
  // Written without a dot. When the format stays, the spelling of the source stays too ("JPG" for
  // X.JPG, "CR2" for c.CR2); raw into jpeg gives a plain "jpg".
  const char* ext;
  // Has a value only where the video or audio engine goes on with the item. An empty {} in a row
  // means no value at all, which is not the same as an empty string.
  std::optional<std::string> codec;
  // Compared as a vector, so the order counts: the Dolby Vision avi expects legacyToMp4, then
  // hevcForHdr, then dolbyVisionLost. Skip rows expect no notes.
  std::vector<Note> notes;
  // Set exactly in the rows whose action is skip. The loop also reads it to decide whether the
  // plan must have an output path.
  std::optional<SkipReason> skip;
};

// For rows that need nothing beyond path and format. It has to be a real callable, because the
// loop calls setup without a check and an empty std::function would throw.
const std::function<void(Item&, Recipe&)> kPlain = [](Item&, Recipe&) {};
// Shared by the rows with a marker, so the forced and unforced jpeg rows differ in nothing but the
// flag.
const Marker kMarker{"smart", 90.0, "0.1.0", "2026-01-01T00:00:00Z"};

using A = PlanAction;
using N = Note;
using S = SkipReason;

// Returns the rows by value. Their const char* members point at string literals, so they stay
// valid after the call.
std::vector<PlanCase> plan_cases() {
  // Rows that use this helper capture it by copy with [=]. The setups are called after this
  // function has returned, when a reference to the local would dangle.
  auto lossless = [](Recipe& r) { r.quality.mode = QualityMode::lossless; };
  // Several rows set two facts at once to fix which rule wins: unsupported beats the marker, the
  // marker beats the notes, and encrypted beats signed for a pdf. Keep both facts in such a row,
  // or it no longer tests the precedence.
  return {
      {"unsupported with marker", "/p/x.bin", F::unknown,
       [](Item& i, Recipe&) { i.refuse(UnsupportedReason::unknownFormat); i.marker = kMarker; },
       false, A::skip, "none", F::unknown, "bin", {}, {}, S::unsupported},
      {"unsupported jpeg keeps its extension case", "/p/X.JPG", F::jpeg,
       [](Item& i, Recipe&) { i.refuse(UnsupportedReason::readFailed); },
       false, A::skip, "none", F::jpeg, "JPG", {}, {}, S::unsupported},
      {"finished jpeg", "/p/a.jpg", F::jpeg, [](Item& i, Recipe&) { i.marker = kMarker; },
       false, A::skip, "image", F::jpeg, "jpg", {}, {}, S::alreadyCompressed},
      {"finished jpeg forced", "/p/a.jpg", F::jpeg, [](Item& i, Recipe&) { i.marker = kMarker; },
       true, A::compress, "image", F::jpeg, "jpg", {}, {}, {}},
      {"marker drops notes", "/p/a.png", F::png,
       [](Item& i, Recipe& r) { i.marker = kMarker; i.info.has_alpha = true;
                                // Alpha into jpeg would add alphaNoJpeg, as in the png alpha row
                                // further down. The marker settles the plan before that, so the
                                // skip carries no note.
                                r.image.format = ImageFormatChoice::jpeg; },
       false, A::skip, "image", F::png, "png", {}, {}, S::alreadyCompressed},
      {"signed and encrypted pdf", "/p/d.pdf", F::pdf,
       [](Item& i, Recipe&) { i.info.encrypted = true; i.info.is_signed = true; },
       false, A::skip, "pdf", F::pdf, "pdf", {}, {}, S::pdfEncrypted},
      {"signed pdf", "/p/d.pdf", F::pdf, [](Item& i, Recipe&) { i.info.is_signed = true; },
       false, A::skip, "pdf", F::pdf, "pdf", {}, {}, S::pdfSigned},
      {"signed docx", "/p/d.docx", F::docx, [](Item& i, Recipe&) { i.info.is_signed = true; },
       false, A::skip, "office", F::docx, "docx", {}, {}, S::officeSigned},
      {"plain epub", "/p/b.epub", F::epub, kPlain,
       false, A::compress, "office", F::epub, "epub", {}, {}, {}},
      {"heic gain map", "/p/h.heic", F::heic,
       [](Item& i, Recipe& r) { i.info.hdr = HdrKind::gainmap; r.image.format = ImageFormatChoice::webp; },
       false, A::skip, "image", F::heic, "heic", {}, {}, S::hdrGainMap},
      {"avif gain map goes on", "/p/h.avif", F::avif,
       [](Item& i, Recipe&) { i.info.hdr = HdrKind::gainmap; },
       false, A::compress, "image", F::avif, "avif", {}, {}, {}},
      {"png alpha into jpeg", "/p/a.png", F::png,
       [](Item& i, Recipe& r) { i.info.has_alpha = true; r.image.format = ImageFormatChoice::jpeg; },
       false, A::compress, "image", F::png, "png", {}, {N::alphaNoJpeg}, {}},
      {"webp alpha into jpeg", "/p/a.webp", F::webp,
       [](Item& i, Recipe& r) { i.info.has_alpha = true; r.image.format = ImageFormatChoice::jpeg; },
       false, A::compress, "image", F::webp, "webp", {}, {N::alphaNoJpeg}, {}},
      {"tiff alpha into jpeg", "/p/a.tif", F::tiff,
       [](Item& i, Recipe& r) { i.info.has_alpha = true; r.image.format = ImageFormatChoice::jpeg; },
       false, A::convert, "image", F::png, "png", {}, {N::alphaNoJpeg}, {}},
      {"svg into jpeg", "/p/v.svg", F::svg,
       [](Item&, Recipe& r) { r.image.format = ImageFormatChoice::jpeg; },
       false, A::convert, "image", F::png, "png", {}, {N::alphaNoJpeg}, {}},
      {"animated gif to mp4", "/p/g.gif", F::gif,
       [](Item& i, Recipe& r) { i.info.animated = true; i.info.has_alpha = true;
                                // The choice sits in the image recipe, yet the plan moves to the
                                // video engine. The alpha fact is what brings in alphaFlattened.
                                r.image.animated = AnimatedChoice::mp4; },
       false, A::convert, "video", F::mp4, "mp4", "h264", {N::alphaFlattened}, {}},
      {"animated gif to mp4 under lossless", "/p/g.gif", F::gif,
       [=](Item& i, Recipe& r) { i.info.animated = true; r.image.animated = AnimatedChoice::mp4;
                                 // Lossless rules out the mp4, but the item is not skipped: the
                                 // gif is compressed as a gif by the image engine, and no note
                                 // tells of the dropped choice.
                                 lossless(r); },
       false, A::compress, "image", F::gif, "gif", {}, {}, {}},
      {"animated gif keeps format over avif", "/p/g.gif", F::gif,
       [](Item& i, Recipe& r) { i.info.animated = true; r.image.format = ImageFormatChoice::avif; },
       false, A::compress, "image", F::gif, "gif", {}, {N::animatedKeepsFormat}, {}},
      {"animated gif to webp", "/p/g.gif", F::gif,
       [](Item& i, Recipe& r) { i.info.animated = true; r.image.format = ImageFormatChoice::webp; },
       false, A::convert, "image", F::webp, "webp", {}, {}, {}},
      {"animated png with alpha into jpeg", "/p/a.png", F::png,
       [](Item& i, Recipe& r) { i.info.animated = true; i.info.has_alpha = true;
                                // Animation and alpha both speak against jpeg here. Only
                                // animatedKeepsFormat is expected, so alphaNoJpeg must not be
                                // added on top.
                                r.image.format = ImageFormatChoice::jpeg; },
       false, A::compress, "image", F::png, "png", {}, {N::animatedKeepsFormat}, {}},
      {"raw kept is read-only", "/p/c.CR2", F::raw, kPlain,
       false, A::skip, "image", F::raw, "CR2", {}, {}, S::readOnlyFormat},
      {"raw into jpeg", "/p/c.cr2", F::raw,
       [](Item&, Recipe& r) { r.image.format = ImageFormatChoice::jpeg; },
       false, A::convert, "image", F::jpeg, "jpg", {}, {}, {}},
      {"avi mpeg4 legacy", "/p/v.avi", F::avi, [](Item& i, Recipe&) { i.info.codec = "mpeg4"; },
       false, A::convert, "video", F::mp4, "mp4", "h264", {N::legacyToMp4}, {}},
      {"avi mpeg4 legacy lossless", "/p/v.avi", F::avi,
       [=](Item& i, Recipe& r) { i.info.codec = "mpeg4"; lossless(r); },
       false, A::convert, "video", F::mp4, "mp4", "h264", {N::legacyToMp4}, {}},
      {"wmv3 lossless", "/p/v.wmv", F::wmv,
       [=](Item& i, Recipe& r) { i.info.codec = "wmv3"; lossless(r); },
       false, A::skip, "video", F::wmv, "wmv", {}, {}, S::needsReencode},
      {"mp4 pq to hevc", "/p/v.mp4", F::mp4,
       [](Item& i, Recipe&) { i.info.codec = "h264"; i.info.hdr = HdrKind::pq; },
       false, A::convert, "video", F::mp4, "mp4", "hevc", {N::hevcForHdr}, {}},
      {"webm vp8 kept", "/p/v.webm", F::webm, [](Item& i, Recipe&) { i.info.codec = "vp8"; },
       false, A::compress, "video", F::webm, "webm", "vp9", {}, {}},
      {"mov hevc to av1", "/p/v.mov", F::mov,
       [](Item& i, Recipe& r) { i.info.codec = "hevc"; r.video.codec = VideoCodecChoice::av1; },
       false, A::convert, "video", F::mp4, "mp4", "av1", {N::av1Playback}, {}},
      {"mov codec requested under lossless is ignored", "/p/v.mov", F::mov,
       [=](Item& i, Recipe& r) { i.info.codec = "hevc"; r.video.codec = VideoCodecChoice::av1;
                                 // Lossless overrides the requested av1: the mov keeps both its
                                 // container and its hevc. The same request without lossless, one
                                 // row up, converts to mp4 with av1.
                                 lossless(r); },
       false, A::compress, "video", F::mov, "mov", "hevc", {}, {}},
      {"webm ignores requested h264", "/p/v.mkv", F::mkv,
       [](Item& i, Recipe& r) { i.info.codec = "hevc"; r.video.codec = VideoCodecChoice::h264;
                                // The container wins over the codec choice: with webm as target,
                                // h264 gives way to vp9, and no note is expected for it.
                                r.video.format = VideoFormatChoice::webm; },
       false, A::convert, "video", F::webm, "webm", "vp9", {}, {}},
      {"mp4 vp9 lossless", "/p/v.mkv", F::mkv,
       [=](Item& i, Recipe& r) { i.info.codec = "vp9"; r.video.format = VideoFormatChoice::mp4;
                                 // Putting this vp9 into mp4 counts as a re-encode, which lossless
                                 // forbids. The skip falls back to the item's own mkv as target.
                                 lossless(r); },
       false, A::skip, "video", F::mkv, "mkv", {}, {}, S::needsReencode},
      {"dolby vision to gif", "/p/v.mp4", F::mp4,
       [=](Item& i, Recipe& r) { i.info.codec = "hevc"; i.info.hdr = HdrKind::dolbyVision;
                                 // A gif target goes ahead even under lossless, unlike the mp4
                                 // target in the row above. The price shows up as dolbyVisionLost.
                                 r.video.format = VideoFormatChoice::gif; lossless(r); },
       false, A::convert, "video", F::gif, "gif", "gif", {N::dolbyVisionLost}, {}},
      {"dolby vision lossless keep", "/p/v.mp4", F::mp4,
       [=](Item& i, Recipe& r) { i.info.codec = "hevc"; i.info.hdr = HdrKind::dolbyVision;
                                 // Format and hevc both stay, so dolbyVisionLost must not appear,
                                 // in contrast to the gif row above and the avi row below.
                                 lossless(r); },
       false, A::compress, "video", F::mp4, "mp4", "hevc", {}, {}},
      {"dolby vision h264 legacy", "/p/v.avi", F::avi,
       [](Item& i, Recipe&) { i.info.codec = "h264"; i.info.hdr = HdrKind::dolbyVision; },
       false, A::convert, "video", F::mp4, "mp4", "hevc",
       {N::legacyToMp4, N::hevcForHdr, N::dolbyVisionLost}, {}},
      {"audio from silent video", "/p/v.mp4", F::mp4,
       [](Item& i, Recipe& r) { i.info.has_audio = false; r.video.format = VideoFormatChoice::audio; },
       false, A::skip, "audio", F::mp4, "mp4", {}, {}, S::noAudio},
      {"audio from video without facts", "/p/v.mp4", F::mp4,
       [](Item&, Recipe& r) { r.video.format = VideoFormatChoice::audio; },
       false, A::convert, "audio", F::m4a, "m4a", "aac", {}, {}},
      {"audio from video with truehd", "/p/v.mkv", F::mkv,
       [](Item& i, Recipe& r) { i.info.audio_codec = "truehd"; r.video.format = VideoFormatChoice::audio; },
       false, A::convert, "audio", F::flac, "flac", "flac", {N::legacyToFlac}, {}},
      {"ogg to opus", "/p/s.ogg", F::ogg, [](Item& i, Recipe&) { i.info.codec = "vorbis"; },
       false, A::convert, "audio", F::opus, "opus", "opus", {N::legacyToOpus}, {}},
      {"caf pcm to flac", "/p/s.caf", F::caf, [](Item& i, Recipe&) { i.info.codec = "pcm_s16le"; },
       false, A::convert, "audio", F::flac, "flac", "flac", {N::legacyToFlac}, {}},
      {"aac to m4a", "/p/s.aac", F::aac, [](Item& i, Recipe&) { i.info.codec = "aac"; },
       false, A::convert, "audio", F::m4a, "m4a", "aac", {N::legacyToM4a}, {}},
      {"m4a alac kept", "/p/s.m4a", F::m4a, [](Item& i, Recipe&) { i.info.codec = "alac"; },
       false, A::compress, "audio", F::m4a, "m4a", "alac", {}, {}},
      {"mp3 from flac lossless", "/p/s.flac", F::flac,
       [=](Item& i, Recipe& r) { i.info.codec = "flac"; r.audio.format = AudioFormatChoice::mp3;
                                 // The flac stream would have to be encoded as mp3, so lossless
                                 // ends in a skip. This rests on knowing the source codec: the
                                 // later row without codec facts converts under the same recipe.
                                 lossless(r); },
       false, A::skip, "audio", F::flac, "flac", {}, {}, S::needsReencode},
      {"m4a from flac lossless is alac", "/p/s.flac", F::flac,
       [=](Item& i, Recipe& r) { i.info.codec = "flac"; r.audio.format = AudioFormatChoice::m4a;
                                 // For m4a the codec depends on the quality mode: flac under
                                 // lossless becomes alac, while the same request without lossless
                                 // becomes aac three rows down.
                                 lossless(r); },
       false, A::convert, "audio", F::m4a, "m4a", "alac", {}, {}},
      {"m4a from wav lossless is alac", "/p/s.wav", F::wav,
       [=](Item& i, Recipe& r) { i.info.codec = "pcm_s16le"; r.audio.format = AudioFormatChoice::m4a;
                                 // Uncompressed sound is treated like flac: pcm_s16le into m4a
                                 // under lossless also ends in alac.
                                 lossless(r); },
       false, A::convert, "audio", F::m4a, "m4a", "alac", {}, {}},
      {"m4a from mp3 lossless", "/p/s.mp3", F::mp3,
       [=](Item& i, Recipe& r) { i.info.codec = "mp3"; r.audio.format = AudioFormatChoice::m4a;
                                 // Here the source is mp3, and the alac way open to flac and wav
                                 // is not taken; the plan is a skip.
                                 lossless(r); },
       false, A::skip, "audio", F::mp3, "mp3", {}, {}, S::needsReencode},
      {"m4a from flac not lossless is aac", "/p/s.flac", F::flac,
       [](Item& i, Recipe& r) { i.info.codec = "flac"; r.audio.format = AudioFormatChoice::m4a; },
       false, A::convert, "audio", F::m4a, "m4a", "aac", {}, {}},
      {"audio from video with flac into m4a lossless is alac", "/p/v.mkv", F::mkv,
       [=](Item& i, Recipe& r) { i.info.audio_codec = "flac"; r.video.format = VideoFormatChoice::audio;
                                 // The item is a video, so the fact about its sound goes into
                                 // audio_codec, where the audio rows set codec. Both choices are
                                 // needed: video.format asks for the sound alone, audio.format
                                 // names its container.
                                 r.audio.format = AudioFormatChoice::m4a; lossless(r); },
       false, A::convert, "audio", F::m4a, "m4a", "alac", {}, {}},
      {"mp3 without codec facts lossless", "/p/s.flac", F::flac,
       [=](Item&, Recipe& r) { r.audio.format = AudioFormatChoice::mp3; lossless(r); },
       false, A::convert, "audio", F::mp3, "mp3", "mp3", {}, {}},
      {"mp3 kept as mp3float", "/p/s.mp3", F::mp3, [](Item& i, Recipe&) { i.info.codec = "mp3float"; },
       false, A::compress, "audio", F::mp3, "mp3", "mp3", {}, {}},
      {"wav holding mp3", "/p/s.wav", F::wav, [](Item& i, Recipe&) { i.info.codec = "mp3"; },
       false, A::convert, "audio", F::wav, "wav", "pcm", {}, {}},
  };
}

// Uses EXPECT for the comparisons, so one wrong row does not hide the others and a single run
// reports the mismatches of the whole table.
TEST(PlanItem, DecisionTable) {
  for (const PlanCase& c : plan_cases()) {
    SCOPED_TRACE(c.name);
    Item item = make_item(c.path, c.format);
    Recipe recipe;
    c.setup(item, recipe);
    // No taken test is passed, so nothing here can report a name as occupied.
    const Plan plan = plan_item(item, recipe, nullptr, c.forced);
    // make_item gets no id above, so this is its default one; the plan has to carry it over from
    // the item.
    EXPECT_EQ(plan.id, "i0");
    // Compared by name, as is the format below, so that a failure prints a word instead of an enum
    // value.
    EXPECT_EQ(plan_action_name(plan.action), plan_action_name(c.action));
    EXPECT_EQ(plan.engine, c.engine);
    EXPECT_EQ(format_name(plan.target_format), format_name(c.target));
    EXPECT_EQ(plan.target_ext, c.ext);
    EXPECT_EQ(plan.target_codec, c.codec);
    EXPECT_EQ(plan.notes, c.notes);
    EXPECT_EQ(plan.skip_reason, c.skip);
    // Skips carry no output path; everything else here has a free name.
    EXPECT_EQ(plan.output_path.has_value(), !c.skip.has_value());
  }
}

// Takes one item and one recipe through four naming situations. The recipe keeps its changes from
// step to step, so the blocks depend on their order.
TEST(PlanItem, OutputPathAndTakenTest) {
  Item item = make_item("/p/photo.png", F::png);
  Recipe recipe;
  recipe.image.format = ImageFormatChoice::jpeg;
  std::vector<std::string> asked;
  // Notes each path before answering, which lets the test check the names tried and their order.
  // The list is captured by reference and must be cleared before a step that checks it again.
  const TakenTest taken = [&](const std::filesystem::path& p) {
    asked.push_back(p.string());
    return p == "/p/photo.jpg";
  };
  // The first candidate /p/photo.jpg is reported as taken. Numbering starts at 2, so /p/photo
  // 2.jpg is asked next, is free, and becomes the output.
  Plan plan = plan_item(item, recipe, taken, false);
  EXPECT_EQ(plan.output_path, "/p/photo 2.jpg");
  // Exactly two questions: the search ends at the first free name.
  EXPECT_EQ(asked, (std::vector<std::string>{"/p/photo.jpg", "/p/photo 2.jpg"}));

  // Same-format replace: the own path, the taken test is not asked.
  asked.clear();
  // The output mode has not been touched yet, so this runs with the recipe's default one.
  recipe.image.format = ImageFormatChoice::keep;
  plan = plan_item(item, recipe, taken, false);
  EXPECT_EQ(plan.output_path, "/p/photo.png");
  EXPECT_TRUE(asked.empty());

  // Beside with an empty suffix: the own path counts as taken.
  recipe.output.mode = OutputMode::beside;
  // Without a suffix the candidate is the source file itself. No taken test is passed, so it is
  // the planner alone that steps on to the number 2 and keeps the original from being overwritten.
  recipe.output.suffix = "";
  plan = plan_item(item, recipe, nullptr, false);
  EXPECT_EQ(plan.output_path, "/p/photo 2.png");

  // Naming failure: a plan without output path, otherwise complete.
  recipe.output.mode = OutputMode::folder;
  // No folder is set in the recipe, so no path can be built. The action is still compress: a
  // missing output path does not mean that the item is skipped, and users of a plan have to check
  // it separately.
  plan = plan_item(item, recipe, nullptr, false);
  EXPECT_EQ(plan.action, PlanAction::compress);
  EXPECT_FALSE(plan.output_path.has_value());
}

// Fills the plan by hand, so the JSON form is checked without the planner. The text must match
// exactly, with the keys in alphabetical order and no spaces.
TEST(PlanRecord, JsonForm) {
  Plan plan;
  plan.id = "i3";
  plan.action = PlanAction::convert;
  plan.engine = "video";
  // An example where enumerator and text differ: threeGp is written as "3gp".
  plan.target_format = F::threeGp;
  plan.target_ext = "3gp";
  plan.target_codec = "hevc";
  plan.output_path = "/p/v.3gp";
  plan.notes = {Note::legacyToMp4, Note::hevcForHdr};
  EXPECT_EQ(plan_to_json(plan).dump(),
            R"({"action":"convert","engine":"video","id":"i3","notes":["legacyToMp4","hevcForHdr"],)"
            R"("outputPath":"/p/v.3gp","targetCodec":"hevc","targetExt":"3gp","targetFormat":"3gp"})");
  // Members without a value are left out instead of being written as null, so outputPath and
  // targetCodec are absent. The notes stay as an empty array, and "/p/a" has no extension, which
  // gives an empty targetExt.
  const Plan skip = skip_plan(test::make_item("/p/a", F::unknown, "i4"), "none", S::unsupported);
  EXPECT_EQ(serialize_plan({skip}).dump(),
            R"([{"action":"skip","engine":"none","id":"i4","notes":[],"skipReason":"unsupported",)"
            R"("targetExt":"","targetFormat":"unknown"}])");
  // Turns the values 0 to 16 into names and back. The limit is a plain number, so it has to grow
  // with the enum for a new note to be covered; the same goes for the 10 skip reasons below.
  for (int n = 0; n < 17; ++n)
    EXPECT_EQ(note_from_name(note_name(static_cast<Note>(n))), static_cast<Note>(n));
  for (int r = 0; r < 10; ++r)
    EXPECT_EQ(skip_reason_from_name(skip_reason_name(static_cast<S>(r))), static_cast<S>(r));
  // A round trip also passes when a name is misspelt the same way in both directions. These checks
  // fix some names as text, since the names go into the JSON.
  EXPECT_EQ(note_name(Note::legacyToFlac), "legacyToFlac");
  EXPECT_EQ(note_name(Note::subtitlesDropped), "subtitlesDropped");
  EXPECT_EQ(note_name(Note::pagesSampled), "pagesSampled");
  EXPECT_EQ(skip_reason_name(S::noAudio), "noAudio");
}

// The source's extension is kept, with its case, when the target is the item's own format and the
// extension belongs to that format. Otherwise the usual extension of the target is expected.
TEST(OutputExtFor, Table) {
  struct Case {
    const char* name;
    // The format the item really has, against the target in the next member. Keeping needs both to
    // agree: clip.xyz gives "xyz" from otherVideo to otherVideo, but nothing from mp4 to
    // otherVideo.
    F item_format;
    F format;
    // Empty when the name offers nothing to keep and the target has no usual extension to fall
    // back on.
    const char* expected;
  } cases[] = {
      {"photo.JPEG", F::jpeg, F::jpeg, "JPEG"},
      {"IMG_1.JPG", F::jpeg, F::jpeg, "JPG"},
      {"photo.jpg", F::png, F::png, "png"},
      {"photo.jpg", F::jpeg, F::png, "png"},
      {".jpg", F::jpeg, F::jpeg, "jpg"},
      {"photo.", F::jpeg, F::jpeg, "jpg"},
      {"photo.png", F::jpeg, F::jpeg, "jpg"},  // extension not of the format
      {"clip.xyz", F::otherVideo, F::otherVideo, "xyz"},
      {"clip", F::otherVideo, F::otherVideo, ""},
      {"clip.xyz", F::mp4, F::otherVideo, ""},
      {"shot.CR3", F::raw, F::raw, "CR3"},
      {"a.tar.gz", F::unknown, F::unknown, "gz"},
      {"song.M4B", F::m4a, F::m4a, "M4B"},
      {"v.m2ts", F::ts, F::mp4, "mp4"},
      {"v.3g2", F::threeGp, F::threeGp, "3g2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Item item = make_item(std::string("/p/") + c.name, c.item_format);
    EXPECT_EQ(output_ext_for(item, c.format), c.expected);
  }
}

}  // namespace
}  // namespace qm
