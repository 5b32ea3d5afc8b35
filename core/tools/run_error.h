// Why an external program could not be located, started or finished, and its coded CoreError.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace qm {

struct EngineRunError {
  enum class Kind { not_found, spawn, failed, cancelled };

  Kind kind = Kind::cancelled;
  std::string name;                          // not_found: the tool name as asked for
  std::vector<std::filesystem::path> tried;  // not_found: candidates in the order tried
  std::filesystem::path program;             // spawn, failed
  std::string arg_line;                      // failed: arguments joined with single spaces
  std::string message;                       // spawn: system error text; failed: the message

  static EngineRunError not_found(std::string name, std::vector<std::filesystem::path> tried);
  static EngineRunError spawn(std::filesystem::path program, std::string error);
  static EngineRunError failed(std::filesystem::path program, std::string arg_line,
                               std::string message);
  static EngineRunError cancelled();
};

// not_found: "engine `{}` not found (looked in: {})" (paths joined with ", ", or "nowhere");
// spawn: "could not run {}: {}"; failed: "{} {}: {}"; cancelled: "cancelled".
std::string fmt_run_error(const EngineRunError& e);

// Codes engine_missing, engine_run, engine_failed, cancelled; message as fmt_run_error.
CoreError run_error_to_core_error(const EngineRunError& e);

// Arguments joined with single spaces, without quoting.
std::string join_args(const std::vector<std::string>& args);

// A value or an EngineRunError.
template <class T>
using RunResult = Expected<T, EngineRunError>;

}  // namespace qm
