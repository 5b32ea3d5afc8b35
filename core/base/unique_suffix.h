// Short random-looking name parts for temporary files, scratch folders, batch ids and keys.
#pragma once

#include <cstdint>
#include <string>

namespace qm {

// Four lower-case hexadecimal digits (zero-padded), from the process-wide counter mixed with the
// clock's nanoseconds and the process id. Thread-safe; two calls never mix the same counter.
std::string unique_suffix();

// Takes the next value of the process-wide counter (starts at 1) shared by every caller of
// unique_suffix, for code that builds the same kind of name itself.
std::uint64_t next_unique_counter();

// The mixing step alone: counter value, nanoseconds part of the wall clock (0 when before the
// epoch) and process id give the four digits.
std::string mix_unique_suffix(std::uint64_t counter, std::uint64_t nanos, std::uint32_t pid);

}  // namespace qm
