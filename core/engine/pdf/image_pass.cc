/*
 * Takes the document's image objects one by one, builds a smaller stream for each and writes it
 * back when it saves enough. pdf_image_pass gathers an image's facts, mask role and target size
 * into an ImageJob; reencode_image sends JPEG streams to the embedded-image engine and decodes the
 * others to compare Flate with JPEG. A Skip leaves that image alone and is counted by reason,
 * while a Stop ends the whole pass, with images already rewritten staying so in the document.
 */
#include "engine/pdf/image_pass.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include "engine/image/embedded.h"
#include "engine/image/jpeg/jpeg_codec.h"
#include "engine/image/jpeg/jpeg_search.h"
#include "engine/image/jpeg/looks_like_graphics.h"
#include "engine/image/quality_search.h"
#include "engine/pdf/image_encoding.h"
#include "engine/pdf/image_stream.h"
#include "imagesource/raster/resize.h"
#include "model/quality_goal.h"

namespace qm::pdf {

namespace {

constexpr uint64_t kMinJpegPixels = 4096;
// A candidate of the same size must save this many bytes and come to at most this share of the
// stored stream.
constexpr uint64_t kMinSavingBytes = 256;
constexpr double kMaxKeptShare = 0.98;
// The images' share of the job's progress: from kPassFrom over kPassSpan, ending at kPassEnd.
constexpr double kPassFrom = 0.05, kPassSpan = 0.65, kPassEnd = 0.7;
// The resolution the smaller mode draws images at when the settings give none.
constexpr uint32_t kSmallerDpi = 150;

// A resized candidate only has to be smaller; one of the same size must save 256 bytes and 2 %.
bool keeps(bool resized, uint64_t new_size, uint64_t old_size) {
  // The saving is added to the new size rather than subtracted from the old, so unsigned values
  // cannot wrap. For images of unchanged size, the 256 bytes decide below 12,800 stored bytes and
  // the 2 % above: 10,000 bytes must shrink to 9,744, and 20,000 to 19,600.
  if (resized) return new_size < old_size;
  return new_size + kMinSavingBytes <= old_size &&
         double(new_size) <= kMaxKeptShare * double(old_size);
}

// Sets max_dpi only when it returns true. Smart and custom modes downscale only with an explicit
// resolution, and a custom value of 100 or more without a byte target is treated like lossless.
bool downscale_allowed(const PdfQualitySettings& s, uint32_t& max_dpi) {
  switch (s.quality.mode) {
    case QualityMode::smaller:
      max_dpi = s.max_dpi.value_or(kSmallerDpi);
      return true;
    case QualityMode::lossless: return false;
    case QualityMode::custom:
      if (s.quality.value && *s.quality.value >= 100 && !s.quality.target_bytes) return false;
      [[fallthrough]];
    case QualityMode::smart:
      if (!s.max_dpi) return false;
      max_dpi = *s.max_dpi;
      return true;
  }
  return false;
}

// Quality 100 means lossless here unless a byte target is set too, which lets JPEG back in.
bool lossless_only(const PdfQualitySettings& s) {
  if (s.quality.mode == QualityMode::lossless) return true;
  return s.quality.mode == QualityMode::custom && s.quality.value && *s.quality.value >= 100 &&
         !s.quality.target_bytes;
}

struct Jpeg {
  std::string bytes;
  double score = 0;
};

// The JPEG search on the pixels; a JPEG only when its score reaches the goal.
StopOr<std::optional<Jpeg>> try_jpeg_for_pixels(const RgbaImage& image, const QualityGoal& goal,
                                                const CancelTest& cancel) {
  ImageEncodeOptions options;
  options.goal = goal;
  options.cancel = cancel;
  options.drop_icc = true;
  options.metadata = MetadataPolicy::strip;
  auto found = search_jpeg(options, image, KeptMetadata{});
  if (!found.ok()) return std::move(found).error();
  // Finding no candidate, or none that reaches the goal, is no error: the empty result leaves the
  // caller with its Flate version. Only a failed search ends the pass.
  if (found->empty()) return std::optional<Jpeg>();
  auto chosen = pick_candidate(options, std::move(*found));
  if (!chosen.ok() || !goal.passes(chosen->score)) return std::optional<Jpeg>();
  return std::optional<Jpeg>(Jpeg{std::move(chosen->bytes), chosen->score});
}

// What one image came to: a candidate, a skip reason, nothing to count, or the pass's end.
struct Skip {
  const char* reason;
};
struct Pass {};
using ImageResult = std::variant<ImageCandidate, Skip, Pass, Stop>;

// The width and height are the dictionary's, already checked by skip_before_decoding. The target
// is a limit for the longer edge in pixels; none keeps the size.
struct ImageJob {
  QPDFObjectHandle stream;
  ImageStreamFacts facts;
  bool soft_mask = false;
  std::optional<uint32_t> target;
  ColorSpaceKind colour;
  uint32_t width = 0;
  uint32_t height = 0;
};

// `jpeg`: the stream's JPEG, its stored bytes or what is under its outer layers.
ImageResult reencode_dct_image(const ImageJob& job, const std::string& jpeg, uint64_t stored,
                               const PdfQualitySettings& settings, const CancelTest& cancel) {
  if (job.soft_mask) return Skip{"softMaskJpeg"};
  if (job.facts.colour_transform) return Skip{"colorTransform"};
  auto header = read_jpeg_header(jpeg);
  if (!header.ok()) return Skip{"damaged"};
  using K = ColorSpaceKind::Kind;
  if (job.colour.kind == K::cmyk || header->cmyk) return Skip{"cmykJpeg"};
  // The JPEG's own components must agree with the PDF colour space: a grey JPEG declared as RGB is
  // skipped, as is one in any space other than plain grey or RGB.
  if (!((job.colour.kind == K::gray && header->grey) || (job.colour.kind == K::rgb && !header->grey)))
    return Skip{"colorSpace"};
  // The frame header, not the dictionary, sizes the transcode's buffers.
  if (header->width == 0 || header->height == 0 ||
      uint64_t{header->width} * header->height > kMaxImagePixels)
    return Skip{"damaged"};
  if (uint64_t{header->width} * header->height > kMaxWorkPixels) return Skip{"tooLarge"};

  EmbeddedImageSettings es;
  es.target_bytes = settings.quality.target_bytes;
  es.value = settings.quality.value;
  es.mode = settings.quality.mode;
  es.max_edge = job.target;
  es.smart_target = settings.smart_score;
  es.smaller_target = settings.smaller_score;
  es.keep_icc = false;
  es.strip = true;
  auto made = compress_embedded_image(jpeg, FileFormat::jpeg, es, cancel);
  if (!made.ok()) return std::move(made).error();
  ImageCandidate c;
  c.filter = "/DCTDecode";
  if (auto* result = std::get_if<EmbeddedImageResult>(&*made)) {
    // Compared with the frame header, which may disagree with the dictionary, because those are
    // the pixels that were encoded. A resized result then gets the easier size test.
    const bool resized = result->width != header->width || result->height != header->height;
    if (keeps(resized, result->bytes.size(), stored)) {
      c.bytes = std::move(result->bytes);
      c.resized = resized;
      c.width = result->width;
      c.height = result->height;
      return c;
    }
  }
  // Without its outer layers the JPEG as it is may be enough.
  if (jpeg.size() < stored && keeps(false, jpeg.size(), stored)) {
    c.bytes = jpeg;
    c.width = header->width;
    c.height = header->height;
    return c;
  }
  return Skip{"notSmaller"};
}

// A stream whose last filter is DCT: its JPEG as stored or under its outer layers.
ImageResult reencode_dct_stream(const ImageJob& job, const PdfQualitySettings& settings,
                                const CancelToken& cancel, const CancelTest& cancel_test) {
  const std::vector<std::string>& filters = job.facts.filters;
  if (filters.size() > 1 && !job.facts.dct_under_plain_layers) return Skip{"filterChain"};
  auto raw = raw_stream_bytes(job.stream);
  if (!raw) return Skip{"damaged"};
  if (filters.size() == 1) return reencode_dct_image(job, *raw, raw->size(), settings, cancel_test);
  // Filters are listed in decoding order, so undoing all but the last leaves the JPEG file itself.
  Decoded jpeg = decode_bytes(*raw, std::vector<std::string>(filters.begin(), filters.end() - 1),
                              kDecodeCap);
  // Cancellation is tested before the result, so that a stopped decode is not counted as a damaged
  // image.
  if (cancel.is_cancelled()) return Stop::cancel();
  if (!jpeg.ok()) return Skip{"damaged"};
  // The size to beat is the stored one with its layers, not that of the bare JPEG.
  return reencode_dct_image(job, jpeg.bytes, raw->size(), settings, cancel_test);
}

// Steps after the mask and filter checks: decode, downscale, Flate and JPEG candidates.
ImageResult reencode_image(ImageJob& job, const PdfQualitySettings& settings,
                           const CancelToken& cancel, const CancelTest& cancel_test) {
  const ImageStreamFacts& facts = job.facts;
  if (has_dct_filter(facts.filters)) return reencode_dct_stream(job, settings, cancel, cancel_test);
  if (!facts.filters_known) return Skip{"unknownFilter"};
  const uint32_t bpc = facts.bits;
  if (bpc != 1 && bpc != 2 && bpc != 4 && bpc != 8 && bpc != 16) return Skip{"damaged"};

  const std::vector<std::string>& filters = facts.filters;
  // Only the first filter works directly on the stored bytes. When its data is not whole the image
  // stays as it is, rather than being rebuilt from whatever part could be decoded.
  if (!filters.empty() && (filters[0] == "/FlateDecode" || filters[0] == "/Fl") &&
      !flate_data_whole(job.stream))
    return Skip{"damaged"};
  Decoded decoded = decode_stream(job.stream, kDecodeCap);
  if (cancel.is_cancelled()) return Stop::cancel();
  if (!decoded.ok()) return Skip{"damaged"};
  const uint64_t spp = job.colour.samples();
  if (spp == 0) return Skip{"colorSpace"};
  // Each row is padded to whole bytes before multiplying: 10 × 3 pixels of one bit need 3 × 2 = 6
  // bytes. Less data than this is damage; any surplus is cut off, which also gives the predictor
  // the whole rows it requires.
  const uint64_t expected = uint64_t{job.height} * ((uint64_t{job.width} * spp * bpc + 7) / 8);
  if (decoded.bytes.size() < expected) return Skip{"damaged"};
  decoded.bytes.resize(expected);
  std::string samples = std::move(decoded.bytes);

  using K = ColorSpaceKind::Kind;
  // Other colour spaces and depths keep their exact samples and get Flate only, because an indexed
  // sample, for one, is a palette number that cannot be blended.
  const bool plain_8bit = (job.colour.kind == K::gray || job.colour.kind == K::rgb) && bpc == 8;
  const SampleColour sample_colour = job.colour.kind == K::gray ? SampleColour::grey : SampleColour::rgb;
  // Resampling invents colours at the edges of colour-keyed areas, and a Matte soft mask must
  // keep its image's size: neither kind is downscaled.
  std::optional<RgbaImage> pixels;
  bool resized = false;
  uint32_t width = job.width;
  uint32_t height = job.height;
  if (plain_8bit && !job.soft_mask && job.target && !facts.colour_key && !facts.matte) {
    RgbaImage image = samples_to_rgba(samples, width, height, sample_colour);
    auto smaller = resize_pixels(image, job.target);
    if (!smaller.ok()) return Stop::fail(std::move(smaller).error());
    // An empty result means no resizing took place. Otherwise the samples are rebuilt from the
    // smaller image, so that the Flate and JPEG candidates start from the same pixels.
    if (*smaller) {
      image = std::move(**smaller);
      width = image.width;
      height = image.height;
      samples = rgba_to_samples(image, sample_colour);
      resized = true;
    }
    pixels = std::move(image);
  }
  if (cancel.is_cancelled()) return Stop::cancel();

  // The Flate version is lossless at the chosen size and sets the mark the JPEG has to beat.
  FlateImage flate = encode_with_png_predictor(samples, width, static_cast<uint32_t>(spp), bpc);
  if (cancel.is_cancelled()) return Stop::cancel();
  ImageCandidate c;
  c.bytes = std::move(flate.bytes);
  if (flate.decode_parms) c.decode_parms = decode_parms_dictionary(*flate.decode_parms);
  c.resized = resized;
  c.width = width;
  c.height = height;

  const QualityGoal goal = embedded_quality_goal(settings);
  // JPEG changes sample values, so it is ruled out for soft masks, for colour keys, which match
  // exact values, and in lossless modes. It also needs at least 4096 pixels and a goal expressed
  // as a score.
  if (plain_8bit && !job.soft_mask && !facts.colour_key && !lossless_only(settings) &&
      uint64_t{width} * height >= kMinJpegPixels && goal.mode == QualityGoal::Mode::score) {
    if (!pixels) pixels = samples_to_rgba(samples, width, height, sample_colour);
    pixels->grey = job.colour.kind == K::gray;
    // Drawings and text keep the Flate version, as JPEG leaves visible noise around sharp edges.
    if (!looks_like_graphics(*pixels)) {
      auto jpeg = try_jpeg_for_pixels(*pixels, goal, cancel_test);
      if (!jpeg.ok()) return std::move(jpeg).error();
      if (*jpeg && (*jpeg)->bytes.size() < c.bytes.size()) {
        c.bytes = std::move((*jpeg)->bytes);
        // The Flate candidate may have set predictor parameters, which must not stay with JPEG
        // data.
        c.decode_parms = QPDFObjectHandle::newNull();
        c.filter = "/DCTDecode";
      }
    }
  }
  // The winner is measured against the bytes as stored. With 50,000 stored, 49,500 at the same
  // size saves 500 bytes but only 1 %, so it is dropped; a resized image of 49,500 would be kept.
  auto raw = raw_stream_bytes(job.stream);
  if (!raw || !keeps(c.resized, c.bytes.size(), raw->size())) return Skip{"notSmaller"};
  return c;
}

// Why the pass leaves an image as it is before decoding it; none when it goes on.
const char* skip_before_decoding(const ImageStreamFacts& f, bool stencil_mask) {
  // The first matching reason is the one counted. A null result guarantees that width and height
  // are present and not zero, which pdf_image_pass relies on when it reads them.
  if (stencil_mask || f.image_mask) return "imageMask";
  if (f.smask_in_data) return "jpx";
  if (any_filter(f.filters, {"/JBIG2Decode"})) return "jbig2";
  if (any_filter(f.filters, {"/CCF", "/CCITTFaxDecode"})) return "ccitt";
  if (any_filter(f.filters, {"/JPXDecode"})) return "jpx";
  if (!f.width || !f.height || *f.width == 0 || *f.height == 0 ||
      uint64_t{*f.width} * *f.height > kMaxImagePixels)
    return "damaged";
  // Kept as it is rather than decoded: its pixels alone would pass the job's memory cap.
  if (uint64_t{*f.width} * *f.height > kMaxWorkPixels) return "tooLarge";
  return nullptr;
}

}  // namespace

QualityGoal embedded_quality_goal(const PdfQualitySettings& s) {
  return quality_goal(s.quality, 0.0, s.smart_score, s.smaller_score, /*bytes_goal=*/false);
}

std::optional<uint32_t> downscale_target(uint32_t width, uint32_t height, PlacedSize placed,
                                         uint32_t max_dpi) {
  // Written as negated comparisons so that NaN is refused along with tiny or negative sizes.
  if (!(placed.width > 0.01) || !(placed.height > 0.01)) return std::nullopt;
  // Placed sizes are in points, 72 to the inch, and the axis with the lower resolution decides, so
  // neither axis drops below the limit through uneven stretching. An image of 3000 × 2000 pixels
  // on 720 × 480 points has 300 dpi; with a limit of 150 the target is 1500.
  const double dpi = std::fmin(72.0 * width / placed.width, 72.0 * height / placed.height);
  // Up to 5 % over the limit is tolerated: at 150 dpi, images up to 157.5 stay as they are.
  if (!std::isfinite(dpi) || !(dpi > 1.05 * max_dpi)) return std::nullopt;
  const uint32_t longer = std::max(width, height);
  const double t = std::max(1.0, std::round(double(max_dpi) / dpi * longer));
  // Clamped first, because converting a double beyond the range of uint32_t is undefined.
  const uint32_t target = t >= 4294967295.0 ? std::numeric_limits<uint32_t>::max() : uint32_t(t);
  // Rounding can bring a tiny image back to its own size: a longer edge of 5 at 1.06 times the
  // limit gives 4.7, hence 5, and no target.
  if (target < longer) return target;
  return std::nullopt;
}

std::optional<Stop> pdf_image_pass(QPDF& doc, const PageImageSizes& sizes,
                                   const PdfQualitySettings& settings, PdfPassStats& stats,
                                   const CancelToken& cancel, const ProgressForwarder& progress) {
  ImagePassCounters& counters = stats.image;
  const std::vector<ObjId> ids = image_object_ids(doc);
  // Collected for the whole document before the loop, because being a mask is told by the image
  // that refers to it, not by the mask itself.
  const ImageMasks masks = image_masks(doc, ids);
  counters.images = ids.size();
  uint32_t max_dpi = 0;
  const bool may_downscale = downscale_allowed(settings, max_dpi);
  const CancelTest cancel_test = [&cancel] { return cancel.is_cancelled(); };

  for (size_t i = 0; i < ids.size(); ++i) {
    if (cancel.is_cancelled()) return Stop::cancel();
    // The third of four images reports 0.05 + 0.65 × 2/4 = 0.375. Without images the loop never
    // divides, and the pass reports just its end value.
    progress(Phase::search, kPassFrom + kPassSpan * double(i) / double(ids.size()));
    const ObjId id = ids[i];
    ImageJob job;
    job.stream = doc.getObject(id);
    if (!job.stream.isStream()) continue;
    job.facts = read_image_stream(job.stream);
    const ImageStreamFacts& f = job.facts;
    if (const char* reason = skip_before_decoding(f, masks.stencil.count(id) > 0)) {
      ++counters.skipped[reason];
      continue;
    }
    job.width = *f.width;
    job.height = *f.height;
    job.soft_mask = masks.soft.count(id) > 0;
    // Without a known placed size there is no resolution to judge, so such an image keeps its
    // size.
    if (may_downscale && !job.soft_mask && !sizes.unplaced.count(id)) {
      if (auto placed = sizes.placed.find(id); placed != sizes.placed.end())
        job.target = downscale_target(job.width, job.height, placed->second, max_dpi);
    }
    job.colour = read_color_space(f.colour_space);
    // A soft mask is grey; one that says it is in colour may be drawn elsewhere as an image.
    if (job.soft_mask) {
      if (f.colour_space && job.colour.kind != ColorSpaceKind::Kind::gray) {
        ++counters.skipped["colorSpace"];
        continue;
      }
      // A mask that names no colour space is read as grey too, so its expected data size can still
      // be worked out.
      job.colour = {ColorSpaceKind::Kind::gray, 0};
    }

    ImageResult result = reencode_image(job, settings, cancel, cancel_test);
    if (auto* stop = std::get_if<Stop>(&result)) return std::move(*stop);
    if (auto* s = std::get_if<Skip>(&result)) ++counters.skipped[s->reason];
    // An image counts as recompressed only once the document accepted the new stream; a refused
    // rewrite raises neither these counters nor a skip reason.
    if (auto* c = std::get_if<ImageCandidate>(&result); c && rewrite_image_stream(doc, id, *c)) {
      if (c->resized) ++counters.downscaled;
      ++counters.recompressed;
    }
  }
  progress(Phase::search, kPassEnd);
  return std::nullopt;
}

}  // namespace qm::pdf
