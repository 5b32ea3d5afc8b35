/*
 * Works out start-up choices from the settings store, the argument list and the file system. The
 * helpers keep no state, and bad input gives a default or false rather than an error.
 */
#include "lib/startup.h"

#include <sys/stat.h>

#include <cstdlib>

#include <filesystem>

#include "lib/json_file.h"

namespace qm::app {

int retention_days(const nlohmann::json& store) {
  if (!store.is_object()) return 7;
  auto s = store.find("settings");
  if (s == store.end() || !s->is_object()) return 7;
  auto d = s->find("backupDays");
  // Only an unsigned integer counts: 30.0 parses as a float and "30" as a string.
  if (d == s->end() || !d->is_number_unsigned()) return 7;
  auto days = d->get<std::uint64_t>();
  // 1 and 30 are kept, while 0 or 14 gives 7. Comparing at 64 bits before the cast keeps a huge
  // number from being narrowed into an accepted one.
  return days == 1 || days == 30 ? static_cast<int>(days) : 7;
}

int retention_from_file(const std::string& path) {
  return retention_days(read_json_file(path));  // unreadable or malformed: not an object
}

bool has_flag(int argc, char** argv, std::string_view flag) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] == flag) return true;
  return false;
}

bool is_command_line_path(const std::string& a) {
  struct stat st;
  return !a.empty() && a[0] == '/' && is_valid_utf8(a) && stat(a.c_str(), &st) == 0;
}

bool has_render_node(const std::string& dri_folder) {
  std::error_code ec;
  // With the error_code overloads a missing or unreadable folder does not throw: ec is set, the
  // loop ends and the answer is false.
  for (std::filesystem::directory_iterator it(dri_folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind("renderD", 0) == 0) return true;
  return false;
}

void paint_with_processor_without_gpu(const std::string& dri_folder) {
  if (!has_render_node(dri_folder)) setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", /*overwrite=*/0);
}

}  // namespace qm::app
