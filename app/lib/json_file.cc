/*
 * Reads and writes whole JSON files, reporting a failed write as an error but a failed read only
 * as a discarded value.
 */
#include "lib/json_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "quillmark/files.h"

namespace qm::app {

Status write_json_file(const std::string& path, const nlohmann::json& value) {
  // With the replace handler, bytes that are not valid UTF-8 are written as replacement
  // characters; the default handler would throw.
  const std::string text =
      value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  AtomicWriteOptions options;
  options.mode = 0644;
  if (const int err = replace_file_atomic(path, text, options)) return io_core_error(path, err);
  return {};
}

nlohmann::json read_json_file(const std::string& path) {
  // Discarded differs from null, so a file holding just "null" can still be told from an
  // unreadable one.
  nlohmann::json none(nlohmann::json::value_t::discarded);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return none;
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // A read interrupted by a signal is tried again, not taken as an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {  // a folder, or a read error
      close(fd);
      return none;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace qm::app
