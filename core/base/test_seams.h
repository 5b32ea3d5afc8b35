// Seams for crash and full-disk tests. They exist only in builds with QM_TEST_SEAMS (on for
// Debug builds); elsewhere every call is an empty inline function.
//   QUILLMARK_CRASH_AT=<point>[:<n>]  the process ends with _exit(kCrashExitCode) at that point
//                                     (the n-th time it is reached)
//   QUILLMARK_FAIL_WRITES_FROM=<n>    the n-th file write of the process and every later one
//                                     fail with ENOSPC
//   QUILLMARK_FAIL_RENAMES_AFTER=<point>  once the crash point <point> is reached, every
//                                     no-replace rename of the process fails with EIO
#pragma once

#include <string_view>

namespace qm {

inline constexpr int kCrashExitCode = 77;

#ifdef QM_TEST_SEAMS
inline constexpr bool kTestSeams = true;
void crash_point(std::string_view point);
bool write_should_fail();
bool rename_should_fail();
#else
inline constexpr bool kTestSeams = false;
inline void crash_point(std::string_view) {}
inline bool write_should_fail() { return false; }
inline bool rename_should_fail() { return false; }
#endif

}  // namespace qm
