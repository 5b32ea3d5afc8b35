// How work ended early, the one vocabulary of every engine, search and candidate function:
// cancelled, failed with an error, or skipped with a reason.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace qm {

struct Stop {
  enum class Kind : uint8_t { cancelled, failed, skipped };
  Kind kind = Kind::cancelled;
  CoreError error;      // failed
  std::string reason;   // skipped: camelCase reason
  std::string message;  // skipped

  static Stop cancel() { return Stop{}; }
  // An error whose code is "cancelled" is the cancelled stop, never a failure.
  static Stop fail(CoreError e) {
    if (e.code == ErrorCode::cancelled) return cancel();
    return Stop{Kind::failed, std::move(e), {}, {}};
  }
  static Stop skip(std::string reason, std::string message) {
    return Stop{Kind::skipped, {}, std::move(reason), std::move(message)};
  }
  bool is_cancelled() const { return kind == Kind::cancelled; }
};

template <class T>
using StopOr = Expected<T, Stop>;

}  // namespace qm
