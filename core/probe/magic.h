// Format detection from a file's first bytes and its extension, the ZIP and OLE container rules,
// the media extension table and the bounded readers the probes share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/allowed_roots.h"
#include "fs/checked_file.h"
#include "fs/zip/zip_reader.h"
#include "model/item.h"
#include "base/error.h"

namespace qm {

// Read limits (bytes).
inline constexpr std::size_t kProbeHeadLimit = 65536;
inline constexpr std::size_t kZipTailLimit = 65557;            // 22-byte record + 65,535 comment
inline constexpr std::uint64_t kZipDirectoryLimit = 16777216;  // 16 MiB
inline constexpr std::uint64_t kOleTailLimit = 8388608;        // 8 MiB

// The ordered signature tests. `ext` is lower-case (extension_of). Answers nullopt when the
// head starts a ZIP container whose entries must decide (sniff_zip_document), "unknown" when
// no test matched. Pure.
std::optional<FileFormat> sniff_format(std::string_view head, std::string_view ext);

// Whether the head reads as text: at least kTextHeadMinimum bytes, and its first 4 KiB (a
// multi-byte character cut at the end aside) printable ASCII, tab, line ends, form feed or
// well-formed UTF-8; or, after a UTF-16 or UTF-32 byte-order mark (either order), characters of
// that encoding alike, however few. No container ffprobe may open begins so (source code under a
// media name, such as a TypeScript ".ts"). Pure.
inline constexpr std::size_t kTextHeadMinimum = 256;
bool head_is_text(std::string_view head);

// Brand rules of an ISO base-media "ftyp" box; nullopt when the head holds no such box.
std::optional<FileFormat> classify_ftyp(std::string_view head, std::string_view ext);

// One of the 19 camera-raw extensions.
bool is_raw_extension(std::string_view ext);

// A row of the media extension table: a format, or open (format absent: ffprobe decides
// between "otherVideo" and "otherAudio").
struct MediaExtensionRow {
  std::optional<FileFormat> format;
};
std::optional<MediaExtensionRow> media_extension_row(std::string_view ext);
// True when `ext` has an open row.
bool is_other_media_extension(std::string_view ext);

// Whether `needle` occurs in `haystack`; an empty needle never occurs.
bool contains_bytes(std::string_view haystack, std::string_view needle);

// The first min(size, limit) bytes of an allowed file. Errors: "access_denied", "io".
Expected<std::string> read_head(const AllowedRoots& roots, std::string_view path,
                                std::size_t limit);

// The central records of the file's ZIP directory in directory order (local headers unread:
// their data fields stay 0); nullopt when the file cannot be read as a ZIP archive.
std::optional<std::vector<zip::ZipEntry>> list_zip_records(const CheckedFile& file);

// Entry names of the file's ZIP central directory in directory order (invalid UTF-8 as U+FFFD);
// nullopt when the file cannot be read as a ZIP archive.
std::optional<std::vector<std::string>> list_zip_entries(const CheckedFile& file);
std::optional<std::vector<std::string>> list_zip_entries(const AllowedRoots& roots,
                                                         std::string_view path);

// "epub", "odt", "ods", "odp", "docx", "pptx", "xlsx" or "unknown": the "mimetype" entry in the
// head, else the central directory's names.
FileFormat sniff_zip_document(const CheckedFile& file, std::string_view head);
FileFormat sniff_zip_document(const AllowedRoots& roots, std::string_view path,
                              std::string_view head);

// "docx", "pptx" or "xlsx" for an encrypted Office file (an OLE file holding
// "EncryptedPackage" under a matching extension), else nullopt.
std::optional<FileFormat> sniff_ole_document(const CheckedFile& file, std::string_view head,
                                             std::string_view ext, std::uint64_t file_size);
std::optional<FileFormat> sniff_ole_document(const AllowedRoots& roots, std::string_view path,
                                             std::string_view head, std::string_view ext,
                                             std::uint64_t file_size);

}  // namespace qm
