// Entry names as stored: UTF-8 when the bytes are valid UTF-8, else code page 437 (the ZIP
// format's original character set, which decodes every byte).
#pragma once

#include <string>
#include <string_view>

namespace qm::zip {

// The stored name as UTF-8 text.
std::string decode_entry_name(std::string_view stored);

// Code page 437 to UTF-8; bytes below 0x80 are ASCII.
std::string cp437_to_utf8(std::string_view bytes);

}  // namespace qm::zip
