// Whether two PNGs show the same pixels as libpng decodes them, read side by side a row at a
// time (each row as 16-bit RGBA): the optimiser's check of a large answer in bounded memory.
#pragma once

#include <atomic>
#include <optional>
#include <string_view>

namespace qm::pngopt {

// True when both decode to the same pixels, false when they differ or either fails to decode;
// none when `stop` was raised along the way. Interlaced files are not read this way (false).
std::optional<bool> same_pixels_by_rows(std::string_view a, std::string_view b,
                                        const std::atomic<bool>* stop = nullptr);

}  // namespace qm::pngopt
