// Programs of the build under test, found through QM_BUILD_DIR (ctest sets it; else the
// current folder).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace qm::test {

inline std::filesystem::path built_program(std::string_view relative) {
  const char* build = std::getenv("QM_BUILD_DIR");
  return std::filesystem::path(build ? build : ".") / relative;
}

// The picture helper the application starts.
inline std::filesystem::path built_thumbnailer() { return built_program("app/quillmark-thumbnailer"); }

}  // namespace qm::test
