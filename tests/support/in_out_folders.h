// A temporary folder with an allowed root "in" and a sibling "out" outside every root.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "fs/allowed_roots.h"
#include "support/temp_dir.h"

namespace qm::test {

struct InOutFolders {
  TempDir dir;
  AllowedRoots roots;
  std::string in, out;
  InOutFolders() {
    fs::create_directories(dir / "in");
    fs::create_directories(dir / "out");
    in = (dir / "in").string();
    out = (dir / "out").string();
    EXPECT_TRUE(add_allowed_root(roots, in).ok());
  }
};

}  // namespace qm::test
