/*
 * Decides a file's format from its first bytes, with the extension settling what the bytes leave
 * open, and reads further into the file only for containers whose head is not enough. sniff_format
 * is a chain of signature tests in which the first match wins. A ZIP head ends that chain with
 * nullopt, and sniff_zip_document then looks at the "mimetype" entry or the names in the central
 * directory. sniff_ole_document is a separate test that searches the head and then the file's tail
 * for one marker. The path overloads of these two try the head first, then open a checked handle
 * and pass it on.
 */
#include "probe/magic.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "fs/zip/zip_format.h"
#include "fs/zip/zip_reader.h"
#include "imagesource/signature.h"
#include "base/lossy_utf8.h"
#include "base/trim.h"

namespace qm {
namespace {

using F = FileFormat;
using imgsrc::brand_in;
using imgsrc::format_signature;

// The picture signatures come from the image-source layer's table.
bool image_magic(std::string_view h, ImageType type) { return imgsrc::has_magic(h, type); }

// Not bounds-checked: the caller tests h.size() first. The cast keeps bytes from 0x80 up from
// turning negative where char is signed.
std::uint8_t byte_at(std::string_view h, std::size_t i) { return static_cast<std::uint8_t>(h[i]); }

// H[off..off+lit.size()] == lit; a test beyond the end does not match.
bool at(std::string_view h, std::size_t off, std::string_view lit) {
  // The offset is tested first because the subtraction after it would wrap for an offset beyond
  // the end, and substr would throw.
  return h.size() >= off && h.size() - off >= lit.size() && h.substr(off, lit.size()) == lit;
}

bool starts(std::string_view h, std::string_view lit) { return at(h, 0, lit); }

// Low byte first: 34 12 gives 0x1234. Both bytes must exist; nothing is checked here.
std::uint16_t le16(std::string_view h, std::size_t off) {
  return static_cast<std::uint16_t>(byte_at(h, off) | byte_at(h, off + 1) << 8);
}
// Low half first: 78 56 34 12 gives 0x12345678. Four bytes from `off` must exist.
std::uint32_t le32(std::string_view h, std::size_t off) {
  return std::uint32_t{le16(h, off)} | std::uint32_t{le16(h, off + 2)} << 16;
}

// The needle must lie whole inside the window; one that straddles its end is not found. A shorter
// head is searched to its end.
bool in_first(std::string_view h, std::size_t window, std::string_view needle) {
  return contains_bytes(h.substr(0, std::min(h.size(), window)), needle);
}

// Lower-case, since is_raw_extension compares exactly. Under one of these extensions sniff_format
// answers raw for a TIFF signature.
constexpr std::array<std::string_view, 19> kRawExtensions = {
    "dng", "cr2", "cr3", "nef", "nrw", "arw", "srf", "sr2", "orf", "rw2",
    "pef", "srw", "raf", "3fr", "iiq", "erf", "kdc", "mos", "x3f"};

struct MediaRow {
  std::string_view ext;
  std::optional<FileFormat> format;  // absent: open
};
constexpr MediaRow kMediaRows[] = {
    {"mp4", F::mp4},   {"m4v", F::mp4},   {"mov", F::mov},   {"mkv", F::mkv},
    {"webm", F::webm}, {"avi", F::avi},   {"wmv", F::wmv},   {"asf", F::wmv},
    {"flv", F::flv},   {"mpg", F::mpeg},  {"mpeg", F::mpeg}, {"vob", F::mpeg},
    {"ts", F::ts},     {"m2ts", F::ts},   {"mts", F::ts},    {"3gp", F::threeGp},
    {"ogv", F::ogv},   {"mp3", F::mp3},   {"m4a", F::m4a},   {"aac", F::aac},
    {"wav", F::wav},   {"aif", F::aiff},  {"aiff", F::aiff}, {"flac", F::flac},
    {"ogg", F::ogg},   {"opus", F::opus}, {"wma", F::wma},   {"caf", F::caf},
    {"rm", {}},        {"rmvb", {}},      {"mxf", {}},       {"f4v", {}},
    {"divx", {}},      {"m2v", {}},       {"dv", {}},        {"mka", {}},
    {"ape", {}},       {"wv", {}},        {"tak", {}},       {"tta", {}},
    {"amr", {}},       {"ac3", {}},       {"eac3", {}},      {"dts", {}},
    {"mp2", {}},       {"dsf", {}},       {"dff", {}},       {"au", {}},
    {"snd", {}},       {"spx", {}},       {"mpc", {}},       {"ra", {}},
    {"thd", {}},
};
// Stops the build when a row is added or dropped without changing this count.
static_assert(std::size(kMediaRows) == 53);

}  // namespace

namespace {

// A byte-order mark of UTF-16 or UTF-32: its code-unit size and order; none for other heads.
struct WideText {
  std::size_t unit;  // 2 or 4 bytes
  bool big_endian;
};
std::optional<WideText> wide_bom(std::string_view h) {
  using namespace std::string_view_literals;
  // UTF-32LE's mark begins with UTF-16LE's: the longer one first.
  if (starts(h, "\xFF\xFE\x00\x00"sv)) return WideText{4, false};
  if (starts(h, "\x00\x00\xFE\xFF"sv)) return WideText{4, true};
  if (starts(h, "\xFF\xFE")) return WideText{2, false};
  if (starts(h, "\xFE\xFF")) return WideText{2, true};
  return std::nullopt;
}

// Folds the unit's bytes with the most significant first, whatever order they are stored in:
// little-endian 41 00 reads index 1, then 0, and gives 0x0041. The caller makes sure that a whole
// unit lies at `i`.
std::uint32_t unit_at(std::string_view h, std::size_t i, const WideText& t) {
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < t.unit; ++k) {
    const std::uint32_t b = byte_at(h, i + (t.big_endian ? k : t.unit - 1 - k));
    v = v << 8 | b;
  }
  return v;
}

// Values from 0x80 up pass as well, so callers ask only about c < 0x80.
bool printable_ascii(std::uint32_t c) {
  return c != 0x7F && (c >= 0x20 || c == '\t' || c == '\n' || c == '\r' || c == '\f');
}

// UTF-16 or UTF-32 text after its mark: every whole code unit in the 4 KiB window a printable
// character (surrogates paired in UTF-16); a unit or pair cut by the window counts, one cut by
// the end of the head does not. The mark makes it text however short.
bool wide_text(std::string_view head, const WideText& t) {
  const std::string_view w = head.substr(0, std::min<std::size_t>(head.size(), 4096));
  const bool windowed = w.size() < head.size();
  if (w.size() < 2 * t.unit) return false;  // the mark alone
  for (std::size_t i = t.unit; i < w.size();) {
    // 4096 is a multiple of both unit sizes, so a partial unit arises only at the end of a shorter
    // head, where `windowed` is false.
    if (w.size() - i < t.unit) return windowed;
    const std::uint32_t c = unit_at(w, i, t);
    i += t.unit;
    if (c < 0x80) {
      if (!printable_ascii(c)) return false;
    } else if (t.unit == 4) {
      // UTF-32 holds a character in one unit, so surrogate values and anything above Unicode's
      // last code point are invalid here.
      if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;  // a low surrogate alone
    } else if (c >= 0xD800 && c <= 0xDBFF) {
      // The high surrogate was the last unit seen. Its partner may follow just beyond the window,
      // but a head that ends here holds a broken pair.
      if (w.size() - i < 2) return windowed;
      const std::uint32_t low = unit_at(w, i, t);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      i += 2;
    }
  }
  return true;
}

}  // namespace

bool head_is_text(std::string_view head) {
  // Tested before the minimum length, since a marked text may be shorter than that. The mark
  // itself could never pass the UTF-8 walk below.
  if (const auto wide = wide_bom(head)) return wide_text(head, *wide);
  if (head.size() < kTextHeadMinimum) return false;
  const std::string_view w = head.substr(0, std::min<std::size_t>(head.size(), 4096));
  for (std::size_t i = 0; i < w.size();) {
    const auto c = static_cast<unsigned char>(w[i]);
    if (c < 0x80) {
      if (!printable_ascii(c)) return false;
      ++i;
      continue;
    }
    // Sequence length from the lead byte. C0 and C1 could only begin overlong forms, F5 to FF lie
    // beyond U+10FFFF and 80 to BF are continuation bytes, so all of these give 0 and the head is
    // not text.
    const std::size_t len = c >= 0xC2 && c <= 0xDF   ? 2
                            : c >= 0xE0 && c <= 0xEF ? 3
                            : c >= 0xF0 && c <= 0xF4 ? 4
                                                     : 0;
    if (len == 0) return false;
    // A 3-byte character that starts at offset 4094 has only two bytes in the window: it passes
    // when the head goes on and fails when the head ends there.
    if (i + len > w.size()) return w.size() < head.size();  // cut by the 4 KiB window
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(w[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

namespace {

// The text test: an SVG within the first 4,096 bytes, after an optional BOM and white space.
FileFormat text_test(std::string_view h) {
  std::string_view w = h.substr(0, std::min<std::size_t>(h.size(), 4096));
  if (starts(w, "\xEF\xBB\xBF")) w.remove_prefix(3);
  std::size_t i = 0;
  while (i < w.size() && (w[i] == '\t' || w[i] == '\n' || w[i] == '\r' || w[i] == ' ')) ++i;
  if (i == w.size()) return F::unknown;
  const std::string_view rest = w.substr(i);
  // An XML declaration or a comment proves only markup, so "<svg" must also occur within the
  // window; otherwise the answer is unknown.
  if (starts(rest, "<?xml") || starts(rest, "<svg") || starts(rest, "<!DOCTYPE svg") ||
      starts(rest, "<!--"))
    return contains_bytes(w, "<svg") ? F::svg : F::unknown;
  return F::unknown;
}

}  // namespace

bool contains_bytes(std::string_view haystack, std::string_view needle) {
  // find would answer position 0 for an empty needle, so that case is ruled out by hand.
  return !needle.empty() && haystack.find(needle) != std::string_view::npos;
}

bool is_raw_extension(std::string_view ext) {
  return std::find(kRawExtensions.begin(), kRawExtensions.end(), ext) != kRawExtensions.end();
}

// Two kinds of absence must be kept apart: "txt" has no row and gives nullopt, while "mxf" gives a
// row whose format is empty.
std::optional<MediaExtensionRow> media_extension_row(std::string_view ext) {
  for (const MediaRow& r : kMediaRows)
    if (r.ext == ext) return MediaExtensionRow{r.format};
  return std::nullopt;
}

bool is_other_media_extension(std::string_view ext) {
  const auto row = media_extension_row(ext);
  // False both for an extension without a row ("txt") and for one with a fixed format ("mp4").
  return row && !row->format;
}

std::optional<FileFormat> classify_ftyp(std::string_view h, std::string_view ext) {
  const std::size_t n = h.size();
  // 16 bytes cover the box size, its type, the major brand and the minor version, so the reads
  // below stay inside the head.
  if (n < 16 || !at(h, 4, "ftyp")) return std::nullopt;
  const std::string_view major = h.substr(8, 4);
  // The brand tests run in order of precedence: AVIF comes first and so wins over whatever the
  // major brand says.
  if (imgsrc::ftyp_has_any_brand(h, format_signature(ImageType::avif).any_brands)) return F::avif;
  if (major == std::string_view("qt  ", 4)) return F::mov;
  if (major == "M4A " || major == "M4B " || major == "M4P ") return F::m4a;
  if (brand_in(major, format_signature(ImageType::jxl).major_brands)) return F::jxl;
  if (brand_in(major, format_signature(ImageType::raw).major_brands)) return F::raw;
  if (brand_in(major, format_signature(ImageType::heic).major_brands)) return F::heic;
  if (major.substr(0, 2) == "3g") return F::threeGp;
  // The extension counts only when no brand test has matched: such a file is m4a under "m4b", mov
  // under "mov" and mp4 under everything else.
  if (ext == "m4a" || ext == "m4b") return F::m4a;
  if (ext == "mov") return F::mov;
  return F::mp4;
}

std::optional<FileFormat> sniff_format(std::string_view h, std::string_view ext) {
  using namespace std::string_view_literals;
  const std::size_t n = h.size();
  if (image_magic(h, ImageType::jpeg)) return F::jpeg;
  if (image_magic(h, ImageType::png)) return F::png;
  if (image_magic(h, ImageType::gif)) return F::gif;
  if (image_magic(h, ImageType::webp)) return F::webp;
  // RIFF is a shared container whose form stands at bytes 8 to 11. A form not named here falls
  // through to the later tests.
  if (starts(h, "RIFF")) {
    if (at(h, 8, "WAVE")) return F::wav;
    if (at(h, 8, "AVI ")) return F::avi;
  }
  if (starts(h, "RF64") && at(h, 8, "WAVE")) return F::wav;
  // classify_ftyp answers nullopt for a head under 16 bytes; the chain then simply goes on.
  if (at(h, 4, "ftyp"))
    if (const auto f = classify_ftyp(h, ext)) return f;
  if (image_magic(h, ImageType::jxl)) return F::jxl;
  // Many camera raw files are TIFF by signature, so only the extension separates the two.
  if (image_magic(h, ImageType::tiff)) return is_raw_extension(ext) ? F::raw : F::tiff;
  if (image_magic(h, ImageType::raw)) return F::raw;
  // The signature is short, so a second witness is needed: the extension, or zeros in the reserved
  // bytes 6 to 9. Without the sv suffix the literal would have length 0 and at() would match any
  // head of 6 bytes or more.
  if (image_magic(h, ImageType::bmp) && (ext == "bmp" || at(h, 6, "\x00\x00\x00\x00"sv)))
    return F::bmp;
  if (image_magic(h, ImageType::psd)) return F::psd;
  // Searched rather than compared at offset 0, as other bytes may precede the mark. Standing
  // before the ZIP test, it also wins for a ZIP head with the mark in its first 1024 bytes.
  if (in_first(h, 1024, "%PDF-")) return F::pdf;
  if (starts(h, "PK\x03\x04")) return std::nullopt;
  // Matroska and WebM share this signature; the document type near the start names the latter.
  if (starts(h, "\x1A\x45\xDF\xA3")) return in_first(h, 64, "webm") ? F::webm : F::mkv;
  if (starts(h, "fLaC")) return F::flac;
  // The codec's own header follows the page header, so it is searched for within the first 256
  // bytes. An unrecognised codec stays plain ogg.
  if (starts(h, "OggS")) {
    if (in_first(h, 256, "OpusHead")) return F::opus;
    if (in_first(h, 256, "\x80theora")) return F::ogv;
    return F::ogg;
  }
  if (starts(h, "FORM") && (at(h, 8, "AIFF") || at(h, 8, "AIFC"))) return F::aiff;
  if (starts(h, "caff")) return F::caf;
  // Audio and video in this container begin alike; only the extension tells them apart.
  if (starts(h, "\x30\x26\xB2\x75\x8E\x66\xCF\x11")) return ext == "wma" ? F::wma : F::wmv;
  if (starts(h, "FLV\x01")) return F::flv;
  if (starts(h, "\x00\x00\x01\xBA"sv) || starts(h, "\x00\x00\x01\xB3"sv)) return F::mpeg;
  // Transport stream packets are 188 bytes long and begin with 0x47. The second form has 4 extra
  // bytes before each packet, which puts the next sync byte at 4 + 192 = 196. A single 0x47 is
  // just the letter G, so two at packet distance are required.
  if ((n > 188 && byte_at(h, 0) == 0x47 && byte_at(h, 188) == 0x47) ||
      (n > 196 && byte_at(h, 4) == 0x47 && byte_at(h, 196) == 0x47))
    return F::ts;
  // Under an open extension the weak audio tests below must not claim the file, so that ffprobe
  // can decide.
  const bool open_ext = is_other_media_extension(ext);
  if (starts(h, "ID3")) {
    if (open_ext) return text_test(h);  // ffprobe decides later
    // An ID3 tag can stand before other audio than MP3, so the extension is asked first.
    if (ext == "flac") return F::flac;
    if (ext == "aac") return F::aac;
    return F::mp3;
  }
  // UTF-16LE and UTF-32LE marks (FF FE) read as an MPEG audio frame sync.
  if (wide_bom(h) && head_is_text(h)) return F::unknown;
  if (n >= 2 && byte_at(h, 0) == 0xFF && !open_ext) {
    const std::uint8_t b = byte_at(h, 1);
    const std::uint8_t lo = b & 0x0F;
    // Bits 1 and 2 of the second byte are the MPEG audio layer. FB has a non-zero layer and is
    // mp3; in F0, F1, F8 and F9 the layer is zero, as in AAC's ADTS header, so the two tests
    // cannot overlap.
    if (b >= 0xE0 && ((lo >= 2 && lo <= 7) || (lo >= 0xA && lo <= 0xF))) return F::mp3;
    if (b == 0xF0 || b == 0xF1 || b == 0xF8 || b == 0xF9) return F::aac;
  }
  return text_test(h);
}

Expected<std::string> read_head(const AllowedRoots& roots, std::string_view path,
                                std::size_t limit) {
  QM_ASSIGN_OR_RETURN(const CheckedFile file, CheckedFile::open(roots, path));
  return file.read_head(limit);
}

std::optional<std::vector<std::string>> list_zip_entries(const AllowedRoots& roots,
                                                         std::string_view path) {
  const auto file = CheckedFile::open(roots, path);
  if (!file) return std::nullopt;
  return list_zip_entries(*file);
}

// Works from the end of the file: the tail yields the directory's place and entry count, then the
// directory is read whole and walked. One unreadable record discards the whole list, so callers
// never get a partial one.
std::optional<std::vector<zip::ZipEntry>> list_zip_records(const CheckedFile& file) {
  // 22 bytes is the end record without a comment, the least an archive can hold.
  if (file.fd() < 0 || file.metadata().size < 22) return std::nullopt;
  const std::uint64_t size = file.metadata().size;
  // The end record with its longest comment, and a ZIP64 end record and locator before it.
  const std::uint64_t tail_len =
      std::min<std::uint64_t>(size, kZipTailLimit + zip::kEnd64Fixed + zip::kEnd64LocatorSize);
  // tail_len is at most `size`, so the offset size - tail_len cannot wrap.
  std::string tail(static_cast<std::size_t>(tail_len), '\0');
  if (!file.read_exact_at(size - tail_len, tail.data(), tail.size())) return std::nullopt;
  const auto place = zip::read_end_records(tail, size - tail_len);
  // The file itself states the directory's size, so the limit is applied before that much memory
  // is taken.
  if (!place.ok() || place->size > kZipDirectoryLimit) return std::nullopt;

  std::string dir(static_cast<std::size_t>(place->size), '\0');
  if (!file.read_exact_at(place->offset, dir.data(), dir.size())) return std::nullopt;
  std::vector<zip::ZipEntry> records;
  // The walk's position within `dir`, handed to read_central_record for each entry. The name hides
  // the helper at() for the rest of this function.
  std::uint64_t at = 0;
  for (std::uint64_t i = 0; i < place->count; ++i) {
    auto entry = zip::read_central_record(dir, place->offset, at, i);
    if (!entry.ok()) return std::nullopt;
    records.push_back(std::move(*entry));
  }
  return records;
}

std::optional<std::vector<std::string>> list_zip_entries(const CheckedFile& file) {
  auto records = list_zip_records(file);
  if (!records) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(records->size());
  // Invalid bytes are replaced here; use list_zip_records where the raw name matters.
  for (const zip::ZipEntry& e : *records) names.push_back(lossy_utf8(e.name));
  return names;
}

namespace {

using namespace std::string_view_literals;

// The "mimetype" entry stored first in the head (EPUB, OpenDocument).
std::optional<FileFormat> zip_mimetype_format(std::string_view h) {
  // A local header has 30 fixed bytes, then the name (its length at 26), then an extra field (its
  // length at 28), then the data.
  if (h.size() >= 30 && starts(h, "PK\x03\x04") && le16(h, 26) == 8 && at(h, 30, "mimetype")) {
    // The stored size, capped at 200, which is longer than any type compared below. A size of 0
    // gives an empty value, which matches none.
    const std::uint64_t k = std::min<std::uint32_t>(le32(h, 18), 200);
    // 30 + 8 for the name + the extra field. With no extra field, the 20 bytes of
    // "application/epub+zip" are at 38 to 57.
    const std::uint64_t start = 38 + std::uint64_t{le16(h, 28)};
    if (start + k <= h.size()) {
      const std::string value = lossy_utf8(h.substr(start, k));
      const std::string_view v = trim(value);
      if (v == "application/epub+zip") return F::epub;
      if (v == "application/vnd.oasis.opendocument.text") return F::odt;
      if (v == "application/vnd.oasis.opendocument.spreadsheet") return F::ods;
      if (v == "application/vnd.oasis.opendocument.presentation") return F::odp;
    }
  }
  return std::nullopt;
}

// "EncryptedPackage" in UTF-16 little-endian.
constexpr std::string_view kEncryptedPackage =
    "E\0n\0c\0r\0y\0p\0t\0e\0d\0P\0a\0c\0k\0a\0g\0e\0"sv;
// 16 letters of two bytes each. Without the sv suffix the text would end at its first zero byte.
static_assert(kEncryptedPackage.size() == 32);

// The format an encrypted Office file would be: an OLE head under a matching extension.
std::optional<FileFormat> ole_candidate(std::string_view h, std::string_view ext) {
  // The signature fits older Office files such as .doc too, so one of the four-letter extensions
  // below is also required.
  if (h.size() < 8 || ext.size() != 4 || !starts(h, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"))
    return std::nullopt;
  if (ext == "docx" || ext == "docm" || ext == "dotx" || ext == "dotm") return F::docx;
  if (ext == "pptx" || ext == "pptm" || ext == "ppsx" || ext == "potx") return F::pptx;
  if (ext == "xlsx" || ext == "xlsm" || ext == "xltx") return F::xlsx;
  return std::nullopt;
}

}  // namespace

FileFormat sniff_zip_document(const AllowedRoots& roots, std::string_view path,
                              std::string_view h) {
  // Tried before opening, so a head that decides costs no file access.
  if (const auto f = zip_mimetype_format(h)) return *f;
  const auto file = CheckedFile::open(roots, path);
  if (!file) return F::unknown;
  return sniff_zip_document(*file, h);
}

FileFormat sniff_zip_document(const CheckedFile& file, std::string_view h) {
  if (const auto f = zip_mimetype_format(h)) return *f;
  const auto entries = list_zip_entries(file);
  if (!entries) return F::unknown;
  auto has = [&](std::string_view name) {
    return std::find(entries->begin(), entries->end(), name) != entries->end();
  };
  if (has("word/document.xml")) return F::docx;
  if (has("ppt/presentation.xml")) return F::pptx;
  if (has("xl/workbook.xml")) return F::xlsx;
  // This entry alone does not prove an EPUB; a package file ending in ".opf" must be listed too.
  if (has("META-INF/container.xml")) {
    for (const std::string& e : *entries)
      if (e.size() >= 4 && e.compare(e.size() - 4, 4, ".opf") == 0) return F::epub;
  }
  return F::unknown;
}

std::optional<FileFormat> sniff_ole_document(const AllowedRoots& roots, std::string_view path,
                                             std::string_view h, std::string_view ext,
                                             std::uint64_t file_size) {
  // Both head tests run before the file is opened; the handle overload repeats them with the same
  // result and adds the tail search.
  const auto f = ole_candidate(h, ext);
  if (!f) return std::nullopt;
  if (contains_bytes(h, kEncryptedPackage)) return f;
  const auto file = CheckedFile::open(roots, path);
  if (!file) return std::nullopt;
  return sniff_ole_document(*file, h, ext, file_size);
}

std::optional<FileFormat> sniff_ole_document(const CheckedFile& file, std::string_view h,
                                             std::string_view ext, std::uint64_t file_size) {
  const auto f = ole_candidate(h, ext);
  if (!f) return std::nullopt;
  if (contains_bytes(h, kEncryptedPackage)) return f;
  // A 3 MiB file is read whole, a 20 MiB file from 12 MiB on. `len` never exceeds file_size, so
  // the offset below cannot wrap.
  const std::uint64_t len = std::min(file_size, kOleTailLimit);
  std::string tail(static_cast<std::size_t>(len), '\0');
  if (!file.read_exact_at(file_size - len, tail.data(), tail.size())) return std::nullopt;
  return contains_bytes(tail, kEncryptedPackage) ? f : std::nullopt;
}

}  // namespace qm
