// Entry names reached through links inside a package (hrefs of package documents and parts).
#pragma once

#include <string>
#include <string_view>

namespace qm::zip {

// Each "%XX" with two hexadecimal digits becomes that byte; anything else is kept.
std::string percent_decode(std::string_view text);

// "/"-separated segments with "." and empty ones dropped and ".." removing the one before
// (never above the top), joined with "/".
std::string fold_entry_path(std::string_view path);

}  // namespace qm::zip
