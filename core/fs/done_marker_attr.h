// The done-marker's extended attribute on a file: its name, and its bytes written after the path
// check.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fs/allowed_roots.h"
#include "platform/xattr.h"

namespace qm {

// Name of the attribute that holds the marker.
inline constexpr const char kDoneMarkerAttr[] = "user.app.quillmark.desktop.done";

// Sets the attribute on the file at `path` (a final symbolic link is followed). true: written;
// false: the file system keeps no user attributes. Errors: the check's "access_denied", "io"
// naming `path`.
Expected<bool> write_done_marker_attr(const AllowedRoots& roots, std::string_view path,
                                      std::string_view value);

// An attribute read's outcome: its bytes, nullopt when absent or not kept by the file system, or
// "io" naming `shown`.
Expected<std::optional<std::string>> xattr_result(XattrValue v, std::string_view shown);

}  // namespace qm
