#include "base/lossy_utf8.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubsequence) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xC0\xAF", R + R},                // overlong: two separate bytes
      {"\xE0\x80\xAF", R + R + R},        // overlong three-byte form
      {"\xED\xA0\x80", R + R + R},        // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xE2\x82" "x", R + "x"},          // truncated sequence is one replacement
      {"\xF0\x9F\x98", R},                // truncated at the end
      {"\x80\x80", R + R},                // lone continuation bytes
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.want) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.want) << c.in;  // valid exactly when kept whole
  }
}

}  // namespace
}  // namespace qm
