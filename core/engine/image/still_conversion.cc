/*
 * Carries one still picture from its source bytes to an encoded result. still_conversion decodes,
 * turns and fits the pixels, gathers the metadata and passes both to encode_still, which applies
 * the metadata policy, settles the written format, runs that format's encoder and chooses among
 * the candidates. Encoders and fallbacks come from tables keyed by format. Callers that enter at
 * encode_still must bring pixels already upright and fitted.
 */
#include "engine/image/still_conversion.h"

#include <string>

#include "engine/image/quality_search.h"
#include "engine/image/whole_score.h"
#include "imagesource/image_source.h"
#include "imagesource/raster/orientation.h"

namespace qm {

namespace {

bool writable(FileFormat f) {
  return f == FileFormat::jpeg || f == FileFormat::png || f == FileFormat::webp ||
         f == FileFormat::avif || f == FileFormat::heic;
}

// A TIFF of more than one page: the conversion writes the first.
bool holds_pages(std::string_view bytes) {
  // Bytes that do not open as TIFF count as a single page, so a failure here only costs the note.
  auto opened = image_source_from_bytes(std::string(bytes), ImageType::tiff);
  return opened && opened->frame_count() > 1;
}

}  // namespace

StopOr<ImageDriverResult> still_conversion(const ImageCodecs& codecs, ImageEncodeOptions& options,
                                           std::string_view bytes, FileFormat source_format,
                                           FileFormat target) {
  // Camera raws are mostly TIFF-shaped: only their format tells the raw reader to take them.
  const auto hint = source_format == FileFormat::raw ? std::optional(ImageType::raw) : std::nullopt;
  // The false asks for the primary frame, which need not be frame 0.
  auto decoded = decode_still(bytes, false, options.cancel, hint);
  if (!decoded.ok()) return Stop::fail(std::move(decoded).error());
  StillSource source;
  source.metadata = read_image_metadata(source_format, bytes);
  // Pixels drawn into sRGB carry the sRGB profile; otherwise the file's own profile, else the
  // decoder's.
  if (decoded->converted)
    source.metadata.icc = srgb_icc_profile();
  else if (!source.metadata.icc)
    source.metadata.icc = decoded->icc;
  RgbaImage upright = orient_upright(std::move(decoded->image), decoded->orientation);
  auto fitted = fit_within_max_edge(options.max_edge, std::move(upright));
  if (!fitted.ok()) return Stop::fail(std::move(fitted).error());
  source.image = std::move(fitted->first);
  // Only the image was moved out of `decoded`, so its orientation can still be read here.
  source.metadata.orientation = decoded->orientation;
  auto result = encode_still(codecs, options, std::move(source), bytes, source_format, target);
  // Counting pages opens the file again, so it is left to TIFF sources whose conversion succeeded.
  if (result.ok() && source_format == FileFormat::tiff && holds_pages(bytes))
    result->notes.push_back(Note::firstPageOnly);
  return result;
}

StopOr<ImageDriverResult> encode_still(const ImageCodecs& codecs, ImageEncodeOptions& options,
                                       StillSource source, std::string_view bytes,
                                       FileFormat source_format, FileFormat target) {
  // The true says the pixels are already upright, so kept orientation tags become 1; otherwise a
  // viewer would turn the picture a second time.
  const KeptMetadata kept = apply_metadata_policy(source.metadata, options.metadata, true);
  std::vector<Note> notes;
  FileFormat written = target;
  // JPEG has no alpha channel, so one translucent pixel sends the picture to PNG instead, with a
  // note.
  if (target == FileFormat::jpeg && has_translucent_pixel(source.image)) {
    notes.push_back(Note::alphaNoJpeg);
    written = FileFormat::png;
  }
  // The lookups use the format really written: a JPEG job diverted to PNG needs the PNG entries.
  // Both are checked before encoding, so a missing fallback cannot surface after a long search.
  auto branch = codecs.still.find(written);
  auto fallback = codecs.fallback.find(written);
  if (!writable(target) || branch == codecs.still.end() || !branch->second ||
      fallback == codecs.fallback.end() || !fallback->second)
    return Stop::fail(core_error(ErrorCode::engine_failed,
                                 "cannot write " + std::string(format_name(target)) + " images"));

  const StillInput input{source.image, kept, bytes, source_format};
  auto made = branch->second(options, input);
  if (!made.ok()) return std::move(made).error();
  std::vector<Candidate> candidates = std::move(*made);

  // The fallback joins the candidates rather than replacing them, and pick_candidate decides among
  // all of them.
  if (needs_top_quality_fallback(options, candidates)) {
    if (options.cancelled()) return Stop::cancel();
    auto extra = fallback->second(options, input);
    if (!extra.ok()) return std::move(extra).error();
    if (written != FileFormat::png) count_probe(options);  // the PNG encode counts itself
    candidates.push_back(std::move(*extra));
  }
  auto chosen = pick_candidate(options, std::move(candidates));
  if (!chosen.ok()) return Stop::fail(std::move(chosen).error());

  // JPEG and HEIC judge their own candidates on the whole picture; the others' lossy outputs
  // report its score here.
  if (written != FileFormat::jpeg && written != FileFormat::heic && chosen->score < 100.0) {
    auto whole = whole_picture_score(options, source.image, chosen->bytes);
    if (!whole.ok()) return std::move(whole).error();
    // With no whole-picture score, the candidate keeps the score it came with.
    if (*whole) chosen->score = **whole;
  }
  ImageDriverResult result;
  result.bytes = std::move(chosen->bytes);
  result.score = chosen->score;
  result.notes = std::move(notes);
  result.format = written;
  // Set only when the format changed: a JPEG target written as PNG gets "png".
  if (options.context && written != target) result.extension = format_extension(written);
  return result;
}

}  // namespace qm
