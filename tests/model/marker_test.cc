/*
 * Checks the marker's text form and its storage as an extended attribute. The first tests run the
 * decoder and encoder on strings alone; the later ones write real files, register their directory
 * as an allowed root, and then go through write_done_marker and read_done_marker. The attribute
 * tests need that order, because a path outside the roots is refused.
 */
#include "model/marker.h"

#include <stdlib.h>
#include <sys/xattr.h>

#include <limits>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qm {
namespace {

// Accepted are an object with its members in any order and an array in the fixed order mode,
// score, appVersion, at. An object may omit the score or give null; an array needs null to hold
// the place, so three or five elements are refused. Unknown members are skipped, but a repeated
// member, an unknown mode, a wrong type, a leading byte order mark or text after the value refuses
// the whole marker.
TEST(MarkerTest, DecodeTable) {
  const Marker full{"smart", 87.5, "0.6.0", "2025-01-31T09:05:00Z"};
  const Marker no_score{"lossless", std::nullopt, "0.6.0", "2025-01-31T09:05:00Z"};
  struct Case {
    const char* text;
    std::optional<Marker> want;
  } cases[] = {
      {R"({"mode":"smart","score":87.5,"appVersion":"0.6.0","at":"2025-01-31T09:05:00Z"})", full},
      {R"( {"at":"2025-01-31T09:05:00Z","appVersion":"0.6.0","score":87.5,"mode":"smart"} )", full},
      {R"(["smart",87.5,"0.6.0","2025-01-31T09:05:00Z"])", full},
      {R"(["lossless",null,"0.6.0","2025-01-31T09:05:00Z"])", no_score},
      {R"({"mode":"lossless","appVersion":"0.6.0","at":"2025-01-31T09:05:00Z"})", no_score},
      {R"({"mode":"lossless","score":null,"appVersion":"0.6.0","at":"2025-01-31T09:05:00Z"})",
       no_score},
      {R"({"mode":"smart","score":87.5,"appVersion":"0.6.0","at":"2025-01-31T09:05:00Z",
          "future":{"x":[1,2]}})", full},
      // refused
      {R"({"mode":"smart","mode":"smart","appVersion":"0.6.0","at":"x"})", std::nullopt},
      {R"({"mode":"smart","appVersion":"0.6.0"})", std::nullopt},
      {R"({"mode":"fast","appVersion":"0.6.0","at":"x"})", std::nullopt},
      {R"({"mode":"smart","appVersion":"0.6.0","at":"x"} x)", std::nullopt},
      {R"({"mode":"smart","appVersion":"0.6.0","at":"x"}{})", std::nullopt},
      {R"({"mode":"smart","score":"1","appVersion":"0.6.0","at":"x"})", std::nullopt},
      {R"({"mode":1,"appVersion":"0.6.0","at":"x"})", std::nullopt},
      {R"(["smart",null,"0.6.0"])", std::nullopt},
      {R"(["smart",null,"0.6.0","x","y"])", std::nullopt},
      {"not json", std::nullopt},
      {"\xEF\xBB\xBF[\"smart\",null,\"0.6.0\",\"x\"]", std::nullopt},
      {"", std::nullopt},
      {"\"smart\"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_done_marker(c.text), c.want) << c.text;
}

// Attribute values with bytes after a NUL, or a member given twice deeper down, are unreadable:
// the whole value is read, not only what comes before the first NUL.
TEST(MarkerTest, DecodeReadsTheWholeValue) {
  const std::string good =
      R"({"mode":"smart","score":87.5,"appVersion":"0.6.0","at":"2025-01-31T09:05:00Z"})";
  // The refused texts extend this one, so it must decode by itself for their failure to prove
  // anything.
  ASSERT_TRUE(decode_done_marker(good).has_value());
  const std::string refused[] = {
      good + std::string("\0junk", 5),
      good + std::string(" \0", 2),
      std::string("\0", 1) + good,
      R"({"mode":"smart","appVersion":"0.6.0","at":"x","future":{"a":1,"a":2}})",
  };
  for (const std::string& text : refused) EXPECT_FALSE(decode_done_marker(text).has_value()) << text;
}

TEST(MarkerTest, EncodeIsCompactOrderedAndRoundTrips) {
  Marker m{"custom", std::nullopt, "0.6.0", "2025-01-31T09:05:00Z"};
  EXPECT_EQ(encode_done_marker(m),
            R"({"mode":"custom","appVersion":"0.6.0","at":"2025-01-31T09:05:00Z"})");
  m.score = 0.1;
  EXPECT_EQ(encode_done_marker(m),
            R"({"mode":"custom","score":0.1,"appVersion":"0.6.0","at":"2025-01-31T09:05:00Z"})");
  // A whole score is written without a fraction, as 90, and must still read back equal to 90.0.
  m.score = 90.0;
  EXPECT_EQ(decode_done_marker(encode_done_marker(m)), m);
  // The length of 11 takes in each byte from "a" to 0x7f. Quote, backslash and control characters
  // below 0x20 must be escaped, while 0x7f goes out as it is.
  m.app_version = std::string("a\"\\\b\t\n\f\r\x01\x1f\x7f", 11);
  EXPECT_EQ(encode_done_marker(m),
            std::string(R"({"mode":"custom","score":90,"appVersion":"a\"\\\b\t\n\f\r\u0001\u001f)") +
                "\x7f\",\"at\":\"2025-01-31T09:05:00Z\"}");
  EXPECT_EQ(decode_done_marker(encode_done_marker(m)), m);
  // JSON has no NaN, so the encoder writes null, which the decoder takes as no score. item_to_json
  // differs: it drops a non-finite score.
  m.score = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(encode_done_marker(m).find("\"score\":null"), std::string::npos);
}

// The marker on the file at `path`, read the way the probe and the housekeeping read it.
DoneMarkerRead marker_on(const AllowedRoots& roots, const std::filesystem::path& path) {
  // The helper returns a value, so it can't use ASSERT; it records the failure and returns an
  // empty result instead of touching a file that did not open.
  auto file = CheckedFile::open(roots, path.string());
  EXPECT_TRUE(file.ok()) << file.error().message;
  return file.ok() ? read_done_marker(*file) : DoneMarkerRead{};
}

TEST(MarkerTest, AttributeRoundTrip) {
  test::TempDir dir;
  AllowedRoots roots;
  ASSERT_TRUE(add_allowed_root(roots, dir.str()).ok());
  const auto file = dir / "out.jpg";
  test::write_file(file, "x");

  EXPECT_EQ(marker_on(roots, file).marker, std::nullopt);
  // kept tells whether the file system can hold the attribute, not whether a marker is there, so
  // it stays true for a bare file and for unreadable text.
  EXPECT_TRUE(marker_on(roots, file).kept);
  const Marker m = build_done_marker(QualityMode::lossless, std::nullopt);
  EXPECT_EQ(m.mode, "lossless");
  EXPECT_EQ(m.app_version, QM_APP_VERSION);
  // A time such as 2025-01-31T09:05:00Z has 20 characters: whole seconds, in UTC.
  EXPECT_EQ(m.at.size(), 20u);
  ASSERT_EQ(write_done_marker(roots, file.string(), m).value(), true);
  EXPECT_EQ(marker_on(roots, file).marker, m);

  // Values written by hand: an array is read; text that is not a marker is none.
  auto set = [&](const std::string& v) {
    // Flags of 0 create the attribute or replace it, so set can overwrite the marker written
    // above. The size leaves out the terminating NUL.
    ASSERT_EQ(::setxattr(file.c_str(), kDoneMarkerAttr, v.data(), v.size(), 0), 0);
  };
  set(R"(["custom",42,"0.6.0","2025-01-31T09:05:00Z"])");
  EXPECT_EQ(marker_on(roots, file).marker,
            (Marker{"custom", 42.0, "0.6.0", "2025-01-31T09:05:00Z"}));
  set("not json");
  EXPECT_EQ(marker_on(roots, file).marker, std::nullopt);
  EXPECT_TRUE(marker_on(roots, file).kept);

  // A path outside the roots and a missing file inside them must give different error codes.
  EXPECT_EQ(write_done_marker(roots, "/etc/passwd", m).error().code, ErrorCode::access_denied);
  EXPECT_EQ(write_done_marker(roots, (dir / "missing").string(), m).error().code, ErrorCode::io);
}

TEST(MarkerTest, FileSystemWithoutUserAttributes) {
  char tmpl[] = "/dev/shm/qm-marker-XXXXXX";
  // mkdtemp fills in the X's in place, so the path may be built from tmpl only after this call.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir(tmpl);
  AllowedRoots roots;
  ASSERT_TRUE(add_allowed_root(roots, dir.string()).ok());
  test::write_file(dir / "a", "x");
  // Whether this file system takes user attributes depends on the kernel, so the test asks first
  // and derives its expectations from the answer. The probe uses a different attribute name and so
  // can't pass for a marker.
  const auto probe = ::setxattr((dir / "a").c_str(), "user.qm.test", "1", 1, 0);
  const bool supported = probe == 0;
  const auto written = write_done_marker(roots, (dir / "a").string(),
                                         build_done_marker(QualityMode::smart, 1.0));
  // Lack of support is no error: the call succeeds and returns false, and reading then reports
  // kept as false with no marker.
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written, supported);
  const DoneMarkerRead read = marker_on(roots, dir / "a");
  EXPECT_EQ(read.kept, supported);
  EXPECT_EQ(read.marker.has_value(), supported);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qm
