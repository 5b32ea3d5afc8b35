#include "fs/allowed_roots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>

#include "base/cancel_token.h"
#include "platform/unique_fd.h"

namespace qm {
namespace {

CoreError outside(std::string_view p) { return outside_roots_error(p); }

// realpath(3); false on any failure.
bool canonicalize(const std::string& p, fs::path& out) {
  if (p.find('\0') != std::string::npos) return false;
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return false;
  out = buf;
  return true;
}

}  // namespace

CoreError outside_roots_error(std::string_view p) {
  return core_error(ErrorCode::access_denied, std::string(p) + " is outside the allowed folders");
}

std::vector<fs::path> AllowedRoots::snapshot() const {
  std::lock_guard lock(mu_);
  return roots_;
}

bool path_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

Expected<fs::path> resolve_path(std::string_view p) {
  if (p.empty() || p.front() != '/')
    return core_error(ErrorCode::access_denied, std::string(p) + " is not an absolute path");
  const fs::path path{std::string(p)};
  bool has_dotdot = false;
  for (const auto& part : path)
    if (part == "..") has_dotdot = true;

  fs::path out;
  if (has_dotdot) {
    if (canonicalize(path.string(), out)) return out;
    return outside(p);
  }

  // Walk up until an ancestor canonicalizes, then append the missing names in order.
  std::vector<fs::path> parts;
  for (const auto& part : path)
    if (!part.empty() && part != "." && part != "/") parts.push_back(part);
  // A name that exists but cannot be resolved is a dangling or looping link: creating through it
  // would write wherever it points, so it is refused. Any other entry that appeared between the
  // two calls (a folder another job just made) sends the walk round again.
  constexpr int kAttempts = 16;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    bool appeared = false;
    size_t keep = parts.size();
    while (true) {
      fs::path cur = "/";
      for (size_t k = 0; k < keep; ++k) cur /= parts[k];
      if (canonicalize(cur.string(), out)) {
        if (keep < parts.size()) {
          struct stat st;
          fs::path next = cur / parts[keep];
          // (A name holding a NUL byte cannot exist; it is refused later, by the call itself.)
          if (next.native().find('\0') == std::string::npos && ::lstat(next.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode)) return outside(p);
            appeared = true;
          }
        }
        if (!appeared)
          for (size_t k = keep; k < parts.size(); ++k) out /= parts[k];
        break;
      }
      if (keep == 0) return fs::path{std::string(p)};
      --keep;
    }
    if (!appeared) return out;
  }
  return outside(p);
}

Expected<fs::path> check_allowed_path(const AllowedRoots& roots, std::string_view p) {
  QM_ASSIGN_OR_RETURN(fs::path r, resolve_path(p));
  std::lock_guard lock(roots.mu_);
  for (const auto& root : roots.roots_)
    if (path_within(r, root)) return r;
  return outside(p);
}

Expected<fs::path> check_allowed_entry(const AllowedRoots& roots, std::string_view p) {
  if (p.empty() || p.front() != '/')
    return core_error(ErrorCode::access_denied, std::string(p) + " is not an absolute path");
  const fs::path path{std::string(p)};
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return io_core_error(p, EISDIR);
  QM_ASSIGN_OR_RETURN(const fs::path folder, resolve_path(path.parent_path().native()));
  fs::path entry = folder / name;
  std::lock_guard lock(roots.mu_);
  for (const auto& root : roots.roots_)
    if (path_within(entry, root)) return entry;
  return outside(p);
}

bool within_allowed_roots(const AllowedRoots& roots, std::string_view c) {
  std::lock_guard lock(roots.mu_);
  for (const auto& root : roots.roots_) {
    // Both sides are canonical, so a text prefix ending at a separator is a component prefix.
    const std::string_view r = root.native();
    if (c.size() >= r.size() && c.compare(0, r.size(), r) == 0 &&
        (c.size() == r.size() || r.back() == '/' || c[r.size()] == '/'))
      return true;
  }
  return false;
}

Status add_allowed_root(AllowedRoots& roots, std::string_view p) {
  QM_ASSIGN_OR_RETURN(fs::path r, resolve_path(p));
  std::lock_guard lock(roots.mu_);
  for (const auto& root : roots.roots_)
    if (path_within(r, root)) return {};
  std::erase_if(roots.roots_, [&](const fs::path& root) { return path_within(root, r); });
  roots.roots_.push_back(std::move(r));
  return {};
}

Expected<std::string> read_allowed(const AllowedRoots& roots, std::string_view p,
                                   const CancelToken* cancel) {
  QM_ASSIGN_OR_RETURN(fs::path real, check_allowed_path(roots, p));
  UniqueFd fd(::open(real.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return io_core_error(p, errno);
  // One buffer of the stated size, read into in place: a growing string would copy (and fault
  // in) the content again at each doubling. A file that grows meanwhile is read to its end.
  struct stat st {};
  std::string out;
  constexpr std::size_t kStep = std::size_t{1} << 20;
  const auto grow = [&out](std::size_t size) {
    try {
      out.resize(size);
      return true;
    } catch (const std::exception&) {  // bad_alloc, length_error
      return false;
    }
  };
  const auto too_large = [p] {
    return core_error(ErrorCode::io, std::string(p) + ": too large to read");
  };
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      !grow(static_cast<std::size_t>(st.st_size)))
    return too_large();
  std::size_t got = 0;
  while (true) {
    if (cancel && cancel->is_cancelled()) return core_error(ErrorCode::cancelled, "cancelled");
    if (got == out.size() && !grow(out.size() + kStep)) return too_large();
    const ssize_t n = ::read(fd.get(), out.data() + got, std::min(kStep, out.size() - got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_core_error(p, errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace qm
