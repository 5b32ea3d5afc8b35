// Whole-file replacement: the bytes go to a new temporary file beside the target, which is
// flushed and renamed over the target, and the folder is flushed after. A reader sees the old
// file or the new one, never a mixture; a crash leaves at most the temporary beside the old file.
// The one way the core and the shell replace a whole file (replace_file_atomic, public surface).
#pragma once

#include <filesystem>
#include <string>

#include "quillmark/files.h"

namespace qm {

// The default temporary name for `target`: ".{name}.tmp-{xxxx}" (invalid UTF-8 in the name
// replaced by U+FFFD).
std::string default_temp_name(const std::filesystem::path& target);

}  // namespace qm
