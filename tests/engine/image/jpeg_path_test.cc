#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "engine/image/jpeg/jpeg_codec.h"
#include "engine/image/jpeg/jpeg_driver.h"
#include "engine/image/jpeg/jpeg_markers.h"
#include "engine/image/jpeg/jpeg_search.h"
#include "engine/image/jpeg/jpeg_transcode.h"
#include "engine/image/jpeg/looks_like_graphics.h"
#include "engine/image/quality_search.h"
#include "jobs/spare_lanes.h"
#include "support/jpeg_bytes.h"
#include "support/plain_jpeg.h"
#include "support/png_images.h"

namespace qm {
namespace {

using test::JpegSpace;
using test::JpegSpec;

std::string repeat(size_t n, char c) { return std::string(n, c); }

// The quality (bisected over 1 to 100) and encode of the lowest quality whose encode scores at
// least `score`; quality 0 when even 100 does not.
std::pair<int, std::string> lowest_scoring_as_well(const std::function<std::string(int)>& encode,
                                                   const MetricReference& reference, double score) {
  auto scores_as_well = [&](const std::string& bytes) {
    return *compare_images(reference, *decode_jpeg(bytes), never_cancelled) >= score;
  };
  if (!scores_as_well(encode(100))) return {0, {}};
  int low = 1, high = 100;  // high scores as well
  while (low < high) {
    const int mid = (low + high) / 2;
    if (scores_as_well(encode(mid))) high = mid;
    else low = mid + 1;
  }
  return {high, encode(high)};
}

TEST(JpegMarkers, SizesOrderAndChunks) {
  struct Case {
    const char* name;
    KeptMetadata kept;
    std::vector<std::pair<uint8_t, size_t>> expected;  // code, payload size
  };
  const std::string icc(200'000, 'i');
  const std::vector<Case> cases = {
      {"largest exif", {{}, repeat(65'527, 'e'), {}}, {{0xE1, 65'533}}},
      {"exif one byte over; xmp and icc still written",
       {std::string(100, 'i'), repeat(65'528, 'e'), std::string("<x/>")},
       {{0xE1, 29 + 4}, {0xE2, 14 + 100}}},
      {"largest xmp", {{}, {}, repeat(65'504, 'x')}, {{0xE1, 65'533}}},
      {"xmp one byte over", {{}, {}, repeat(65'505, 'x')}, {}},
      {"icc in four chunks",
       {icc, {}, {}},
       {{0xE2, 14 + 65'519}, {0xE2, 14 + 65'519}, {0xE2, 14 + 65'519}, {0xE2, 14 + 3'443}}},
      {"empty icc", {std::string(), {}, {}}, {}},
      {"order exif xmp icc", {std::string("P"), std::string("II*\0", 4), std::string("X")},
       {{0xE1, 10}, {0xE1, 30}, {0xE2, 15}}},
      {"icc beyond 255 chunks left out", {std::string(255 * 65'519 + 1, 'i'), {}, {}}, {}},
  };
  for (const auto& c : cases) {
    const auto markers = write_jpeg_markers(c.kept);
    ASSERT_EQ(markers.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < markers.size(); ++i) {
      EXPECT_EQ(markers[i].code, c.expected[i].first) << c.name << " " << i;
      EXPECT_EQ(markers[i].payload.size(), c.expected[i].second) << c.name << " " << i;
    }
  }
  // The chunks are numbered from 1 and put back together give the profile.
  const auto chunks = write_jpeg_markers(KeptMetadata{icc, {}, {}});
  std::string joined;
  for (size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].payload.substr(0, 12), std::string("ICC_PROFILE\0", 12));
    EXPECT_EQ(uint8_t(chunks[i].payload[12]), i + 1);
    EXPECT_EQ(uint8_t(chunks[i].payload[13]), 4);
    joined += chunks[i].payload.substr(14);
  }
  EXPECT_EQ(joined, icc);
  EXPECT_EQ(write_jpeg_markers(KeptMetadata{{}, std::string("II*\0", 4), {}})[0].payload,
            std::string("Exif\0\0II*\0", 10));
}

TEST(JpegCodec, GreyColourAndFailures) {
  const RgbaImage photo = *decode_jpeg(test::make_test_jpeg({}));
  EXPECT_FALSE(photo.grey);
  RgbaImage grey = photo;
  grey.grey = true;
  for (const bool is_grey : {false, true}) {
    const RgbaImage& in = is_grey ? grey : photo;
    auto bytes = encode_jpeg(in, JpegChroma::full, {}, 100.0f);
    ASSERT_TRUE(bytes.ok());
    const auto header = read_jpeg_header(*bytes);
    ASSERT_TRUE(header.ok());
    EXPECT_EQ(header->grey, is_grey);
    EXPECT_EQ(header->width, 64u);
    EXPECT_FALSE(header->cmyk);
    const auto back = decode_jpeg(*bytes);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->grey, is_grey);
    EXPECT_EQ(back->width, 64u);
    EXPECT_EQ(back->height, 48u);
    // One component fed with the red samples.
    EXPECT_NEAR((*back->bits8())[0], (*in.bits8())[0], 3) << is_grey;
    EXPECT_EQ((*back->bits8())[3], 255);
  }
  // 4:2:0 is smaller than 4:4:4 at the same quality.
  EXPECT_LT(encode_jpeg(photo, JpegChroma::half, {}, 80.9f)->size(), encode_jpeg(photo, JpegChroma::full, {}, 80.0f)->size());
  EXPECT_EQ(*encode_jpeg(photo, JpegChroma::full, {}, 80.9f), *encode_jpeg(photo, JpegChroma::full, {}, 80.0f));

  const auto cmyk = read_jpeg_header(test::make_test_jpeg({.space = JpegSpace::cmyk}));
  ASSERT_TRUE(cmyk.ok());
  EXPECT_TRUE(cmyk->cmyk);

  const std::string tables_only("\xFF\xD8\xFF\xD9", 4);
  EXPECT_EQ(decode_jpeg(tables_only).error(),
            core_error(ErrorCode::engine_failed, "no image in the JPEG file"));
  for (const std::string& bad : {std::string("not a jpeg"), std::string(), tables_only}) {
    const auto h = read_jpeg_header(bad);
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().code, ErrorCode::engine_failed);
    EXPECT_EQ(h.error().message.rfind("The JPEG file ", 0), 0u) << h.error().message;
    EXPECT_NE(h.error().message.find(" (libjpeg: "), std::string::npos) << h.error().message;
  }
  EXPECT_EQ(decode_jpeg("garbage").error().code, ErrorCode::engine_failed);
}

// A baseline frame header of any size followed by a few bytes of scan.
std::string huge_header(uint16_t w, uint16_t h) {
  std::string b("\xFF\xD8", 2);
  b += std::string("\xFF\xDB\x00\x43\x00", 5) + std::string(64, '\x01');
  b += std::string("\xFF\xC0\x00\x0B\x08", 5);
  b += char(h >> 8), b += char(h & 0xFF), b += char(w >> 8), b += char(w & 0xFF);
  b += std::string("\x01\x01\x11\x00", 4);
  b += std::string("\xFF\xC4\x00\x14\x00\x01", 6) + std::string(15, '\0') + std::string("\x00", 1);
  b += std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10) + "\x12\x34\x56";
  return b;
}

// The DC entry and the AC entries of each table in a file's DQT segments, in table order.
std::vector<std::pair<int, std::vector<int>>> dqt_tables(const std::string& jpeg) {
  std::vector<std::pair<int, std::vector<int>>> out;
  const auto at = [&](size_t i) { return int(uint8_t(jpeg[i])); };
  for (size_t i = 2; i + 4 <= jpeg.size() && at(i) == 0xFF && at(i + 1) != 0xDA;) {
    const size_t length = size_t(at(i + 2)) << 8 | size_t(at(i + 3));
    if (at(i + 1) == 0xDB)
      for (size_t p = i + 4; p < i + 2 + length;) {
        const bool wide = at(p) >> 4;
        const auto entry = [&](int k) { return wide ? at(p + 1 + 2 * k) << 8 | at(p + 2 + 2 * k) : at(p + 1 + k); };
        std::vector<int> ac;
        for (int k = 1; k < 64; ++k) ac.push_back(entry(k));
        out.push_back({entry(0), std::move(ac)});
        p += 1 + (wide ? 128 : 64);
      }
    i += 2 + length;
  }
  return out;
}

// A finer DC quality takes each table's DC step from that quality and keeps the AC steps of the
// quality itself, in every chroma and table set; one at or under the quality changes nothing.
TEST(JpegCodec, FinerDcSteps) {
  const RgbaImage image = test::rgba8_image(64, 48, test::natural_photo(64, 48, 1));
  for (const JpegChroma chroma : {JpegChroma::half, JpegChroma::wide, JpegChroma::coarse})
    for (const JpegProfile profile : {JpegProfile::best, JpegProfile::standard}) {
      SCOPED_TRACE(std::to_string(int(chroma)) + " profile " + std::to_string(int(profile)));
      const auto coarse = dqt_tables(*encode_jpeg(image, chroma, {}, 60.0f, profile));
      const auto fine = dqt_tables(*encode_jpeg(image, chroma, {}, 80.0f, profile));
      const auto split = dqt_tables(*encode_jpeg(image, chroma, {}, 60.0f, profile, {}, 80));
      ASSERT_EQ(split.size(), 2u);
      ASSERT_EQ(coarse.size(), 2u);
      ASSERT_EQ(fine.size(), 2u);
      for (size_t t = 0; t < 2; ++t) {
        EXPECT_EQ(split[t].first, fine[t].first);
        EXPECT_LT(split[t].first, coarse[t].first);
        EXPECT_EQ(split[t].second, coarse[t].second);
      }
      EXPECT_EQ(*encode_jpeg(image, chroma, {}, 60.0f, profile, {}, 60), *encode_jpeg(image, chroma, {}, 60.0f, profile));
    }
}

TEST(JpegTranscode, PixelsMarkersAndLimits) {
  const std::string exif = std::string("Exif\0\0", 6) + "MM\0*" + std::string(12, '\0');
  const std::string xmp = std::string("http://ns.adobe.com/xap/1.0/\0", 29) + "<x:xmpmeta/>";
  const std::string icc = std::string("ICC_PROFILE\0\x01\x01", 14) + "profile";
  const std::string mpf = std::string("MPF\0", 4) + "MM\0*";
  const std::string adobe = std::string("Adobe\0\x64\0\0\0\0\x01", 12);
  JpegSpec spec;
  spec.segments = {{JPEG_COM, "a comment"}, {JPEG_APP0 + 3, "app3 data"}, {JPEG_APP0 + 1, exif},
                   {JPEG_APP0 + 1, xmp},    {JPEG_APP0 + 2, icc},        {JPEG_APP0 + 2, mpf},
                   {JPEG_APP0 + 14, adobe}};
  const std::string source = test::make_test_jpeg(spec);
  const KeptMetadata kept{std::string("new profile"), std::string("II*\0new", 7), {}};

  struct Case {
    MetadataPolicy policy;
    std::vector<std::pair<uint8_t, std::string>> app_segments;  // APPn and COM, in order
  };
  const std::vector<Case> cases = {
      {MetadataPolicy::keep,
       {{0xE0, "JFIF"}, {0xE1, "Exif"}, {0xE2, "ICC_PROFILE"}, {0xFE, "a comment"}, {0xE3, "app3 data"}}},
      {MetadataPolicy::strip, {{0xE0, "JFIF"}, {0xE1, "Exif"}, {0xE2, "ICC_PROFILE"}}},
  };
  for (const auto& c : cases)
   for (const RewriteScans search_scans :
        {RewriteScans::searched, RewriteScans::fixed, RewriteScans::banded, RewriteScans::sequential}) {
    auto out = transcode_jpeg_lossless(source, c.policy, kept, {}, search_scans);
    ASSERT_TRUE(out.ok()) << out.error().message;
    std::vector<std::pair<uint8_t, std::string>> seen;
    for (const auto& [marker, payload] : test::jpeg_segments_of(*out))
      if ((marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE) {
        const size_t keep = marker == 0xFE || marker == 0xE3 ? payload.size()
                            : marker == 0xE2                 ? 11
                                                             : 4;
        seen.emplace_back(marker, payload.substr(0, keep));
      }
    EXPECT_EQ(seen, c.app_segments) << int(c.policy) << int(search_scans);
    // Same pixels; progressive but for the sequential rewrite.
    EXPECT_TRUE(pixels_identical(*decode_jpeg(*out), *decode_jpeg(source)));
    const bool progressive = search_scans != RewriteScans::sequential;
    EXPECT_EQ(out->find("\xFF\xC2") != std::string::npos, progressive);
  }

  // A frame too large for the pixel limit fails before any coefficient is allocated.
  EXPECT_EQ(transcode_jpeg_lossless(huge_header(60000, 60000), MetadataPolicy::keep, {}).error(),
            core_error(ErrorCode::engine_failed, "image too large (60000×60000)"));
}

// Sources over two steps of rows, so the banded rewrite has bands to choose its scans on: each
// sampling, and one whose last band the picture's bottom cuts.
std::vector<std::pair<const char*, std::string>> sources_with_bands() {
  const std::vector<uint8_t> rgb = test::photo_rgb(72, 1100);
  return {
      {"4:2:0 with bands", test::plain_jpeg(rgb.data(), 72, 1100, 3, JCS_RGB)},
      {"4:4:4 with bands", test::plain_jpeg(rgb.data(), 72, 1100, 3, JCS_RGB, {.full_chroma = true})},
      {"4:2:0, last band cut", test::plain_jpeg(rgb.data(), 72, 1060, 3, JCS_RGB)},
      {"grey with bands", test::make_test_jpeg({.width = 40, .height = 1037, .space = test::JpegSpace::grey})},
  };
}

// Every progression keeps the source's pixels, whatever the sampling and whether the picture has
// bands (over two steps of rows) for `banded` to choose its scans on, their last one cut short.
TEST(JpegTranscode, EveryProgressionKeepsThePixels) {
  std::vector<std::pair<const char*, std::string>> sources = sources_with_bands();
  sources.emplace_back("no bands", test::make_test_jpeg({.width = 40, .height = 1024}));
  for (const auto& [name, source] : sources)
    for (const RewriteScans scans :
         {RewriteScans::fixed, RewriteScans::searched, RewriteScans::banded, RewriteScans::sequential}) {
      auto out = transcode_jpeg_lossless(source, MetadataPolicy::keep, {}, {}, scans);
      ASSERT_TRUE(out.ok()) << name << out.error().message;
      EXPECT_TRUE(pixels_identical(*decode_jpeg(*out), *decode_jpeg(source))) << name << int(scans);
      const std::vector<JpegScan> written = read_jpeg_scans(*out);
      EXPECT_FALSE(written.empty()) << name << int(scans);
      // The sequential rewrite is one scan of every component.
      if (scans == RewriteScans::sequential) {
        ASSERT_EQ(written.size(), 1u) << name;
        EXPECT_EQ(written[0].components, std::string_view(name).starts_with("grey") ? 1 : 3) << name;
        EXPECT_EQ(written[0].se, 63) << name;
      }
    }
}

// The two sets of bands search their scans side by side when lanes are lent, and the picture's
// scans are written in shares by objects side by side; in order on the job's thread when no lane
// is lent: the same file either way, for every sampling and band layout.
TEST(JpegTranscode, BandScansWriteTheSameFileWithLanesLentOrNot) {
  std::vector<std::pair<const char*, std::string>> sources = sources_with_bands();
  // Its scans refine bits an earlier scan sent, so a share writes that scan too.
  const std::vector<uint8_t> rgb = test::photo_rgb(72, 1100);
  sources.emplace_back("4:2:0 at quality 100, refined",
                       test::plain_jpeg(rgb.data(), 72, 1100, 3, JCS_RGB, {.quality = 100}));
  for (const auto& [name, source] : sources) {
    std::string written[2];
    for (const unsigned spare : {0u, 3u}) {
      set_spare_lanes(spare);
      auto out = transcode_jpeg_lossless(source, MetadataPolicy::keep, {}, {}, RewriteScans::banded);
      set_spare_lanes(0);
      ASSERT_TRUE(out.ok()) << name << out.error().message;
      written[spare ? 1 : 0] = std::move(*out);
    }
    EXPECT_EQ(written[0], written[1]) << name;
    EXPECT_TRUE(pixels_identical(*decode_jpeg(written[1]), *decode_jpeg(source))) << name;
    if (std::string_view(name).ends_with("refined")) {
      const std::vector<JpegScan> scans = read_jpeg_scans(written[1]);
      EXPECT_TRUE(std::any_of(scans.begin(), scans.end(), [](const JpegScan& scan) { return scan.ah > 0; }));
    }
  }
}

// A damaged file fails in plain words, libjpeg's own text formatted after them, never a bare
// message number.
TEST(JpegTranscode, DamagedFilesFailWithTheLibraryText) {
  const std::string good = test::make_test_jpeg({});
  // An unknown marker right after SOI, as a damaged camera file has.
  const std::string unknown_marker = good.substr(0, 2) + "\xFF\xF0" + good.substr(2);
  // A second SOI where the frame header should come.
  const std::string two_soi = good.substr(0, 2) + "\xFF\xD8" + good.substr(2);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not a jpeg at all",
       "The JPEG file is damaged: it does not begin as a JPEG file does (libjpeg: Not a JPEG "
       "file: starts with 0x6e 0x6f)"},
      {unknown_marker,
       "The JPEG file is damaged: it holds an unknown marker (libjpeg: Unsupported marker type "
       "0xf0)"},
      {two_soi,
       "The JPEG file is damaged: it begins twice (libjpeg: Invalid JPEG file structure: two SOI "
       "markers)"},
  };
  for (const auto& [bytes, message] : cases) {
    const auto broken = transcode_jpeg_lossless(bytes, MetadataPolicy::keep, {});
    ASSERT_FALSE(broken.ok()) << message;
    EXPECT_EQ(broken.error(), core_error(ErrorCode::engine_failed, message));
  }
}

TEST(JpegTranscode, CmykAdobeMarkerFollowsTheSource) {
  for (const bool adobe : {true, false}) {
    const std::string source = test::make_test_jpeg({.space = JpegSpace::cmyk, .adobe = adobe});
    auto out = transcode_jpeg_lossless(source, MetadataPolicy::keep, {});
    ASSERT_TRUE(out.ok());
    int adobe_markers = 0;
    for (const auto& [marker, payload] : test::jpeg_segments_of(*out))
      adobe_markers += marker == 0xEE && payload.rfind("Adobe", 0) == 0;
    EXPECT_EQ(adobe_markers, adobe ? 1 : 0);
  }
}

TEST(JpegSourceMarkers, CopyRules) {
  const std::vector<std::tuple<int, std::string, bool>> cases = {
      {0xE0, std::string("JFIF\0", 5), false},  {0xE0, std::string("JFXX\0", 5), false},
      {0xE0, "JFIFX", true},                    {0xE1, std::string("Exif\0\0", 6), false},
      {0xE1, std::string(kXmpId) + "<x/>", false}, {0xE1, std::string(kExtendedXmpId), false},
      {0xE1, "Other", true},                    {0xE2, std::string("ICC_PROFILE\0", 12), false},
      {0xE2, std::string("MPF\0", 4), false},   {0xE2, "FPXR", true},
      {0xEE, "Adobe", false},                   {0xED, "Photoshop 3.0", true},
      {0xFE, "comment", true},                  {0xE3, "", true},
  };
  for (const auto& [code, payload, copied] : cases)
    EXPECT_EQ(copy_source_marker(code, payload, unsigned(payload.size())), copied) << code << payload;
  EXPECT_FALSE(copy_source_marker(0xFE, "cut", 10));
}

// The job's lossless rewrite: the smaller of the fixed and the searched progressions.
std::string smaller_rewrite(const std::string& source) {
  const std::string fixed = *transcode_jpeg_lossless(source, MetadataPolicy::keep, {}, {}, RewriteScans::fixed);
  const std::string searched =
      *transcode_jpeg_lossless(source, MetadataPolicy::keep, {}, {}, RewriteScans::banded);
  return searched.size() < fixed.size() ? searched : fixed;
}

ImageEncodeOptions score_goal(double target) {
  ImageEncodeOptions o;
  o.goal = QualityGoal::target_score(target);
  return o;
}

// A Score search is bounded by the quick sequential rewrite; where no lossy candidate beats it
// the output is still the smallest rewrite (the searched one, or the sequential one where that
// is smaller), never larger than the smaller of the fixed and searched ones.
TEST(CompressJpeg, RewriteThatWinsIsTheSmallest) {
  const std::vector<uint8_t> rgb = test::photo_rgb(320, 480);
  struct Source {
    const char* name;
    std::string bytes;
    bool searched_smaller;  // the searched rewrite is the smaller: the sequential one is not kept
  };
  const Source sources[] = {
      {"coarse photo", test::plain_jpeg(rgb.data(), 320, 480, 3, JCS_RGB, {.quality = 40}), true},
      {"coarse small", test::make_test_jpeg({.width = 160, .height = 120, .quality = 40}), false},
  };
  for (const auto& [name, source, searched_smaller] : sources) {
    SCOPED_TRACE(name);
    ImageEncodeOptions o = score_goal(97.0);
    const auto r = compress_jpeg(o, source);
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_EQ(r->score, 100.0);
    const std::string sequential =
        *transcode_jpeg_lossless(source, MetadataPolicy::keep, {}, {}, RewriteScans::sequential);
    const std::string searched = *transcode_jpeg_lossless(source, MetadataPolicy::keep, {}, {}, RewriteScans::banded);
    ASSERT_EQ(searched.size() < sequential.size(), searched_smaller);
    EXPECT_EQ(r->bytes, searched_smaller ? searched : sequential);
    EXPECT_LE(r->bytes.size(), smaller_rewrite(source).size());
    EXPECT_TRUE(pixels_identical(*decode_jpeg(r->bytes), *decode_jpeg(source)));
  }
}

TEST(CompressJpeg, GoalsAndSizes) {
  const std::string photo = test::make_test_jpeg({.width = 160, .height = 120, .quality = 95});
  const std::string transcoded = smaller_rewrite(photo);
  {  // Lossless: the smaller of the two rewrites alone.
    ImageEncodeOptions o;
    o.goal = QualityGoal::lossless();
    const auto r = compress_jpeg(o, photo);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->bytes, transcoded);
    EXPECT_EQ(r->score, 100.0);
    EXPECT_EQ(r->format, FileFormat::jpeg);
    EXPECT_EQ(o.probes, 2u);
  }
  {  // A transcode that fits the budget wins over smaller lossy candidates of lower score.
    ImageEncodeOptions o;
    o.goal = QualityGoal::max_bytes(transcoded.size());
    const auto r = compress_jpeg(o, photo);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->bytes, transcoded);
    EXPECT_EQ(r->score, 100.0);
    EXPECT_GT(o.probes, 1u);
  }
  {  // Score: some output at or above the target less half a point, no larger than the source.
    ImageEncodeOptions o = score_goal(80.0);
    const auto r = compress_jpeg(o, photo);
    ASSERT_TRUE(r.ok());
    EXPECT_GE(r->score, 79.5);
    EXPECT_LT(r->bytes.size(), transcoded.size());
    EXPECT_EQ(read_jpeg_header(r->bytes)->width, 160u);
  }
  {  // CMYK with a smaller maximum edge keeps its size: the transcode.
    const std::string cmyk = test::make_test_jpeg({.width = 80, .height = 40, .space = JpegSpace::cmyk});
    ImageEncodeOptions o = score_goal(85.0);
    o.max_edge = 20;
    const auto r = compress_jpeg(o, cmyk);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->bytes, smaller_rewrite(cmyk));
    EXPECT_EQ(read_jpeg_header(r->bytes)->width, 80u);
  }
  {  // Cancelled before the decode of the search.
    ImageEncodeOptions o = score_goal(85.0);
    o.cancel = [] { return true; };
    const auto r = compress_jpeg(o, photo);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_cancelled());
  }
  {  // An unreadable header ends the driver with its error.
    ImageEncodeOptions o = score_goal(85.0);
    const auto r = compress_jpeg(o, "nope");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().error.code, ErrorCode::engine_failed);
  }
}

// A grainy camera JPEG (baseline, standard tables, quality 92). With mozjpeg's tables its grain
// needs qualities above 95 to reach high targets; whatever the target, the job's output reaches
// it and is no larger than the lossless rewrite, itself smaller than the file.
TEST(CompressJpeg, GrainyPhotoReachesHighTargets) {
  const RgbaImage grainy = test::rgba8_image(256, 192, test::grainy_photo(256, 192));
  const std::string source = *encode_jpeg(grainy, JpegChroma::half, {}, 92.0f, JpegProfile::sequential);
  const auto transcoded = *transcode_jpeg_lossless(source, MetadataPolicy::keep, {});
  ASSERT_LT(transcoded.size(), source.size());
  {
    ImageEncodeOptions o = score_goal(89.0);
    auto found = search_jpeg(o, *decode_jpeg(source), {});
    ASSERT_TRUE(found.ok());
    const auto passing = std::find_if(found->begin(), found->end(),
                                      [&](const Candidate& c) { return o.goal.passes(c.score); });
    ASSERT_NE(passing, found->end());
    // mozjpeg's tables above 95, or the standard ones.
    const RgbaImage image = *decode_jpeg(source);
    EXPECT_TRUE(passing->quality > 95u ||
                passing->bytes == *encode_jpeg(image, JpegChroma::half, {}, float(passing->quality), JpegProfile::standard))
        << passing->quality;
  }
  for (const double target : {87.0, 89.0}) {
    ImageEncodeOptions o = score_goal(target);
    const auto r = compress_jpeg(o, source);
    ASSERT_TRUE(r.ok());
    EXPECT_GE(r->score, target - 0.5);
    EXPECT_LE(r->bytes.size(), transcoded.size()) << target;
  }
}

// A camera JPEG of a photo (standard tables, quality 92) rewrites losslessly into fewer bytes
// than mozjpeg's encode of the quality its search needs; the standard tables still pass under
// the rewrite, so the job ends smaller than it.
TEST(CompressJpeg, SmallerThanTheLosslessRewriteWhereTheStandardTablesAllow) {
  const RgbaImage photo = test::rgba8_image(1024, 768, test::grainy_photo(1024, 768));
  const std::string source = test::plain_jpeg(photo, {.quality = 92});
  const auto transcoded = *transcode_jpeg_lossless(source, MetadataPolicy::keep, {});
  ImageEncodeOptions o = score_goal(87.0);
  const auto r = compress_jpeg(o, source);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(o.goal.passes(r->score));
  EXPECT_LT(r->bytes.size(), transcoded.size());
}

// A photo over the maximum edge is decoded, fitted and searched; no transcode exists, and
// a target that no probe reaches gets the quality-100 full-chroma encode.
TEST(CompressJpeg, ResizedWithoutPassingProbeGetsQuality100) {
  const std::string big = test::make_test_jpeg({.width = 400, .height = 300, .quality = 90});
  ImageEncodeOptions o = score_goal(100.0);
  o.max_edge = 200;
  const auto r = compress_jpeg(o, big);
  ASSERT_TRUE(r.ok());
  const auto fitted = fit_within_max_edge(200, *decode_jpeg(big));
  ASSERT_TRUE(fitted.ok());
  EXPECT_EQ(fitted->first.width, 200u);
  EXPECT_EQ(fitted->first.height, 150u);
  EXPECT_EQ(r->bytes, *encode_jpeg(fitted->first, JpegChroma::full, {}, 100.0f));
  EXPECT_LT(r->score, 99.5);
}

TEST(JpegSearch, FullChromaWhenSubsampledCannotReachTheGoal) {
  const RgbaImage image = test::photo_with_saturated_patch();
  ASSERT_FALSE(looks_like_graphics(image));
  // 4:2:0 scores about 65 at quality 100 here; 4:4:4 reaches 75 near 92.
  ImageEncodeOptions o = score_goal(75.0);
  auto found = search_jpeg(o, image, {});
  ASSERT_TRUE(found.ok());
  const Candidate* passing = nullptr;
  for (const Candidate& c : *found)
    if (c.score >= 74.5 && (!passing || c.bytes.size() < passing->bytes.size())) passing = &c;
  ASSERT_NE(passing, nullptr);
  EXPECT_LT(passing->quality, 95u);
}

// The search probes with the quick profile, but what it hands back is the best profile's encode
// at the chosen quality, scored again, and it reaches the target.
TEST(JpegSearch, OutputIsTheBestProfileAndPasses) {
  const RgbaImage photo = test::rgba8_image(160, 120, test::natural_photo(160, 120, 5));
  const MetricReference reference = prepare_reference(photo);
  for (const double target : {85.0, 75.0}) {
    SCOPED_TRACE(target);
    ImageEncodeOptions o = score_goal(target);
    auto found = search_jpeg(o, photo, {});
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found->size(), 1u);
    const Candidate& c = (*found)[0];
    EXPECT_TRUE(o.goal.passes(c.score)) << c.score;
    const float q = float(c.quality);
    const bool full = c.bytes == *encode_jpeg(photo, JpegChroma::full, {}, q);
    EXPECT_TRUE(full || c.bytes == *encode_jpeg(photo, JpegChroma::half, {}, q)) << c.quality;
    EXPECT_NE(c.bytes, *encode_jpeg(photo, chroma_of(full), {}, q, JpegProfile::probe));
    EXPECT_EQ(c.score, *compare_images(reference, *decode_jpeg(c.bytes), never_cancelled));
  }
}

// Grain at a high target costs mozjpeg's tables with trellis more bytes than the standard
// tables: the search hands back the standard profile's encode, scored on its own pixels, passing,
// and smaller than every best-profile encode of the picture scoring as well.
TEST(JpegSearch, StandardTablesWhereTheyAreSmaller) {
  for (const bool grey : {true, false}) {
    SCOPED_TRACE(grey ? "grey" : "colour");
    RgbaImage grainy = test::rgba8_image(192, 160, test::grainy_photo(192, 160));
    if (grey) {
      Bits8& px = std::get<Bits8>(grainy.pixels);
      for (size_t i = 0; i < px.size(); i += 4) px[i + 1] = px[i + 2] = px[i];
      grainy.grey = true;
    }
    const MetricReference reference = prepare_reference(grainy);
    ImageEncodeOptions o = score_goal(85.0);
    auto found = search_jpeg(o, grainy, {});
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found->size(), 1u);
    const Candidate& c = (*found)[0];
    EXPECT_TRUE(o.goal.passes(c.score)) << c.score;
    const float q = float(c.quality);
    EXPECT_TRUE(c.bytes == *encode_jpeg(grainy, JpegChroma::half, {}, q, JpegProfile::standard) ||
                c.bytes == *encode_jpeg(grainy, JpegChroma::full, {}, q, JpegProfile::standard))
        << c.quality;
    EXPECT_EQ(c.score, *compare_images(reference, *decode_jpeg(c.bytes), never_cancelled));
    for (uint32_t best_q = 70; best_q <= 100; ++best_q)
      for (const bool full : {false, true}) {
        const std::string best = *encode_jpeg(grainy, chroma_of(full), {}, float(best_q));
        if (*compare_images(reference, *decode_jpeg(best), never_cancelled) >= c.score)
          EXPECT_LT(c.bytes.size(), best.size()) << best_q << (full ? " 4:4:4" : " 4:2:0");
      }
  }
}

// libjpeg-turbo's progressive, optimised encode (`cjpeg -optimize -progressive`), bisected over
// its quality in either chroma to the lowest scoring as well as the search's output, is never
// smaller: on drawings (where optimised progressive coding shrinks the standard tables far more
// than on photos) as on photos; on a photo whose 4:4:4 probe is a little larger than its 4:2:0
// one but ends smaller, and on a drawing of smooth gradients that plain 4:2:0 keeps best.
TEST(JpegSearch, NoPlainEncodeScoringAsWellIsSmaller) {
  struct Case {
    const char* name;
    RgbaImage image;
  };
  const std::vector<Case> cases = {
      {"blocky drawing", test::rgba8_image(256, 192, test::blocky_graphic(256, 192))},
      {"flat drawing", test::rgba8_image(256, 192, test::flat_graphic(256, 192))},
      {"photo", test::rgba8_image(256, 192, test::natural_photo(256, 192, 5))},
      {"photo, 4:4:4 ending smaller", test::rgba8_image(256, 192, test::natural_photo(256, 192, 3))},
      {"low-poly drawing", test::rgba8_image(320, 200, test::low_poly_drawing(320, 200, 2))}};
  for (const Case& c : cases) {
    const MetricReference reference = prepare_reference(c.image);
    for (const double target : {85.0, 75.0}) {
      SCOPED_TRACE(std::string(c.name) + " @" + std::to_string(int(target)));
      ImageEncodeOptions o = score_goal(target);
      auto found = search_jpeg(o, c.image, {});
      ASSERT_TRUE(found.ok());
      ASSERT_EQ(found->size(), 1u);
      const Candidate& ours = (*found)[0];
      EXPECT_TRUE(o.goal.passes(ours.score)) << ours.score;
      for (const bool full : {false, true}) {
        auto plain = [&](int q) {
          return test::plain_jpeg(c.image, {.quality = q, .force_baseline = false, .progressive = true,
                                            .optimize = true, .full_chroma = full});
        };
        const auto [quality, bytes] = lowest_scoring_as_well(plain, reference, ours.score);
        if (quality > 0) EXPECT_LE(ours.bytes.size(), bytes.size()) << quality << (full ? " 4:4:4" : " 4:2:0");
      }
    }
  }
}

// On charts (small coloured marks on flat ground), 4:2:0 blurs the marks' colour and 4:4:4
// spends as many bits on chroma as on luma: the search's output passes and no best-profile
// encode in either, at the lowest quality scoring as well as the output, is smaller.
TEST(JpegSearch, ChartsSmallerThanEitherPlainChroma) {
  for (const uint32_t seed : {1u, 2u}) {
    const RgbaImage chart = test::rgba8_image(320, 240, test::scatter_chart(320, 240, seed));
    const MetricReference reference = prepare_reference(chart);
    for (const double target : {75.0, 85.0}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " @" + std::to_string(int(target)));
      ImageEncodeOptions o = score_goal(target);
      auto found = search_jpeg(o, chart, {});
      ASSERT_TRUE(found.ok());
      ASSERT_EQ(found->size(), 1u);
      const Candidate& ours = (*found)[0];
      EXPECT_TRUE(o.goal.passes(ours.score)) << ours.score;
      EXPECT_EQ(ours.score, *compare_images(reference, *decode_jpeg(ours.bytes), never_cancelled));
      for (const bool full : {false, true}) {
        auto best = [&](int q) { return *encode_jpeg(chart, chroma_of(full), {}, float(q)); };
        const auto [quality, bytes] = lowest_scoring_as_well(best, reference, ours.score);
        if (quality > 0) EXPECT_LE(ours.bytes.size(), bytes.size()) << quality << (full ? " 4:4:4" : " 4:2:0");
      }
    }
  }
}

// A landing stops only where the next lower quality misses: on a chart whose scores bend
// between a missed quality and a passing one (the line through them giving the passing quality
// itself), no quality just under the output's passes in its chroma and profile in fewer bytes.
TEST(JpegSearch, LandsWhileALowerQualityPasses) {
  const RgbaImage chart = test::rgba8_image(640, 480, test::scatter_chart(640, 480, 1));
  const MetricReference reference = prepare_reference(chart);
  ImageEncodeOptions o = score_goal(75.0);
  auto found = search_jpeg(o, chart, {});
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  const Candidate& ours = (*found)[0];
  ASSERT_TRUE(o.goal.passes(ours.score)) << ours.score;
  std::optional<std::pair<JpegChroma, JpegProfile>> made_by;
  for (const JpegChroma chroma : {JpegChroma::half, JpegChroma::full, JpegChroma::wide, JpegChroma::coarse})
    for (const JpegProfile profile : {JpegProfile::best, JpegProfile::standard})
      if (!made_by && *encode_jpeg(chart, chroma, {}, float(ours.quality), profile) == ours.bytes)
        made_by = std::pair{chroma, profile};
  ASSERT_TRUE(made_by.has_value()) << ours.quality;
  for (uint32_t q = ours.quality - 2; q < ours.quality; ++q) {
    const std::string lower = *encode_jpeg(chart, made_by->first, {}, float(q), made_by->second);
    if (o.goal.passes(*compare_images(reference, *decode_jpeg(lower), never_cancelled)))
      EXPECT_GE(lower.size(), ours.bytes.size()) << q << " under " << ours.quality << " at " << ours.score;
  }
}

// A smooth pastel gradient whose score jumps by more than the window at the quality where its
// DC steps coarsen: the output lands within a point of the goal, in no more bytes than the lowest
// whole quality passing in either chroma it may take.
TEST(JpegSearch, SmoothGradientLandsWithFinerDcSteps) {
  const RgbaImage pastel = test::rgba8_image(480, 300, test::pastel_low_poly(480, 300, 3));
  const MetricReference reference = prepare_reference(pastel);
  ImageEncodeOptions o = score_goal(75.0);
  auto found = search_jpeg(o, pastel, {});
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  const Candidate& ours = (*found)[0];
  EXPECT_TRUE(o.goal.passes(ours.score)) << ours.score;
  EXPECT_LE(ours.score, 76.0) << ours.bytes.size() << " B";
  for (const JpegChroma chroma : {JpegChroma::half, JpegChroma::wide}) {
    auto whole = [&](int q) { return *encode_jpeg(pastel, chroma, {}, float(q)); };
    const auto [quality, bytes] = lowest_scoring_as_well(whole, reference, 75.0 - kScoreTolerance);
    EXPECT_LE(ours.bytes.size(), bytes.size()) << quality << " in chroma " << int(chroma);
  }
}

TEST(JpegSearch, GoalMet) {
  const std::vector<Candidate> list = {{std::string(100, 'a'), 84.6, 80}, {std::string(50, 'b'), 70.0, 50}};
  EXPECT_TRUE(goal_met(QualityGoal::lossless(), list));
  EXPECT_FALSE(goal_met(QualityGoal::lossless(), {}));
  EXPECT_TRUE(goal_met(QualityGoal::target_score(85.0), list));
  EXPECT_FALSE(goal_met(QualityGoal::target_score(85.2), list));
  EXPECT_TRUE(goal_met(QualityGoal::max_bytes(50), list));
  EXPECT_FALSE(goal_met(QualityGoal::max_bytes(49), list));
}

}  // namespace
}  // namespace qm
