/*
 * Maps error codes to their wire names through one table, which the JSON and stream output both
 * read, and builds the io error that carries the system's text.
 */
#include "base/error.h"

#include <array>
#include <cstring>
#include <ostream>

namespace qm {
namespace {

// Indexed by the enum's value; the order must match the enum.
constexpr std::array<std::string_view, 23> kCodeNames = {
    "io",              "access_denied",  "invalid_args",     "unknown_method",
    "not_found",       "invalid_recipe", "name_exhausted",   "not_allowed",
    "no_backup",       "backup_missing", "already_restored", "restore_conflict",
    "engine_missing",  "engine_run",     "engine_failed",    "engine_panic",
    "unsupported",     "cancelled",      "target_unreachable", "verify_failed",
    "internal",        "not_implemented", "ipc",
};
// Ties the declared size, 23, to ipc as the last enumerator (value 22). It notices neither a
// swapped order nor a left-out string, which would leave an empty name at the end.
static_assert(kCodeNames.size() == static_cast<std::size_t>(ErrorCode::ipc) + 1);

}  // namespace

std::string_view error_code_name(ErrorCode code) {
  const auto i = static_cast<std::size_t>(code);
  // A negative value becomes huge as size_t, so this one bound covers both ends.
  return i < kCodeNames.size() ? kCodeNames[i] : "internal";
}

void to_json(nlohmann::json& j, ErrorCode code) { j = error_code_name(code); }

std::ostream& operator<<(std::ostream& os, ErrorCode code) { return os << error_code_name(code); }

CoreError io_core_error(std::string_view path, int errnum) {
  std::string message(path);
  message += ": ";
  // Copied at once, because a later strerror call may overwrite the text.
  message += std::strerror(errnum);
  return CoreError{ErrorCode::io, std::move(message)};
}

void to_json(nlohmann::json& j, const CoreError& e) {
  j = nlohmann::json{{"code", error_code_name(e.code)}, {"message", e.message}};
}

}  // namespace qm
