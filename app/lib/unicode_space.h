// Unicode white space in UTF-8 text, for trimming configured addresses and keys.
#pragma once

#include <cstddef>
#include <string_view>

namespace qm::app {

// Length in bytes of the white-space character that starts `s`, 0 when none does. The
// characters with the Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
size_t unicode_space_at(std::string_view s);

// Length of the white-space character that ends `s`, 0 when none does.
size_t unicode_space_before_end(std::string_view s);

// `s` without white space at both ends.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace qm::app
