/*
 * Turns one TIFF into its output bytes by trying the cheaper ways out first. The source is decoded
 * and fitted to the largest edge allowed, and a picture that shrank is written once from its
 * pixels. Otherwise rewrite_tiff runs with two compressions, and a result counts only after it has
 * been decoded again and matched against a reference decode. When neither passes, removal_pending
 * decides between handing back the source and writing the pixels anew.
 */
#include "engine/image/tiff/tiff_driver.h"

#include "engine/image/still_decode.h"
#include "engine/image/still_write.h"
#include "engine/image/metadata/file_facts.h"
#include "engine/image/quality_search.h"
#include "imagesource/image_source.h"
#include "imagesource/tiff_layout.h"

namespace qm {

namespace {

// The policy asks to remove something the file holds (what the rewrite removes).
bool removal_pending(MetadataPolicy policy, std::string_view bytes) {
  if (policy == MetadataPolicy::keep) return false;
  if (has_location(FileFormat::tiff, bytes)) return true;
  // Policies short of strip have their answer once no location is found; strip goes on to look for
  // EXIF, XMP and IPTC in the first directory.
  if (policy != MetadataPolicy::strip) return false;
  const auto header = imgsrc::tiff_header(bytes);
  if (!header) return false;
  const bool big = header->big;
  const uint32_t first = header->first_ifd;
  auto dir = imgsrc::read_tiff_directory(bytes, big, first, false);
  if (!dir.ok()) return false;
  for (const imgsrc::TiffSubDirectory& sub : dir->subs)
    if (sub.tag == imgsrc::kTiffTagExifIfd) return true;
  return dir->find(imgsrc::kTiffTagXmp) || dir->find(imgsrc::kTiffTagIptc);
}

CoreError cannot_remove() {
  return core_error(ErrorCode::engine_failed, "tiff: the metadata cannot be removed from this file");
}

// Each successful way out ends here, so a copy of the source, a rewrite and a downscale all carry
// the same 100.0.
ImageDriverResult tiff_result(std::string bytes) {
  return ImageDriverResult{std::move(bytes), {}, {}, 100.0, FileFormat::tiff};
}

}  // namespace

StopOr<ImageDriverResult> compress_tiff(ImageEncodeOptions& options, std::string_view source) {
  return compress_tiff_with_hook(options, source, {});
}

StopOr<ImageDriverResult> compress_tiff_with_hook(ImageEncodeOptions& options, std::string_view source,
                                                  const TiffChunkHook& hook) {
  SourceLimits limits;
  limits.cancelled = options.cancel;
  auto opened = image_source_from_bytes(std::string(source), ImageType::tiff, limits);
  if (opened && opened->frame_count() != 1) {
    // The source may go back unchanged only when the policy has nothing to remove from it, so this
    // test stands before each unchanged return.
    if (removal_pending(options.metadata, source)) return Stop::fail(cannot_remove());
    count_probe(options);
    return tiff_result(std::string(source));
  }
  auto decoded = decode_still(source, false, options.cancel);
  if (!decoded.ok()) return Stop::fail(std::move(decoded).error());
  // Taken out before the image is moved away, because both calls of write_still need them.
  const uint16_t orientation = decoded->orientation;
  const std::optional<std::string> icc = decoded->icc;
  auto fitted = fit_within_max_edge(options.max_edge, std::move(decoded->image));
  if (!fitted.ok()) return Stop::fail(std::move(fitted).error());
  if (fitted->second) {
    auto bytes = write_still(options, fitted->first, icc, orientation, source, FileFormat::tiff,
                                     FileFormat::tiff);
    if (!bytes.ok()) return Stop::fail(std::move(bytes).error());
    return tiff_result(std::move(*bytes));
  }
  if (!opened) {
    if (removal_pending(options.metadata, source)) return Stop::fail(cannot_remove());
    count_probe(options);
    return tiff_result(std::string(source));
  }
  // Decoded with the same flag as the checks below, so that like is compared with like.
  auto reference = decode_still(source, true, options.cancel);
  if (!reference.ok()) return Stop::fail(std::move(reference).error());

  std::optional<std::string> best;
  for (const uint16_t compression : {uint16_t{5}, uint16_t{8}}) {
    if (options.cancelled()) return Stop::cancel();
    auto written = rewrite_tiff(source, compression, options.metadata, hook);
    if (!written) continue;
    auto check = decode_still(*written, true, options.cancel);
    if (!check.ok()) {
      // A cancelled check must stop the whole call; taken for an undecodable rewrite, it would
      // only move the loop on.
      if (check.error().code == ErrorCode::cancelled) return Stop::cancel();
      continue;
    }
    const bool same = pixels_identical(check->image, reference->image) &&
                      check->orientation == reference->orientation && check->icc == reference->icc;
    // The comparison is strict, so on equal sizes the first one, LZW, stays: 900 and 900 bytes
    // keep LZW, 900 and 899 take Deflate.
    if (same && (!best || written->size() < best->size())) best = std::move(*written);
  }
  // Both rewrites together count as one probe.
  count_probe(options);
  if (best) return tiff_result(std::move(*best));
  if (!removal_pending(options.metadata, source)) return tiff_result(std::string(source));
  // The rewrite cannot carry this file, but the metadata the user asked to remove must go: the
  // pixels are written anew, and only when they decode the same.
  auto bytes = write_still(options, fitted->first, icc, orientation, source, FileFormat::tiff,
                                   FileFormat::tiff);
  if (bytes.ok()) {
    auto check = decode_still(*bytes, true, options.cancel);
    // write_still is given the source as well as the pixels, so its output is searched again for
    // metadata the policy removes.
    if (check.ok() && pixels_identical(check->image, reference->image) &&
        check->orientation == reference->orientation && !removal_pending(options.metadata, *bytes))
      return tiff_result(std::move(*bytes));
    if (!check.ok() && check.error().code == ErrorCode::cancelled) return Stop::cancel();
  }
  return Stop::fail(cannot_remove());
}

}  // namespace qm
