// Extended attributes of files (Linux: the "user." namespace).
#pragma once

#include <string>
#include <string_view>

namespace qm {

// Creates or replaces the attribute; a final symbolic link is followed. 0 or errno (ENOTSUP
// when the file system keeps no user attributes).
int set_xattr(const char* path, const char* name, std::string_view value);

struct XattrValue {
  enum class State {
    kPresent,      // `value` holds the bytes
    kAbsent,       // the file has no such attribute
    kUnsupported,  // the file system keeps no user attributes
    kFailed,       // `error` holds errno
  };
  State state = State::kFailed;
  std::string value;
  int error = 0;
};

// Reads the attribute of an open file.
XattrValue get_xattr_fd(int fd, const char* name);

}  // namespace qm
