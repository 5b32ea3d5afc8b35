/*
 * Sets and reads extended attributes, turning errno into return codes or XattrValue states. A read
 * fills a buffer and trims it to the returned length, while failure() sorts the errors so that
 * callers can tell a missing attribute from a file system without support.
 */
#include "platform/xattr.h"

#include <sys/xattr.h>

#include <cerrno>

namespace qm {

namespace {

XattrValue failure(int err) {
  XattrValue out;
  if (err == ENODATA) {
    out.state = XattrValue::State::kAbsent;
  } else if (err == ENOTSUP) {
    out.state = XattrValue::State::kUnsupported;
  } else {
    out.state = XattrValue::State::kFailed;
    out.error = err;
  }
  return out;
}

}  // namespace

int set_xattr(const char* path, const char* name, std::string_view value) {
  return ::setxattr(path, name, value.data(), value.size(), 0) == 0 ? 0 : errno;
}

XattrValue get_xattr_fd(int fd, const char* name) {
  // Markers are small: one call with a buffer usually answers; ERANGE falls back to asking for
  // the size first.
  XattrValue out;
  out.value.resize(256);
  // The value can grow between the size query and the next read, so the pair is repeated, up to
  // four rounds; after that ERANGE is reported as kFailed.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t got = ::fgetxattr(fd, name, out.value.data(), out.value.size());
    if (got >= 0) {
      out.value.resize(static_cast<size_t>(got));
      out.state = XattrValue::State::kPresent;
      return out;
    }
    if (errno != ERANGE) return failure(errno);
    const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
    if (size < 0) return failure(errno);
    out.value.resize(static_cast<size_t>(size));
  }
  return failure(ERANGE);
}

}  // namespace qm
