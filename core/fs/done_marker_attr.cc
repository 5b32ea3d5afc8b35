/*
 * Sets the marker attribute on a checked path and folds the states of an attribute read into
 * bytes, nullopt or an error, keeping a file system without attributes apart from a real failure.
 */
#include "fs/done_marker_attr.h"

#include <cerrno>

#include "base/disk_error.h"
#include "fs/guarded_calls.h"
#include "platform/xattr.h"

namespace qm {

Expected<bool> write_done_marker_attr(const AllowedRoots& roots, std::string_view path,
                                      std::string_view value) {
  QM_ASSIGN_OR_RETURN(const fs::path canonical, check_allowed_path(roots, path));
  QM_ASSIGN_OR_RETURN(const std::string c_path, path_to_cstring(canonical, path));
  const int err = set_xattr(c_path.c_str(), kDoneMarkerAttr, value);
  if (err == 0) return true;
  if (err == ENOTSUP) return false;
  // The attribute's own refusal (EACCES) is the file's, not its folder's.
  if (err == EACCES) return io_core_error(path, err);
  return write_core_error(path, err);
}

// Takes `v` by value so its bytes can be moved out. Absent and unsupported both become nullopt, so
// a caller that must tell them apart has to look at the state first.
Expected<std::optional<std::string>> xattr_result(XattrValue v, std::string_view shown) {
  switch (v.state) {
    case XattrValue::State::kPresent:
      return std::optional<std::string>(std::move(v.value));
    case XattrValue::State::kAbsent:
    case XattrValue::State::kUnsupported:
      return std::optional<std::string>();
    case XattrValue::State::kFailed:
      break;
  }
  return io_core_error(shown, v.error);
}

}  // namespace qm
