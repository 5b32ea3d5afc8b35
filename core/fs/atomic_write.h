// The one way the core and the shell replace a whole file.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace qm {

// Whole-file replacement: the bytes go to a new temporary file beside the target, which is
// flushed and renamed over the target, and the folder is flushed after. A reader sees the old
// file or the new one, never a mixture; a crash leaves at most the temporary beside the old file.
struct AtomicWriteOptions {
  // Permission bits of the new file, before the process umask.
  mode_t mode = 0666;
  // The temporary's name inside the target's folder for each attempt (0, 1, ...); a new attempt
  // follows when the name is taken. Empty: ".{name}.tmp-{xxxx}" with a fresh unique suffix.
  std::function<std::string(int attempt)> temp_name;
};

// Replaces `target` (a path already checked by the caller) with `bytes`. The temporary is created
// exclusively (O_EXCL|O_NOFOLLOW), so whatever lies at its name (a link, a folder, a stale file)
// is never followed, written or replaced. On any failure the temporary is removed and the target
// is untouched. The new file keeps none of the replaced file's permissions, attributes or dates.
// 0 or errno.
int replace_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                        const AtomicWriteOptions& options = {});

// The default temporary name for `target`: ".{name}.tmp-{xxxx}" (invalid UTF-8 in the name
// replaced by U+FFFD).
std::string default_temp_name(const std::filesystem::path& target);

}  // namespace qm
