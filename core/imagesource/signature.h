// The bytes that mark each picture format: one table, keyed by the codec rows' type. The rows'
// signature tests, the header-size reader and the probe's format detection all read it; each
// adds only the structure checks of its own (a BMP header size, a PSD version, an ftyp box).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "imagesource/image_source.h"

namespace qm::imgsrc {

// `lead` at the start of the bytes and, when `tag` is not empty, `tag` at offset `tag_at`
// (WebP: "RIFF", then "WEBP" at 8). A test beyond the end of the bytes does not match.
struct Magic {
  std::string_view lead;
  std::size_t tag_at = 0;
  std::string_view tag = {};

  bool matches(std::string_view bytes) const;
};

struct FormatSignature {
  ImageType type;
  std::span<const Magic> magic;  // any one marks the format
  // Further layouts that only the format's own reader takes; format detection and the
  // header-size reader leave them out (BigTIFF; Canon CR2 on a TIFF header).
  std::span<const Magic> reader_only;
  // Brands of an ISO base-media "ftyp" box: as the major brand, or as any brand (major or
  // compatible).
  std::span<const std::string_view> major_brands;
  std::span<const std::string_view> any_brands;
};

// One row per ImageType, in ImageType order.
std::span<const FormatSignature> format_signatures();
const FormatSignature& format_signature(ImageType type);

// Any of the type's `magic` (not its reader-only layouts) matches the start of `bytes`.
bool has_magic(std::string_view bytes, ImageType type);
// Any of the type's `magic` with its lead cut to its first `lead_bytes` matches: a looser test
// for bytes whose container already names them a picture (an office package's media parts).
bool has_magic_lead(std::string_view bytes, ImageType type, std::size_t lead_bytes);
// Any of the type's reader-only layouts matches.
bool has_reader_only_magic(std::string_view bytes, ImageType type);
// `brand` is one of `brands`.
bool brand_in(std::string_view brand, std::span<const std::string_view> brands);

// The major brand of the ISO base-media "ftyp" box the bytes start with; none without one.
std::optional<std::string_view> ftyp_major_brand(std::string_view bytes);
// One of `brands` is that box's major brand or one of its compatible brands (read up to the box's
// size, at least 16 bytes, within the bytes).
bool ftyp_has_any_brand(std::string_view bytes, std::span<const std::string_view> brands);

}  // namespace qm::imgsrc
