/*
 * Checks that two paths count as the same only when their texts match exactly once invalid UTF-8
 * is replaced: no case folding, no trimming of a trailing slash, no resolving of dot segments, no
 * Unicode normalisation.
 */
#include "base/same_path.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(SamePath, ComparesExactTextWithInvalidUtf8Replaced) {
  struct Case { std::string a, b; bool same; };
  const Case cases[] = {
      {"/x/photo.jpg", "/x/photo.jpg", true},
      {"/Users/A/Photo.JPG", "/users/a/photo.jpg", false},  // case-sensitive file systems
      {"/x/a", "/x/a/", false},
      {"/x/./a", "/x/a", false},
      {"/x/\xC3\xA9", "/x/e\xCC\x81", false},                // composed vs decomposed é
      {"/x/\xFF.jpg", "/x/\xFE.jpg", true},                  // both become U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " | " << c.b;
  EXPECT_EQ(path_text("/x/\xFF.jpg"), "/x/\xEF\xBF\xBD.jpg");
}

}  // namespace
}  // namespace qm
