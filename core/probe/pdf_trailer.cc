/*
 * Finds the object count a PDF states by plain text search in at most two 4 KiB windows. The tail
 * is tried first, and startxref is followed only when no trailer there gives a size.
 */
#include "probe/pdf_trailer.h"

#include <algorithm>

namespace qm {

namespace {

constexpr std::size_t kWindow = 4096;

bool is_pdf_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\0';
}

// Digits at `at` after optional white space; none without a digit or past 19 digits.
std::optional<std::uint64_t> integer_at(std::string_view text, std::size_t at) {
  while (at < text.size() && is_pdf_space(text[at])) ++at;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
    // Nineteen digits fit in 64 bits, as 10^19 - 1 is below 2^64; a twentieth could overflow.
    if (digits == 19) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
  }
  if (digits == 0) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint64_t> pdf_startxref(std::string_view tail) {
  constexpr std::string_view kKeyword = "startxref";
  // An updated PDF can hold several of these keywords; the last one is in force.
  const std::size_t at = tail.rfind(kKeyword);
  if (at == std::string_view::npos) return std::nullopt;
  return integer_at(tail, at + kKeyword.size());
}

std::optional<std::uint64_t> pdf_size_entry(std::string_view text) {
  constexpr std::string_view kKey = "/Size";
  for (std::size_t at = text.find(kKey); at != std::string_view::npos;
       at = text.find(kKey, at + 1)) {
    const std::size_t after = at + kKey.size();
    // Passes over longer names such as "/SizeHint". The first key with white space after it
    // decides, even when no number follows.
    if (after < text.size() && is_pdf_space(text[after])) return integer_at(text, after);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> pdf_stated_object_count(std::uint64_t file_size,
                                                     const PdfBytesAt& read_at) {
  // A file of 10000 bytes is read from 5904, one shorter than the window from 0.
  const std::uint64_t tail_at = file_size - std::min<std::uint64_t>(file_size, kWindow);
  const std::string tail = read_at(tail_at, kWindow);
  const std::string_view view(tail);
  if (const std::size_t trailer = view.rfind("trailer"); trailer != std::string_view::npos)
    if (auto size = pdf_size_entry(view.substr(trailer))) return size;
  const auto xref = pdf_startxref(view);
  if (!xref || *xref >= file_size) return std::nullopt;
  return pdf_size_entry(read_at(*xref, kWindow));
}

}  // namespace qm
