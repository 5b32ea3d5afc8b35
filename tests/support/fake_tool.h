// Fake external programs for the tool tests: small shell scripts in a temporary folder.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace qm::test {

// Writes `body` as a /bin/sh script named `name` in `dir` with mode 0755; returns its path.
inline std::filesystem::path write_tool(const std::filesystem::path& dir, const std::string& name,
                                        const std::string& body) {
  const auto path = dir / name;
  write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace qm::test
