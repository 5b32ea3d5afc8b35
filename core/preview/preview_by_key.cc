/*
 * Turns a preview key from a request into a picture. The key's form is checked before the store is
 * asked, and the kind of entry found then decides between rendering the original, passing the
 * encoded bytes through and converting them. A bad or unknown key is an empty success, while a
 * failed read or path check is an error.
 */
#include "preview/preview_by_key.h"

#include "preview/display_picture.h"

namespace qm {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// "p12x0aF" passes; "px1" lacks the decimal digits, "p12x" the hexadecimal ones, and "p12x0g" has
// a character left over.
bool is_preview_key(std::string_view key) {
  if (key.empty() || key.size() > 32 || key[0] != 'p') return false;
  size_t i = 1;
  const size_t digits_start = i;
  while (i < key.size() && is_digit(key[i])) ++i;
  if (i == digits_start || i >= key.size() || key[i] != 'x') return false;
  ++i;
  const size_t hex_start = i;
  while (i < key.size() && is_hex(key[i])) ++i;
  return i > hex_start && i == key.size();
}

PictureOutcome preview_by_key(PictureState& pictures, const AllowedRoots& roots,
                              std::string_view key) {
  if (!is_preview_key(key)) return std::optional<Picture>{};
  std::optional<PreviewEntry> entry = pictures.preview_store.read(std::string(key));
  if (!entry) return std::optional<Picture>{};

  // `entry` is a copy, so this pointer stays valid if another thread evicts the key meanwhile.
  if (const auto* original = std::get_if<PreviewOriginal>(&*entry)) {
    QM_ASSIGN_OR_RETURN(Picture p, render_display_picture(pictures, roots,
                                                          original->path.native(),
                                                          original->format));
    return std::optional<Picture>(std::move(p));
  }
  const auto& encoded = std::get<PreviewEncoded>(*entry);
  const bool web = encoded.mime && *encoded.mime != "image/heic" && *encoded.mime != "image/tiff";
  if (web) {
    QM_ASSIGN_OR_RETURN(std::string bytes, read_allowed(roots, encoded.path.native()));
    return std::optional<Picture>(make_picture(std::move(bytes), *encoded.mime));
  }
  QM_ASSIGN_OR_RETURN(std::filesystem::path resolved,
                      check_allowed_path(roots, encoded.path.native()));
  return std::optional<Picture>(encode_display_picture(roots, resolved));
}

}  // namespace qm
