// Which side stays after a job: the engine's output or the original.
#pragma once

#include <cstdint>

namespace qm {

// The output stays when the format changed or the plan converts (`compress_same_format` false),
// when the engine made a change the recipe asked for, or when it is smaller by at least 2048
// bytes and by at least 5 % (integer arithmetic).
bool keep_output(std::uint64_t original_size, std::uint64_t output_size, bool compress_same_format,
                 bool changed);

}  // namespace qm
