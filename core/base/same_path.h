// Path identity as the file system sees it.
#pragma once

#include <filesystem>
#include <string>

namespace qm {

// The path's text with invalid UTF-8 replaced by U+FFFD: the form in which paths are compared
// and keyed. Linux file systems are case-sensitive, so the case is kept.
std::string path_text(const std::filesystem::path& path);

// True when the two paths' texts are equal byte for byte. Nothing is normalised: "." and ".."
// stay, a trailing "/" differs, composed and decomposed accents differ, and so does letter case.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace qm
