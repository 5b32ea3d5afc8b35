// Media facts of documents: page count, encryption and signature of a PDF; signature, embedded
// video and largest picture of an Office Open XML, OpenDocument or EPUB archive. The two
// signature tests are shared with the document engines.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/cancel_token.h"
#include "fs/allowed_roots.h"
#include "fs/checked_file.h"
#include "model/item.h"

namespace qm {

// PDFs up to this size are read through (a piece at a time, qpdf reading from the file); larger
// ones are judged by their first and last kPdfEdgeBytes only.
inline constexpr std::uint64_t kPdfWholeReadLimit = 268435456;  // 256 MiB
inline constexpr std::uint64_t kPdfEdgeBytes = 4194304;         // 4 MiB
inline constexpr std::size_t kPdfSignatureWindow = 8192;

// pages (when the page tree's /Count is a positive integer), encrypted and signed, as far as
// known. Never fails: an unreadable file gives an empty MediaInfo. `cancel` (may be null) ends
// qpdf's parse within one read; what it would have read stays unknown.
MediaInfo probe_pdf(const CheckedFile& file, std::uint64_t file_size,
                    const CancelToken* cancel = nullptr);
MediaInfo probe_pdf(const AllowedRoots& roots, std::string_view path, std::uint64_t file_size);

// Sets `signed` and, when some entry is a video file, `embeddedVideo` from the central
// directory, and the largest picture's pixels from the pictures' headers
// (package_pictures.h); leaves `info` unchanged when the file is not a readable ZIP archive.
void probe_office(const CheckedFile& file, MediaInfo& info);
void probe_office(const AllowedRoots& roots, std::string_view path, MediaInfo& info);

// A "/ByteRange" with "/Contents" wholly within 8 KiB on either side.
bool pdf_has_signature(std::string_view bytes);

// A signature part of an Office or OpenDocument archive (name compared in ASCII lower case).
bool is_signature_part(std::string_view entry_name);

}  // namespace qm
