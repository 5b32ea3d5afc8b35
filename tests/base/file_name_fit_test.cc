#include "base/file_name_fit.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(FitFileName, ShortensOnlyTheNameAtACharacterBoundary) {
  const std::string suffix = ".quillmark-abc123XYZ.tmp";
  EXPECT_EQ(fit_file_name(".", "photo.jpg", suffix), ".photo.jpg" + suffix);

  const std::string long_ascii(250, 'a');
  const std::string fitted = fit_file_name(".", long_ascii, suffix);
  EXPECT_EQ(fitted.size(), kMaxFileNameBytes);
  EXPECT_EQ(fitted.substr(0, 2), ".a");
  EXPECT_TRUE(fitted.ends_with(suffix));

  // "é" is two bytes: a cut that would split one backs up to the character before it.
  std::string accented;
  while (accented.size() < 300) accented += "\xC3\xA9";
  const std::string cut = fit_file_name(".", accented, suffix);
  EXPECT_LE(cut.size(), kMaxFileNameBytes);
  EXPECT_GE(cut.size(), kMaxFileNameBytes - 1);
  const std::string kept = cut.substr(1, cut.size() - 1 - suffix.size());
  EXPECT_EQ(kept.size() % 2, 0u);
  EXPECT_EQ(kept.substr(0, 2), "\xC3\xA9");

  // Affixes longer than the limit leave no room for the name at all.
  EXPECT_EQ(fit_file_name(std::string(300, 'p'), "x", ""), std::string(300, 'p'));
}

}  // namespace
}  // namespace qm
