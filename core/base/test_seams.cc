/*
 * Injects faults chosen by environment variables, compiled only under QM_TEST_SEAMS. Reaching a
 * named point can end the process or make the rename check report failure from then on, and the
 * write check fails from a chosen call onward. Each variable is read once, on first use, so later
 * changes have no effect.
 */
#include "base/test_seams.h"

#ifdef QM_TEST_SEAMS

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace qm {

namespace {

// Set once the point named by QUILLMARK_FAIL_RENAMES_AFTER is reached.
std::atomic<bool> renames_failing{false};

}  // namespace

void crash_point(std::string_view point) {
  static const std::string fail_renames_after = [] {
    const char* v = std::getenv("QUILLMARK_FAIL_RENAMES_AFTER");
    return std::string(v ? v : "");
  }();
  if (!fail_renames_after.empty() && fail_renames_after == point) renames_failing = true;

  // "<point>" or "<point>:<n>", the n-th time the point is reached (from 1).
  struct Chosen {
    std::string point;
    long nth = 1;
  };
  static const Chosen chosen = [] {
    Chosen c;
    const char* v = std::getenv("QUILLMARK_CRASH_AT");
    c.point = v ? v : "";
    if (auto colon = c.point.find(':'); colon != std::string::npos) {
      c.nth = std::strtol(c.point.c_str() + colon + 1, nullptr, 10);
      c.point.resize(colon);
    }
    return c;
  }();
  static std::atomic<long> reached{0};
  // The counter moves only when the chosen point is reached: "p:3" lets two visits pass and exits
  // on the third. _exit skips destructors and exit handlers, as a crash would.
  if (!chosen.point.empty() && chosen.point == point && ++reached >= chosen.nth)
    ::_exit(kCrashExitCode);
}

bool write_should_fail() {
  static const long from = [] {
    const char* v = std::getenv("QUILLMARK_FAIL_WRITES_FROM");
    return v ? std::strtol(v, nullptr, 10) : 0L;
  }();
  static std::atomic<long> count{0};
  if (from <= 0) return false;
  // With 3, the first two calls pass and the third and later ones fail.
  return ++count >= from;
}

bool rename_should_fail() { return renames_failing.load(); }

}  // namespace qm

#endif
