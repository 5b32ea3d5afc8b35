/*
 * Gathers facts about documents without rendering them. A PDF up to the whole-read limit is
 * scanned for signature and encryption names, then parsed by qpdf for its page count and
 * encryption; a larger one is judged by the names in its two ends. An archive is judged by its
 * entry names, plus a measurement of its pictures. Failures leave facts unset instead of raising
 * errors, so callers get whatever could be learnt.
 */
#include "probe/document_probe.h"

#include <unistd.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <array>
#include <exception>
#include <limits>
#include <optional>
#include <memory>
#include <string>

#include "base/lossy_utf8.h"
#include "base/size_caps.h"
#include "fs/allowed_roots.h"
#include "probe/magic.h"
#include "probe/package_pictures.h"
#include "probe/pdf_input.h"
#include "probe/pdf_trailer.h"

namespace qm {
namespace {

// Changes A to Z only, independent of the locale; bytes of multi-byte characters pass through
// unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

constexpr std::array<std::string_view, 11> kVideoExtensions = {
    "mp4", "m4v", "mov", "avi", "wmv", "mpg", "mkv", "ogv", "3gp", "mpeg", "webm"};

// Folder entries end in '/' and are refused, as are names without an extension.
// "ppt/media/clip.MP4" yields "mp4" and matches; a dot in a folder name yields text with a slash,
// which matches nothing.
bool is_video_entry(std::string_view name) {
  if (name.empty() || name.back() == '/') return false;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return false;
  const std::string ext = ascii_lower(name.substr(dot + 1));
  return std::find(kVideoExtensions.begin(), kVideoExtensions.end(), ext) !=
         kVideoExtensions.end();
}

struct PdfFacts {
  std::optional<std::uint32_t> pages;
  bool encrypted = false;
};

// Trailer, catalog and page tree root through qpdf, which reads the objects it needs from the
// file; nullopt when the document cannot be loaded, states more than kMaxPdfObjects objects,
// needs more than kPdfProbeReadBudget bytes read or is stopped by `cancel`.
std::optional<PdfFacts> load_pdf_facts(const CheckedFile& checked, std::uint64_t file_size,
                                       const CancelToken* cancel) {
  // The stated object count is looked up before qpdf starts, so an excessive one is refused
  // without a parse. The reader clips each request at the end of the file and answers empty when a
  // read fails.
  const auto stated = pdf_stated_object_count(file_size, [&](std::uint64_t at, std::size_t length) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, file_size - at));
    std::string bytes(n, '\0');
    if (!checked.read_exact_at(at, bytes.data(), bytes.size())) bytes.clear();
    return bytes;
  });
  // An unknown count does not refuse the document; qpdf then decides, within the read budget.
  if (stated && *stated > kMaxPdfObjects) return std::nullopt;
  PdfWorkFuse fuse(cancel, kPdfProbeReadBudget);
  try {
    auto input = fused_input(file_window_input(checked.fd(), file_size, "probe"), fuse);
    QPDF pdf;
    // Keeps qpdf from printing its warnings about damaged files to standard error.
    pdf.setSuppressWarnings(true);
    pdf.processInputSource(std::move(input));
    PdfFacts facts;
    facts.encrypted = pdf.isEncrypted();
    QPDFObjectHandle count = pdf.getRoot().getKey("/Pages").getKey("/Count");
    // Asked although nothing was thrown: if the fuse stopped the reading, a missing /Count may
    // only mean it was not reached.
    if (fuse.stopped()) return std::nullopt;
    if (count.isInteger()) {
      // Zero, negative or over 32-bit counts leave pages unset, while the encryption fact is still
      // returned.
      const long long n = count.getIntValue();
      if (n > 0 && n <= std::numeric_limits<std::uint32_t>::max())
        facts.pages = static_cast<std::uint32_t>(n);
    }
    return facts;
  } catch (const std::exception&) {
    // qpdf throws on damage it cannot repair and on a password it lacks; the caller then falls
    // back to the plain scan.
    return std::nullopt;
  }
}

// Both flags come from searching raw bytes. mentions_encrypt is only a stand-by for when qpdf
// gives no facts.
struct PdfScan {
  bool is_signed = false;
  bool mentions_encrypt = false;
};

// Reads the file in 1 MiB pieces; consecutive pieces overlap by more than a signature's span, so
// no match is split and at most about 1 MiB is held. nullopt when reading fails.
std::optional<PdfScan> scan_pdf(int fd) {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  // This is 16,448 bytes: a signature pair spans at most one 8,192-byte window plus a name, so it
  // fits in the tail carried over.
  constexpr std::size_t kOverlap = 2 * kPdfSignatureWindow + 64;
  // Not cleared first: a small file's scan touches only the pages it reads into.
  const std::unique_ptr<char[]> piece(new char[kPiece]);
  std::string window;
  PdfScan scan;
  for (std::uint64_t offset = 0;;) {
    // pread takes its own offset, so the descriptor's position is neither used nor moved.
    const ssize_t n = ::pread(fd, piece.get(), kPiece, static_cast<off_t>(offset));
    // An interrupted read is repeated at the same offset, which has not advanced yet.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    offset += static_cast<std::uint64_t>(n);
    window.append(piece.get(), static_cast<std::size_t>(n));
    // Once true, each flag stays true and its search is skipped for later pieces.
    scan.is_signed = scan.is_signed || pdf_has_signature(window);
    scan.mentions_encrypt = scan.mentions_encrypt || contains_bytes(window, "/Encrypt");
    // Trimmed only after both searches, so the new piece has been seen together with the previous
    // tail.
    if (window.size() > kOverlap) window.erase(0, window.size() - kOverlap);
  }
  return scan;
}

}  // namespace

bool pdf_has_signature(std::string_view bytes) {
  constexpr std::string_view kByteRange = "/ByteRange";
  constexpr std::string_view kContents = "/Contents";
  // One pass over the names: a "/Contents" pairs with the latest "/ByteRange" before it (the
  // window reaching furthest forward) or, seen first, with any "/ByteRange" up to a window after.
  std::optional<std::size_t> last_range, last_contents;
  for (std::size_t at = bytes.find('/'); at != std::string_view::npos;
       at = bytes.find('/', at + 1)) {
    // substr + compare, not starts_with: the fuzz build compiles this file as C++17 (qpdf).
    const std::string_view rest = bytes.substr(at);
    if (rest.substr(0, kByteRange.size()) == kByteRange) {
      // Measured between the starts of the names: after "/Contents" at 100, a "/ByteRange" may
      // begin as late as 8292.
      if (last_contents && *last_contents + kPdfSignatureWindow >= at) return true;
      last_range = at;
    } else if (rest.substr(0, kContents.size()) == kContents) {
      // Here the whole name must fit: after "/ByteRange" at 100, the nine bytes of "/Contents"
      // must end by 8292, so it may begin at 8283 at the latest.
      if (last_range && at + kContents.size() <= *last_range + kPdfSignatureWindow) return true;
      last_contents = at;
    }
  }
  return false;
}

bool is_signature_part(std::string_view entry_name) {
  const std::string n = ascii_lower(entry_name);
  // rfind with position 0 tests the prefix only. The VBA suffixes include their slash, so those
  // parts must lie in a folder, as in "word/vbaProjectSignature.bin".
  return n.rfind("_xmlsignatures/", 0) == 0 || n == "meta-inf/signatures.xml" ||
         n == "meta-inf/macrosignatures.xml" || n == "meta-inf/documentsignatures.xml" ||
         ends_with(n, "/vbaprojectsignature.bin") ||
         ends_with(n, "/vbaprojectsignatureagile.bin") ||
         ends_with(n, "/vbaprojectsignaturev3.bin");
}

MediaInfo probe_pdf(const AllowedRoots& roots, std::string_view path, std::uint64_t file_size) {
  const auto file = CheckedFile::open(roots, path);
  if (!file) return MediaInfo{};
  return probe_pdf(*file, file_size);
}

MediaInfo probe_pdf(const CheckedFile& file, std::uint64_t file_size, const CancelToken* cancel) {
  MediaInfo info;
  if (file_size <= kPdfWholeReadLimit) {
    const auto scan = scan_pdf(file.fd());
    // A failed read ends the probe with nothing set, before qpdf is tried.
    if (!scan) return info;
    info.is_signed = scan->is_signed;
    if (const auto facts = load_pdf_facts(file, file_size, cancel)) {
      info.pages = facts->pages;
      info.encrypted = facts->encrypted;
    } else {
      // An encrypted file that qpdf cannot open still counts as encrypted when its bytes name
      // "/Encrypt".
      info.encrypted = scan->mentions_encrypt;
    }
    return info;
  }
  // Files reaching this point exceed 256 MiB, so the two 4 MiB ends cannot overlap and the offset
  // below cannot wrap. The page count stays unset.
  std::string first(kPdfEdgeBytes, '\0');
  std::string last(kPdfEdgeBytes, '\0');
  if (!file.read_exact_at(0, first.data(), first.size()) ||
      !file.read_exact_at(file_size - kPdfEdgeBytes, last.data(), last.size()))
    return info;
  info.encrypted = contains_bytes(first, "/Encrypt") || contains_bytes(last, "/Encrypt");
  // The ends are searched separately, so a name in one cannot pair with a name in the other.
  info.is_signed = pdf_has_signature(last) || pdf_has_signature(first);
  return info;
}

void probe_office(const AllowedRoots& roots, std::string_view path, MediaInfo& info) {
  const auto file = CheckedFile::open(roots, path);
  if (file) probe_office(*file, info);
}

void probe_office(const CheckedFile& file, MediaInfo& info) {
  const auto records = list_zip_records(file);
  if (!records) return;
  std::vector<std::string> names;
  names.reserve(records->size());
  // Entry names may hold invalid UTF-8; the lossy form is used just for the name tests, and the
  // picture search gets the original records.
  for (const zip::ZipEntry& e : *records) names.push_back(lossy_utf8(e.name));
  info.is_signed = std::any_of(names.begin(), names.end(),
                               [](const std::string& e) { return is_signature_part(e); });
  // Set only when a video is found, whereas is_signed is written either way.
  if (std::any_of(names.begin(), names.end(),
                  [](const std::string& e) { return is_video_entry(e); }))
    info.embedded_video = true;
  info.largest_picture_pixels = largest_package_picture(file, *records);
}

}  // namespace qm
