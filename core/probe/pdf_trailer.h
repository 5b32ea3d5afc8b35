// The number of objects a PDF states, read before anything parses it: the /Size of its last
// trailer, or of the cross-reference stream that its startxref names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The file's bytes at `offset`: up to `length` of them (fewer at the end, none when unreadable).
using PdfBytesAt = std::function<std::string(std::uint64_t offset, std::size_t length)>;

// The integer after the last "startxref" keyword of `tail`.
std::optional<std::uint64_t> pdf_startxref(std::string_view tail);

// The integer value of the first "/Size" key of `text` (a name followed by white space).
std::optional<std::uint64_t> pdf_size_entry(std::string_view text);

// /Size after the last "trailer" keyword of the file's last 4 KiB; else /Size in the 4 KiB at
// the offset that startxref names (a cross-reference stream's dictionary). None when neither
// is there: a damaged file, which only a full parse can count.
std::optional<std::uint64_t> pdf_stated_object_count(std::uint64_t file_size,
                                                     const PdfBytesAt& read_at);

}  // namespace qm
