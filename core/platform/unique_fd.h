// An owned file descriptor, closed when it goes out of scope, and whole-buffer reads and writes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace qm {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (errors ignored) and takes `fd`.
  void reset(int fd = -1);
  // Closes and reports the outcome: 0 or the errno of close(2). Writes can surface here.
  int close();

 private:
  int fd_ = -1;
};

// Writes every byte, repeating short writes and EINTR. 0 or errno.
int write_all(int fd, std::string_view bytes);

// Reads to end of file and appends to `out`, repeating on EINTR. 0 or errno.
int read_to_end(int fd, std::string& out);

// Copies what is left to read of `from` onto `to` in 8 KiB blocks through write_all, calling
// `after_block` (when set) after each block. 0 or the errno of the failing read or write.
int copy_to_end(int from, int to, const std::function<void()>& after_block = nullptr);

}  // namespace qm
