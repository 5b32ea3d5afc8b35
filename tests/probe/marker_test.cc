/*
 * Checks the JSON text of a done marker in both directions. Decoding is lenient about layout but
 * strict about content, and encoding yields one fixed compact form that decodes to an equal
 * Marker, except for a score JSON can't express.
 */
#include "jobs/marker.h"

#include <limits>

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(MarkerTest, DecodeTable) {
  const Marker full{"smart", 87.5, "0.6.0", "2025-01-31T09:05:00Z"};
  const Marker no_score{"lossless", std::nullopt, "0.6.0", "2025-01-31T09:05:00Z"};
  // Objects may reorder keys, add unknown ones and leave out the score; arrays go by position and
  // need exactly four elements. Repeated keys, wrong types, an unlisted mode or anything but
  // blanks after the value refuse the whole text.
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
      {"", std::nullopt},
      {"\"smart\"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_done_marker(c.text), c.want) << c.text;
}

TEST(MarkerTest, EncodeIsCompactOrderedAndRoundTrips) {
  Marker m{"custom", std::nullopt, "0.6.0", "2025-01-31T09:05:00Z"};
  EXPECT_EQ(encode_done_marker(m),
            R"({"mode":"custom","appVersion":"0.6.0","at":"2025-01-31T09:05:00Z"})");
  m.score = 0.1;
  EXPECT_EQ(encode_done_marker(m),
            R"({"mode":"custom","score":0.1,"appVersion":"0.6.0","at":"2025-01-31T09:05:00Z"})");
  // Written as 90 without a fraction, so the decoder must take an integer as a score too.
  m.score = 90.0;
  EXPECT_EQ(decode_done_marker(encode_done_marker(m)), m);
  // The length 11 counts each escaped character once. Control characters below 0x20 come out
  // escaped, 0x7F as it is.
  m.app_version = std::string("a\"\\\b\t\n\f\r\x01\x1f\x7f", 11);
  EXPECT_EQ(encode_done_marker(m),
            std::string(R"({"mode":"custom","score":90,"appVersion":"a\"\\\b\t\n\f\r\u0001\u001f)") +
                "\x7f\",\"at\":\"2025-01-31T09:05:00Z\"}");
  EXPECT_EQ(decode_done_marker(encode_done_marker(m)), m);
  // JSON has no NaN, so null is written, which decodes as no score; hence no round trip here.
  m.score = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(encode_done_marker(m).find("\"score\":null"), std::string::npos);
}

}  // namespace
}  // namespace qm
