/*
 * Gathers the folders where tools may lie from the environment and the process's own path, then
 * turns a tool name into the path of an executable. engine_locator_new fills the record, and
 * locate_tool works from that record, touching the disk only to test candidates. No result is
 * remembered, so a tool added later to a recorded folder is found by the next lookup.
 */
#include "tools/engine_locator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace qm {
namespace fs = std::filesystem;

std::string host_target_triple() {
#if defined(__x86_64__)
  return "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__)
  return "aarch64-unknown-linux-gnu";
#else
#error "unsupported target"
#endif
}

EngineLocator engine_locator_new() {
  EngineLocator loc;
  loc.target_triple = host_target_triple();
  if (const char* dir = std::getenv("QUILLMARK_ENGINES_DIR"); dir != nullptr && *dir != '\0')
    loc.engines_dir = fs::path(dir);

  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path() && exe.parent_path() != exe) loc.exe_dir = exe.parent_path();

  // Empty and relative entries would name the working folder: never run from there.
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    // With PATH "/usr/bin::bin:/bin" the loop keeps "/usr/bin" and "/bin". The last entry has no
    // colon after it, so the exit test comes after the entry is handled.
    std::string_view rest = path;
    while (true) {
      const auto colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      if (!entry.empty() && entry.front() == '/') loc.search_path.emplace_back(std::string(entry));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return loc;
}

namespace {

bool is_executable_file(const fs::path& p) {
  // Folders carry execute bits too, so the mode bits alone would let a folder named like the tool
  // win.
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

}  // namespace

RunResult<fs::path> locate_tool(const EngineLocator& locator, std::string_view tool) {
  const std::string name(tool);
  std::vector<fs::path> candidates;
  if (locator.engines_dir) {
    candidates.push_back(*locator.engines_dir / name);
    candidates.push_back(*locator.engines_dir / (name + "-" + locator.target_triple));
  } else {
    if (locator.exe_dir) candidates.push_back(*locator.exe_dir / name);
    for (const auto& dir : locator.search_path) candidates.push_back(dir / name);
  }
  for (const auto& c : candidates)
    if (is_executable_file(c)) return c;
  return EngineRunError::not_found(name, std::move(candidates));
}

}  // namespace qm
