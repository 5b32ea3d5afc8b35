/*
 * Writes HEIC and TIFF stills, and scores HEIC encodes by decoding the written bytes again. For
 * HEIC, a search tries qualities against a prepared upright reference and the winner is judged on
 * the whole picture; a separate top-quality encode serves as the fallback. Metadata blocks travel
 * in a MetadataCarry and are adjusted just before writing. The last two functions connect this
 * path to encode_still's tables, whose pixels are already upright.
 */
#include "engine/image/still_write.h"

#include <algorithm>

#include "engine/image/metadata/tiff_metadata.h"
#include "engine/image/quality_search.h"
#include "engine/image/whole_score.h"
#include "imagesource/image_writer.h"
#include "imagesource/raster/orientation.h"

namespace qm {

namespace {

// Copies the pixels, so the same image can be encoded again at another quality.
DecodedFrame frame_of(const RgbaImage& image) {
  DecodedFrame f;
  f.width = image.width;
  f.height = image.height;
  f.grey = image.grey;
  if (const Bits16* p = image.bits16()) {
    f.sixteen_bit = true;
    f.pixels16 = *p;
  } else if (const Bits8* q = image.bits8()) {
    f.pixels8 = *q;
  }
  return f;
}

// The blocks exactly as they are written.
// `upright`: the pixels were turned upright, so the blocks' orientations become 1.
WriterMetadata writer_metadata(const std::optional<std::string>& icc, const std::optional<MetadataCarry>& carry,
                               bool upright = false) {
  WriterMetadata m;
  m.icc = icc;
  if (!carry) return m;
  ImageMetadata blocks;
  blocks.exif = carry->exif;
  blocks.xmp = carry->xmp;
  // Blocks go through the policy only when there is something to cut or reset; otherwise they are
  // passed on as they came.
  if (carry->remove_gps || upright) {
    KeptMetadata cut = apply_metadata_policy(
        blocks, carry->remove_gps ? MetadataPolicy::noLocation : MetadataPolicy::keep, upright);
    blocks.exif = std::move(cut.exif);
    blocks.xmp = std::move(cut.xmp);
  }
  // Comes after the policy step, so an orientation named by the carry wins over the 1 set for
  // upright pixels.
  if (blocks.exif && carry->orientation) imgsrc::set_exif_orientation(*blocks.exif, *carry->orientation);
  m.exif = std::move(blocks.exif);
  m.xmp = std::move(blocks.xmp);
  m.iptc = carry->iptc;
  return m;
}

// Any code but cancelled becomes engine_failed, with the message kept; a cancel must not be
// reported as a failed encode.
CoreError engine_error(CoreError e) {
  e.code = e.code == ErrorCode::cancelled ? e.code : ErrorCode::engine_failed;
  return e;
}

}  // namespace

// Brings any value into 1 to 8: 0 becomes 1, 6 stays 6 and 12 becomes 8.
uint16_t heic_orientation(uint16_t orientation) {
  return orientation == 0 ? 1 : std::min<uint16_t>(orientation, 8);
}

// Collects the blocks but cuts nothing: noLocation only sets a flag, which writer_metadata acts on
// when the file is written. No carry comes back under strip or when the source has no blocks.
std::optional<MetadataCarry> source_carry(FileFormat format, std::string_view source, MetadataPolicy policy) {
  if (policy == MetadataPolicy::strip) return std::nullopt;
  MetadataCarry carry;
  carry.remove_gps = policy == MetadataPolicy::noLocation;
  ImageMetadata m = read_image_metadata(format, source);
  carry.exif = std::move(m.exif);
  carry.xmp = std::move(m.xmp);
  if (format == FileFormat::tiff) carry.iptc = read_tiff_metadata(source).iptc;
  if (!carry.exif && !carry.xmp && !carry.iptc) return std::nullopt;
  return carry;
}

Expected<std::string> encode_heic(const RgbaImage& image, const std::optional<std::string>& icc,
                                  int quality, uint16_t orientation,
                                  const std::optional<MetadataCarry>& carry, bool full_chroma) {
  const uint16_t o = heic_orientation(orientation);
  // libheif 1.15 writes quarter-turned pictures it cannot read back: the picture is stored
  // upright instead, which shows the same.
  const DecodedFrame frame = o == 1 ? frame_of(image) : frame_of(orient_upright(image, o));
  // With orientation 6 the pixels were turned above, so the file is written with orientation 1,
  // and o != 1 has writer_metadata reset the blocks to match. Leaving the 6 in place would turn
  // the picture twice.
  auto bytes = encode_heic_samples(frame, std::clamp(quality, 0, 100), 1, writer_metadata(icc, carry, o != 1),
                                   full_chroma);
  if (!bytes.ok()) return engine_error(std::move(bytes).error());
  return bytes;
}

Expected<std::string> write_still(const ImageEncodeOptions& options, const RgbaImage& image,
                                          const std::optional<std::string>& icc, uint16_t orientation,
                                          std::string_view source, FileFormat source_format,
                                          FileFormat format) {
  if (format != FileFormat::tiff)
    return core_error(ErrorCode::engine_failed, "cannot write " + std::string(format_name(format)) + " images");
  // Values out of range become 1 here, unlike in heic_orientation: 12 gives 1, not 8.
  const uint16_t o = orientation >= 1 && orientation <= 8 ? orientation : 1;
  const auto carry = source_carry(source_format, source, options.metadata);
  // The pixels are not turned for TIFF; the orientation is written beside them, so the blocks need
  // no reset to 1.
  auto bytes = encode_tiff_samples(frame_of(image), o, writer_metadata(icc, carry));
  if (!bytes.ok()) return engine_error(std::move(bytes).error());
  return bytes;
}

// Measures what a reader gets back from the file, including the losses of the encode. An empty
// comparison result means it was cancelled.
StopOr<double> score_written_still(const ImageEncodeOptions& options, const MetricReference& reference,
                                    std::string_view bytes) {
  if (options.cancelled()) return Stop::cancel();
  auto decoded = decode_still(bytes, false, options.cancel);
  if (!decoded.ok()) return Stop::fail(std::move(decoded).error());
  auto score = compare_images(reference, decoded->image, options.cancel);
  if (!score) return Stop::cancel();
  return *score;
}

StopOr<std::vector<Candidate>> heic_candidates(ImageEncodeOptions& options, const RgbaImage& image,
                                               const std::optional<std::string>& icc, uint16_t orientation,
                                               const std::optional<MetadataCarry>& carry) {
  const uint16_t o = heic_orientation(orientation);
  std::optional<RgbaImage> turned;
  // encode_heic stores turned pixels, so the decoded probes come back upright and must be compared
  // with an upright original. `turned` holds the rotated copy that `upright` refers to and has to
  // outlive it; with orientation 1 no copy is made.
  const RgbaImage& upright = o == 1 ? image : turned.emplace(orient_upright(image, o));
  const MetricReference reference = prepare_reference(upright);
  // The winner is judged on the whole picture where the probes see its tiles.
  WholeScorer whole(upright, &reference);
  // Does the same round trip as score_written_still but asks the whole-picture scorer, so it is
  // kept for the final encode and not used on each probe.
  const Verdict verdict = [&](const std::string& bytes) -> StopOr<double> {
    if (options.cancelled()) return Stop::cancel();
    auto decoded = decode_still(bytes, false, options.cancel);
    if (!decoded.ok()) return Stop::fail(std::move(decoded).error());
    auto score = whole.score(decoded->image, options.cancel);
    if (!score) return Stop::cancel();
    return *score;
  };
  auto encode_scored = [&](uint32_t quality, bool full_chroma) -> StopOr<Encoded> {
    auto bytes = encode_heic(image, icc, static_cast<int>(quality), orientation, carry, full_chroma);
    if (!bytes.ok()) return Stop::fail(std::move(bytes).error());
    auto score = score_written_still(options, reference, *bytes);
    if (!score.ok()) return std::move(score).error();
    return Encoded{std::move(*bytes), *score};
  };
  std::vector<Candidate> out;
  // Nothing is searched here: one encode at quality 100 with full chroma is the only candidate.
  // Its probe is counted by hand, and the verdict's score replaces the one from encode_scored.
  if (options.goal.mode == QualityGoal::Mode::lossless) {
    auto made = encode_scored(100, true);
    if (!made.ok()) return std::move(made).error();
    count_probe(options);
    auto score = verdict(made->bytes);
    if (!score.ok()) return std::move(score).error();
    out.push_back(Candidate{std::move(made->bytes), *score, 100});
    return out;
  }
  // A byte goal may go down to quality 0 to meet its size; other goals stop at 20.
  const uint32_t low = options.goal.mode == QualityGoal::Mode::bytes ? 0 : 20;
  // Subsampled chroma is tried first. Full chroma gets its turn only under a score goal whose
  // first search found nothing.
  for (const bool full_chroma : {false, true}) {
    auto found = search_quality(
        options, low, 95, 60, [&](uint32_t quality, bool) { return encode_scored(quality, full_chroma); },
        Finish{}, verdict);
    if (!found.ok()) return std::move(found).error();
    // The first find ends the loop, so at most one candidate is returned; an empty list tells the
    // caller that no quality passed.
    if (*found) {
      out.push_back(std::move(**found));
      break;
    }
    // Saturated colour that 4:2:0 blurs may keep every quality under the target.
    if (options.goal.mode != QualityGoal::Mode::score || options.cancelled()) break;
  }
  // The loop can also end because of a cancel, and an empty list would then look like a search in
  // which nothing passed.
  if (options.cancelled()) return Stop::cancel();
  return out;
}

// Encodes once at quality 100 with full chroma and scores it on the whole picture, without testing
// it against the goal. The probe is not counted here because encode_still does so after calling
// the fallback.
StopOr<Candidate> heic_top_quality(ImageEncodeOptions& options, const RgbaImage& image,
                                   const std::optional<std::string>& icc, uint16_t orientation,
                                   const std::optional<MetadataCarry>& carry) {
  auto bytes = encode_heic(image, icc, 100, orientation, carry, true);
  if (!bytes.ok()) return Stop::fail(std::move(bytes).error());
  const uint16_t o = heic_orientation(orientation);
  std::optional<RgbaImage> turned;
  // As in heic_candidates, the original is turned to match the upright picture that encode_heic
  // stores.
  const RgbaImage& upright = o == 1 ? image : turned.emplace(orient_upright(image, o));
  if (options.cancelled()) return Stop::cancel();
  auto decoded = decode_still(*bytes, false, options.cancel);
  if (!decoded.ok()) return Stop::fail(std::move(decoded).error());
  WholeScorer whole(upright);
  auto score = whole.score(decoded->image, options.cancel);
  if (!score) return Stop::cancel();
  return Candidate{std::move(*bytes), *score, 100};
}

StopOr<std::vector<Candidate>> heic_still_candidates(ImageEncodeOptions& options, const StillInput& input) {
  // encode_still has already applied the metadata policy to `kept`, so no GPS cut is asked for,
  // and the pixels are upright, hence orientation 1 below.
  MetadataCarry carry{input.kept.exif, input.kept.xmp, std::nullopt, std::nullopt, false};
  return heic_candidates(options, input.image, input.kept.icc, 1, carry);
}

StopOr<Candidate> heic_still_fallback(ImageEncodeOptions& options, const StillInput& input) {
  // Built as in heic_still_candidates, so the fallback file carries the same metadata as the
  // searched ones.
  MetadataCarry carry{input.kept.exif, input.kept.xmp, std::nullopt, std::nullopt, false};
  return heic_top_quality(options, input.image, input.kept.icc, 1, carry);
}

}  // namespace qm
