/*
 * Turns a request path and query into a typed picture address, and a producer's result into a
 * status, content type and body. Parsing is strict: the path is split at slashes, the number of
 * segments and the first of them choose the kind, and the others must pass their own checks, or
 * there is no address. No picture is looked up or made here.
 */
#include "pictures/picture_request.h"

#include <vector>


namespace qm::app {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Empty pieces are kept and there is at least one piece, so "thumb/" gives "thumb" and "", which
// the id check then refuses. The pieces are views into the text and last only as long as its
// characters.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Accepts "p", decimal digits, "x" and hex digits, with at least one digit in both runs and 32
// characters at most: "p12x3fA" passes, "px3f" and "p12x" do not.
bool is_preview_key_text(std::string_view key) {
  if (key.empty() || key.size() > 32 || key[0] != 'p') return false;
  size_t i = 1;
  while (i < key.size() && is_ascii_digit(key[i])) ++i;
  if (i == 1 || i >= key.size() || key[i] != 'x') return false;
  // Steps past the "x" and remembers where the hex digits must start, so that the last test can
  // tell an empty run from a filled one.
  const size_t hex = ++i;
  while (i < key.size() && (is_ascii_digit(key[i]) || (key[i] >= 'a' && key[i] <= 'f') ||
                            (key[i] >= 'A' && key[i] <= 'F')))
    ++i;
  return i > hex && i == key.size();
}

}  // namespace

bool is_item_id(std::string_view id) {
  if (id.empty() || id.size() > 32 || !is_ascii_letter(id[0])) return false;
  for (char c : id)
    if (!is_ascii_letter(c) && !is_ascii_digit(c)) return false;
  return true;
}

std::optional<std::string> parse_side(std::string_view side) {
  if (side == "original" || side == "output") return std::string(side);
  return std::nullopt;
}

std::optional<std::uint64_t> parse_time_query(std::optional<std::string_view> query) {
  if (!query) return std::nullopt;
  for (std::string_view piece : split(*query, '&')) {
    // The first piece with this prefix decides, even when it is bad: "a=1&t=250&t=9" gives 250,
    // but "t=&t=5" gives none.
    if (!piece.starts_with("t=")) continue;
    const std::string_view digits = piece.substr(2);
    // Twelve digits reach 999999999999 at most, so the sum below cannot overflow 64 bits.
    if (digits.empty() || digits.size() > 12) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
      if (!is_ascii_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
  }
  return std::nullopt;
}

std::optional<PictureAddress> parse_picture_address(std::string_view path,
                                                    std::optional<std::string_view> query) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  // The leading slash is dropped first, as it would add an empty segment: "/thumb/a1" gives two. A
  // trailing slash does add one, which makes the address malformed.
  const auto seg = split(path.substr(1), '/');
  using Kind = PictureAddress::Kind;
  if (seg.size() == 2) {
    if (seg[0] == "thumb" && is_item_id(seg[1]))
      return PictureAddress{Kind::thumb, std::string(seg[1]), {}, 0};
    if (seg[0] == "preview" && is_preview_key_text(seg[1]))
      return PictureAddress{Kind::preview, std::string(seg[1]), {}, 0};
    return std::nullopt;
  }
  if (seg.size() == 3 && is_item_id(seg[1])) {
    if (seg[0] == "frame") {
      auto side = parse_side(seg[2]);
      if (!side) return std::nullopt;
      // The query is read for frames alone. A missing or bad time refuses the address instead of
      // standing for 0, which "t=0" asks for.
      auto t = parse_time_query(query);
      if (!t) return std::nullopt;
      return PictureAddress{Kind::frame, std::string(seg[1]), *side, *t};
    }
    if (seg[0] == "full") {
      auto side = parse_side(seg[2]);
      if (!side) return std::nullopt;
      return PictureAddress{Kind::full, std::string(seg[1]), *side, 0};
    }
  }
  return std::nullopt;
}

// Not cacheable, since a failure may pass, while a cacheable answer is kept as immutable.
PictureResponse text_response(int status, std::string text) {
  return PictureResponse{status, "text/plain",
                         std::make_shared<const std::string>(std::move(text)), false};
}

PictureResponse picture_response(const PictureOutcome& outcome) {
  if (!outcome.ok()) {
    switch (outcome.error().code) {
      case ErrorCode::not_found: return text_response(404, "no such item");
      case ErrorCode::cancelled: return text_response(503, "cancelled");
      case ErrorCode::access_denied: return text_response(403, "access denied");
      default: return text_response(500, std::string(error_code_name(outcome.error().code)));
    }
  }
  // A success can still carry no picture: the pointer is tested first, because has_bytes is called
  // through it.
  if (!*outcome || !(*outcome)->has_bytes()) return text_response(404, "no picture");
  return PictureResponse{200, (*outcome)->mime, (*outcome)->bytes, true};
}

}  // namespace qm::app
