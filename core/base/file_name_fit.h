// Names the application makes from a user's file name (hidden temporaries, restore's moved-aside
// output) must stay within the file system's 255-byte limit whatever the user's name.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// Longest file name most Linux file systems accept, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// prefix + name + suffix, with `name` shortened at a UTF-8 character boundary so the whole fits
// in kMaxFileNameBytes.
std::string fit_file_name(std::string_view prefix, std::string_view name, std::string_view suffix);

}  // namespace qm
