/*
 * Builds the error values for a program run that went wrong and turns them into text and coded
 * errors. Each factory sets the kind and just the fields that kind uses, leaving the others empty.
 * fmt_run_error picks its wording by kind, and run_error_to_core_error reuses that wording as the
 * message, so the two stay in step.
 */
#include "tools/run_error.h"

namespace qm {

EngineRunError EngineRunError::not_found(std::string name,
                                         std::vector<std::filesystem::path> tried) {
  EngineRunError e;
  e.kind = Kind::not_found;
  e.name = std::move(name);
  e.tried = std::move(tried);
  return e;
}

EngineRunError EngineRunError::spawn(std::filesystem::path program, std::string error) {
  EngineRunError e;
  e.kind = Kind::spawn;
  e.program = std::move(program);
  e.message = std::move(error);
  return e;
}

EngineRunError EngineRunError::failed(std::filesystem::path program, std::string arg_line,
                                      std::string message) {
  EngineRunError e;
  e.kind = Kind::failed;
  e.program = std::move(program);
  e.arg_line = std::move(arg_line);
  e.message = std::move(message);
  return e;
}

// A default-built EngineRunError already has the kind cancelled.
EngineRunError EngineRunError::cancelled() { return EngineRunError{}; }

std::string fmt_run_error(const EngineRunError& e) {
  switch (e.kind) {
    case EngineRunError::Kind::not_found: {
      std::string where;
      for (const auto& p : e.tried) {
        if (!where.empty()) where += ", ";
        where += p.string();
      }
      // An empty candidate list would otherwise leave "looked in: " with nothing after it.
      if (where.empty()) where = "nowhere";
      return "engine `" + e.name + "` not found (looked in: " + where + ")";
    }
    case EngineRunError::Kind::spawn:
      return "could not run " + e.program.string() + ": " + e.message;
    case EngineRunError::Kind::failed:
      return e.program.string() + " " + e.arg_line + ": " + e.message;
    case EngineRunError::Kind::cancelled:
      break;
  }
  return "cancelled";
}

CoreError run_error_to_core_error(const EngineRunError& e) {
  // The starting value doubles as the answer for cancelled, whose case just breaks.
  ErrorCode code = ErrorCode::cancelled;
  switch (e.kind) {
    case EngineRunError::Kind::not_found: code = ErrorCode::engine_missing; break;
    case EngineRunError::Kind::spawn: code = ErrorCode::engine_run; break;
    case EngineRunError::Kind::failed: code = ErrorCode::engine_failed; break;
    case EngineRunError::Kind::cancelled: break;
  }
  return core_error(code, fmt_run_error(e));
}

std::string join_args(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The space goes before each argument but the first: {"-i", "a b"} gives "-i a b", which is
    // fit for messages but cannot be split back.
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out;
}

}  // namespace qm
