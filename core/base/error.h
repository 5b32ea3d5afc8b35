// The one error value of the core, and the must-use result type that carries it.
#pragma once

#include <cassert>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

namespace qm {

// The closed list of error codes; each has one snake_case wire name (error_code_name).
enum class ErrorCode {
  io,                  // a file access failed
  access_denied,       // a path is relative or outside the allowed folders
  invalid_args,        // an argument record or patch could not be read
  unknown_method,      // the dispatcher has no operation of that name
  not_found,           // an item id names no listed item
  invalid_recipe,      // a recipe failed validation
  name_exhausted,      // no free output name is left
  not_allowed,         // the operation is refused in the current state
  no_backup,           // the item has no stored original
  backup_missing,      // a stored original or its manifest is gone or unreadable
  already_restored,    // the original was restored before
  restore_conflict,    // something changed where a restore would write
  engine_missing,      // an external program or engine is absent
  engine_run,          // an external program could not be started
  engine_failed,       // an external program or engine failed
  engine_panic,        // an engine failed unexpectedly
  unsupported,         // the item cannot be handled this way
  cancelled,           // the work was cancelled
  target_unreachable,  // no candidate reaches the size target
  verify_failed,       // an output failed its check after encoding
  internal,            // an unexpected failure, such as a task that threw
  not_implemented,     // the operation exists but this build cannot do it
  ipc,                 // the shell could not deliver or read a command
};

// The wire name, e.g. "access_denied".
std::string_view error_code_name(ErrorCode code);

// JSON holds the wire name, never the number.
void to_json(nlohmann::json& j, ErrorCode code);

// Test output shows the wire name.
std::ostream& operator<<(std::ostream& os, ErrorCode code);

struct CoreError {
  ErrorCode code = ErrorCode::internal;
  std::string message;

  bool operator==(const CoreError&) const = default;
};

inline CoreError core_error(ErrorCode code, std::string message) {
  return CoreError{code, std::move(message)};
}

// "io" with "{path}: {system error text}"; path is the caller's text, never a resolved one.
CoreError io_core_error(std::string_view path, int errnum);

// Wire form: {"code": ..., "message": ...}.
void to_json(nlohmann::json& j, const CoreError& e);

// A value or an error (a CoreError unless a wrapper needs a richer one).
template <class T, class E = CoreError>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Expected(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  Expected(E error) : err_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const& { assert(failed_); return err_; }
  E&& error() && { assert(failed_); return std::move(err_); }

 private:
  E err_{};
  bool failed_ = false;
};

using Status = Expected<void>;

}  // namespace qm

// Returns the error of an Expected from the enclosing function.
#define QM_TRY(expr)                                  \
  do {                                                \
    auto&& qm_try_result_ = (expr);                   \
    if (!qm_try_result_.ok())                         \
      return std::move(qm_try_result_).error();       \
  } while (0)

#define QM_CONCAT_INNER_(a, b) a##b
#define QM_CONCAT_(a, b) QM_CONCAT_INNER_(a, b)

// QM_ASSIGN_OR_RETURN(auto x, f()): binds the value or returns the error.
#define QM_ASSIGN_OR_RETURN(decl, expr) \
  QM_ASSIGN_OR_RETURN_IMPL_(QM_CONCAT_(qm_aor_, __LINE__), decl, expr)
#define QM_ASSIGN_OR_RETURN_IMPL_(tmp, decl, expr) \
  auto tmp = (expr);                               \
  if (!tmp.ok()) return std::move(tmp).error();    \
  decl = std::move(tmp).value()
