/*
 * Recompresses a HEIC file by gathering candidates and letting pick_candidate choose. At the
 * source's own size, the source or a metadata-edited copy competes with the re-encodes; after a
 * downscale only re-encodes can, with a top-quality one added when needed. An edited copy is read
 * again and checked against the metadata policy before it is offered.
 */
#include "engine/image/heic/heic_driver.h"

#include "engine/image/heic/heif_item_editor.h"
#include "engine/image/still_decode.h"
#include "engine/image/still_write.h"
#include "engine/image/quality_search.h"
#include "imagesource/image_source.h"
#include "imagesource/isobmff.h"

namespace qm {

namespace {

ImageDriverResult unchanged(std::string_view source) {
  return ImageDriverResult{std::string(source), {}, {}, 100.0, FileFormat::heic};
}

// A track ("moov") or more than one top-level image.
bool holds_several_images(std::string_view source) {
  for (const imgsrc::BoxSpan& b : imgsrc::read_boxes(source, 0, source.size()))
    if (b.type == "moov") return true;
  auto opened = image_source_from_bytes(std::string(source), ImageType::heic);
  return opened && opened->frame_count() > 1;
}

// The XMP test is a plain text search for "exif:GPS", which is 8 characters long, so a shorter
// packet cannot match.
bool copy_carries_gps(const ImageMetadata& m) {
  if (m.exif && exif_has_gps(*m.exif)) return true;
  return m.xmp && m.xmp->size() >= 8 && m.xmp->find("exif:GPS") != std::string::npos;
}

// Checks the finished copy rather than relying on the edit. Both noLocation and strip refuse
// remaining GPS data; strip also refuses any XMP and any Exif block that holds more than an
// orientation.
bool accept_copy(std::string_view copy, MetadataPolicy policy, uint16_t decoded_orientation) {
  if (policy == MetadataPolicy::keep) return true;
  const ImageMetadata m = read_image_metadata(FileFormat::heic, copy);
  if (copy_carries_gps(m)) return false;
  if (policy == MetadataPolicy::noLocation) return true;
  if (m.xmp) return false;
  if (!m.exif) return true;
  if (!exif_orientation_only(*m.exif)) return false;
  const auto o = exif_orientation(*m.exif);
  // With a decoded orientation of 1, a leftover tag must be absent or 1 too: a copy still saying 6
  // is refused. Other decoded orientations are not compared with the tag.
  return decoded_orientation != 1 || !o || *o == 1;
}

std::optional<std::string> edited_copy(std::string_view source, MetadataPolicy policy, uint16_t orientation) {
  switch (policy) {
    case MetadataPolicy::keep: return std::string(source);
    case MetadataPolicy::noLocation: return edit_heif_metadata_items(source, HeifItemEdit::no_location, orientation);
    case MetadataPolicy::strip: return edit_heif_metadata_items(source, HeifItemEdit::strip, orientation);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> heic_source_copy(std::string_view source, MetadataPolicy policy,
                                            uint16_t orientation) {
  auto copy = edited_copy(source, policy, orientation);
  if (copy && accept_copy(*copy, policy, orientation)) return copy;
  return std::nullopt;
}

StopOr<ImageDriverResult> compress_heic(ImageEncodeOptions& options, std::string_view source) {
  // Tested before decoding, since decode_still yields one image and a re-encode of it would lose
  // the others.
  if (holds_several_images(source)) return unchanged(source);
  auto decoded = decode_still(source, false, options.cancel);
  if (!decoded.ok()) return Stop::fail(std::move(decoded).error());
  auto fitted = fit_within_max_edge(options.max_edge, std::move(decoded->image));
  if (!fitted.ok()) return Stop::fail(std::move(fitted).error());
  const RgbaImage& image = fitted->first;
  const bool resized = fitted->second;

  std::vector<Candidate> candidates;
  // The copy has the source's dimensions, so it can compete only when no downscale took place. Its
  // coded pixels are untouched, hence the score of 100.
  if (!resized) {
    if (auto copy = heic_source_copy(source, options.metadata, decoded->orientation))
      candidates.push_back(Candidate{std::move(*copy), 100.0, kNoQuality});
  }
  const auto carry = source_carry(FileFormat::heic, source, options.metadata);
  auto made = heic_candidates(options, image, decoded->icc, decoded->orientation, carry);
  if (!made.ok()) return std::move(made).error();
  for (Candidate& c : *made) candidates.push_back(std::move(c));

  if (!resized && candidates.empty()) {
    candidates.push_back(Candidate{std::string(source), 100.0, kNoQuality});
  } else if (resized) {
    // After a downscale the source can no longer serve as a last resort, so a top-quality encode
    // takes that place when the search results call for it.
    if (needs_top_quality_fallback(options, candidates)) {
      if (options.cancelled()) return Stop::cancel();
      auto top = heic_top_quality(options, image, decoded->icc, decoded->orientation, carry);
      if (!top.ok()) return std::move(top).error();
      count_probe(options);
      candidates.push_back(std::move(*top));
    }
  }
  auto chosen = pick_candidate(options, std::move(candidates));
  if (!chosen.ok()) return Stop::fail(std::move(chosen).error());
  return ImageDriverResult{std::move(chosen->bytes), {}, {}, chosen->score, FileFormat::heic};
}

}  // namespace qm
