/*
 * Creates a uniquely named folder for a test and deletes it when its object dies, and gives
 * helpers to write, read and list files. The parent folder comes from QM_BUILD_DIR, or else from
 * the working folder.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qm::test {

namespace {
std::filesystem::path base_dir() {
  // The build tree lives on the work disk; /tmp may be tmpfs without user xattrs.
  if (const char* b = std::getenv("QM_BUILD_DIR")) return std::filesystem::path(b) / "tmp";
  return std::filesystem::current_path() / "tmp";
}
}  // namespace

TempDir::TempDir() {
  auto base = base_dir();
  std::filesystem::create_directories(base);
  std::string tmpl = (base / "qm-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer; afterwards tmpl
  // holds the real name.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = std::filesystem::canonical(tmpl);
}

TempDir::~TempDir() {
  // With an error_code a failed removal does not throw, which in a destructor would end the
  // process.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  // directory_iterator promises no order, so sorting makes results comparable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qm::test
