/*
 * Reads small kernel text files and finds the control-group folders that bear on this process.
 * control_group_folders takes the group's path from the cgroup text under proc, then walks from
 * that folder up to the mounted root, innermost first. A text that cannot be read, or that has no
 * "0::" line, gives an empty list.
 */
#include "platform/control_groups.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/unique_fd.h"

namespace qm {

namespace {

// Kernel files often report a size of 0, so the text goes into a buffer of fixed size; what lies
// beyond it is cut off.
constexpr std::size_t kKernelFileBytes = 64 * 1024;

// The path after "0::" in /proc/self/cgroup's text ("0::/user.slice/app.scope").
std::optional<std::string> unified_group_path(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (line.substr(0, 3) == "0::") return std::string(line.substr(3));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_kernel_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string text(kKernelFileBytes, '\0');
  std::size_t used = 0;
  while (used < text.size()) {
    // A read may return less than asked, so reading goes on until 0 marks the end or the buffer is
    // full.
    const ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  text.resize(used);
  return text;
}

std::optional<std::uint64_t> leading_count(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i == text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
  std::uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
    // Tested before multiplying, since unsigned overflow wraps silently. After 1844674407370955161
    // a digit 5 still fits (it makes UINT64_MAX); a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::vector<std::filesystem::path> control_group_folders(const SystemFiles& files) {
  std::vector<std::filesystem::path> folders;
  const auto text = read_kernel_file(files.proc / "self" / "cgroup");
  if (!text) return folders;
  const auto group = unified_group_path(*text);
  if (!group) return folders;
  // Inside a container the path may name a group the mounted tree does not show: only the
  // folders that exist count.
  std::filesystem::path relative = std::filesystem::path(*group).relative_path();
  // "/user.slice/app.scope" gives user.slice/app.scope, user.slice, then the root itself, where
  // the empty path ends the loop.
  for (;;) {
    const std::filesystem::path folder = relative.empty() ? files.cgroup : files.cgroup / relative;
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) folders.push_back(folder);
    if (relative.empty()) break;
    relative = relative.parent_path();
  }
  return folders;
}

}  // namespace qm
