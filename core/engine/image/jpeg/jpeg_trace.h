// A line on standard error for each encode, decode and score of a JPEG job when QM_JPEG_TRACE
// is set: what was made (the sample's tiles, bands across the picture, the whole picture), at
// which settings, its bytes or score, and the processor time of this thread it took. For
// finding where a job's time goes; off (one check of a flag) otherwise.
#pragma once

#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace qm {

inline bool jpeg_tracing() {
  static const bool on = [] {
    const char* v = std::getenv("QM_JPEG_TRACE");
    return v && *v && *v != '0';
  }();
  return on;
}

// This thread's processor time in milliseconds.
inline double jpeg_trace_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// The picture a job's trace lines are about (each job runs on a thread of its own, which the
// lines name).
inline thread_local unsigned jpeg_trace_width = 0, jpeg_trace_height = 0;

[[gnu::format(printf, 1, 2)]] inline void jpeg_trace(const char* format, ...) {
  if (!jpeg_tracing()) return;
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "jpeg %d %ux%u %s\n", int(gettid()), jpeg_trace_width, jpeg_trace_height, line);
}

}  // namespace qm
