// Failed writes told as what happened to the disk: one message naming the folder whose disk is
// full, or the folder that cannot be written, instead of a file's name and the system's text.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"

namespace qm {

// "io", "The disk holding {folder} is full" for ENOSPC and EDQUOT; "io", "The folder {folder} is
// not writable" for EROFS and EACCES; nullopt for any other error number.
std::optional<CoreError> disk_error(std::string_view folder, int errnum);

// "The disk holding {folder} is full" as an error.
CoreError disk_full_error(std::string_view folder);

// A failed write of `path`: disk_error naming the folder that holds it, else
// io_core_error(path, errnum).
CoreError write_core_error(std::string_view path, int errnum);

// A folder `path` (as the caller wrote it) that could not be made: disk_error naming its deepest
// existing ancestor, where the new folder would have gone, else io_core_error(path, errnum).
CoreError make_folder_error(std::string_view path, int errnum);

// Whether `e` is one of disk_error's messages (a caller that adds context leaves it whole).
bool is_disk_error(const CoreError& e);

}  // namespace qm
