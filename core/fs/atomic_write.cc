#include "fs/atomic_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/lossy_utf8.h"
#include "base/unique_suffix.h"
#include "platform/sync.h"
#include "platform/unique_fd.h"

namespace qm {

namespace {

// Names tried before giving up with EEXIST: each attempt draws a new suffix, so only a folder
// filled with planted names runs out.
constexpr int kAttempts = 16;

}  // namespace

std::string default_temp_name(const std::filesystem::path& target) {
  return "." + lossy_utf8(target.filename().native()) + ".tmp-" + unique_suffix();
}

int replace_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                        const AtomicWriteOptions& options) {
  if (target.native().find('\0') != std::string::npos) return EINVAL;
  const std::filesystem::path folder = target.parent_path();
  std::string tmp;
  UniqueFd fd;
  for (int attempt = 0; attempt < kAttempts && !fd; ++attempt) {
    const std::string name =
        options.temp_name ? options.temp_name(attempt) : default_temp_name(target);
    if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
      return EINVAL;
    tmp = (folder / name).native();
    const int opened =
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
    const int open_err = errno;
    if (opened < 0 && open_err != EEXIST) return open_err;
    fd.reset(opened);
  }
  if (!fd) return EEXIST;

  int err = write_all(fd.get(), bytes);
  if (!err) err = full_sync(fd.get());
  if (!err) err = fd.close();
  if (!err && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err) {
    fd.reset();
    ::unlink(tmp.c_str());  // this call's own file: it was created exclusively
    return err;
  }
  // Makes the rename itself durable; a folder that cannot be flushed changes nothing above.
  (void)sync_directory(folder.empty() ? "." : folder.c_str());
  return 0;
}

}  // namespace qm
