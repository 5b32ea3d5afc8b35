#include "engine/pdf/image_pass.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <variant>

#include "engine/image/embedded.h"
#include "engine/image/jpeg/jpeg_codec.h"
#include "engine/image/jpeg/jpeg_search.h"
#include "engine/image/jpeg/looks_like_graphics.h"
#include "engine/image/quality_search.h"
#include "engine/pdf/image_encoding.h"
#include "imagesource/raster/resize.h"
#include "model/quality_goal.h"
#include "platform/deflate.h"

namespace qm::pdf {

namespace {

constexpr uint64_t kFlateCheckCap = kMaxDecodeBytes + 1;
constexpr uint64_t kMinJpegPixels = 4096;

bool name_is(std::optional<QPDFObjectHandle> h, std::initializer_list<const char*> names) {
  if (!h || !h->isName()) return false;
  const std::string n = h->getName();
  for (const char* want : names)
    if (n == want) return true;
  return false;
}

// Truncated toward zero into 32 bits: negative and NaN give 0, too large the largest value.
uint32_t to_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

std::optional<uint32_t> dimension(QPDFObjectHandle dict, const char* key) {
  auto v = as_number(resolve_entry(dict, key));
  if (!v) return std::nullopt;
  return to_u32(*v);
}

std::vector<std::string> filters_of(QPDFObjectHandle dict) {
  std::vector<std::string> names;
  auto f = resolve_entry(dict, "/Filter");
  if (!f) return names;
  if (f->isName()) {
    names.push_back(f->getName());
  } else if (f->isArray()) {
    for (QPDFObjectHandle e : f->getArrayAsVector())
      if (e.isName()) names.push_back(e.getName());
  }
  return names;
}

bool any_filter(const std::vector<std::string>& filters, std::initializer_list<const char*> names) {
  for (const std::string& f : filters)
    for (const char* n : names)
      if (f == n) return true;
  return false;
}

bool all_filters_known(const std::vector<std::string>& filters) {
  for (const std::string& f : filters)
    if (!any_filter({f}, {"/FlateDecode", "/Fl", "/LZWDecode", "/LZW", "/ASCII85Decode", "/A85",
                          "/ASCIIHexDecode", "/AHx", "/RunLengthDecode", "/RL"}))
      return false;
  return true;
}

struct ImageCandidate {
  std::string bytes;
  QPDFObjectHandle decode_parms = QPDFObjectHandle::newNull();
  const char* filter = "/FlateDecode";
  bool resized = false;
  uint32_t width = 0;
  uint32_t height = 0;
};

// A resized candidate only has to be smaller; one of the same size must save 256 bytes and 2 %.
bool keeps(bool resized, uint64_t new_size, uint64_t old_size) {
  if (resized) return new_size < old_size;
  return new_size + 256 <= old_size && double(new_size) <= 0.98 * double(old_size);
}

bool downscale_allowed(const PdfQualitySettings& s, uint32_t& max_dpi) {
  switch (s.quality.mode) {
    case QualityMode::smaller:
      max_dpi = s.max_dpi.value_or(150);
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

struct ImageJob {
  QPDFObjectHandle stream;
  QPDFObjectHandle dict;
  bool soft_mask = false;
  std::optional<uint32_t> target;
  ColorSpaceKind colour;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The DCT layer's parameters: the dictionary, or the last entry of an array.
std::optional<QPDFObjectHandle> dct_parms(QPDFObjectHandle dict) {
  auto parms = resolve_entry(dict, "/DecodeParms");
  if (parms && parms->isArray() && parms->getArrayNItems() > 0) {
    QPDFObjectHandle last = parms->getArrayItem(parms->getArrayNItems() - 1);
    return last.isDictionary() ? std::optional(last) : std::nullopt;
  }
  return as_dict(parms);
}

// Outer layers a single JPEG may be stored under: [layers..., /DCTDecode], each layer without
// parameters.
bool outer_layers_only(QPDFObjectHandle dict, const std::vector<std::string>& filters) {
  if (filters.size() < 2 || !has_dct_filter({filters.back()})) return false;
  for (size_t i = 0; i + 1 < filters.size(); ++i)
    if (!any_filter({filters[i]}, {"/ASCII85Decode", "/A85", "/ASCIIHexDecode", "/AHx",
                                   "/FlateDecode", "/Fl"}))
      return false;
  auto parms = resolve_entry(dict, "/DecodeParms");
  if (!parms || parms->isNull()) return true;
  if (!parms->isArray()) return false;
  for (int i = 0; i + 1 < parms->getArrayNItems(); ++i)
    if (!parms->getArrayItem(i).isNull()) return false;
  return true;
}

// `jpeg`: the stream's JPEG, its stored bytes or what is under its outer layers.
ImageResult reencode_dct_image(const ImageJob& job, const std::string& jpeg, uint64_t stored,
                               const PdfQualitySettings& settings, const CancelTest& cancel) {
  if (job.soft_mask) return Skip{"softMaskJpeg"};
  if (auto parms = dct_parms(job.dict); parms && parms->hasKey("/ColorTransform"))
    return Skip{"colorTransform"};
  auto header = read_jpeg_header(jpeg);
  if (!header.ok()) return Skip{"damaged"};
  using K = ColorSpaceKind::Kind;
  if (job.colour.kind == K::cmyk || header->cmyk) return Skip{"cmykJpeg"};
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

// Steps after the mask and filter checks: decode, downscale, Flate and JPEG candidates.
ImageResult reencode_image(ImageJob& job, const std::vector<std::string>& filters,
                           const PdfQualitySettings& settings, const CancelToken& cancel,
                           const CancelTest& cancel_test) {
  const bool colour_key = as_array(resolve_entry(job.dict, "/Mask")).has_value();
  if (has_dct_filter(filters)) {
    if (filters.size() > 1 && !outer_layers_only(job.dict, filters)) return Skip{"filterChain"};
    auto raw = raw_stream_bytes(job.stream);
    if (!raw) return Skip{"damaged"};
    if (filters.size() == 1) return reencode_dct_image(job, *raw, raw->size(), settings, cancel_test);
    Decoded jpeg = decode_bytes(*raw, std::vector<std::string>(filters.begin(), filters.end() - 1),
                                kDecodeCap);
    if (cancel.is_cancelled()) return Stop::cancel();
    if (!jpeg.ok()) return Skip{"damaged"};
    return reencode_dct_image(job, jpeg.bytes, raw->size(), settings, cancel_test);
  }
  if (!all_filters_known(filters)) return Skip{"unknownFilter"};
  uint32_t bpc = 8;
  if (auto b = as_number(resolve_entry(job.dict, "/BitsPerComponent"))) bpc = to_u32(*b);
  if (bpc != 1 && bpc != 2 && bpc != 4 && bpc != 8 && bpc != 16) return Skip{"damaged"};

  if (!filters.empty() && (filters[0] == "/FlateDecode" || filters[0] == "/Fl")) {
    // qpdf hands back what it inflated before an error; the stream itself must be whole.
    auto raw = raw_stream_bytes(job.stream);
    if (!raw || zlib_inflate_capped(*raw, kFlateCheckCap).status == Inflated::Status::corrupt)
      return Skip{"damaged"};
  }
  Decoded decoded = decode_stream(job.stream, kDecodeCap);
  if (cancel.is_cancelled()) return Stop::cancel();
  if (!decoded.ok()) return Skip{"damaged"};
  const uint64_t spp = job.colour.samples();
  if (spp == 0) return Skip{"colorSpace"};
  const uint64_t expected = uint64_t{job.height} * ((uint64_t{job.width} * spp * bpc + 7) / 8);
  if (decoded.bytes.size() < expected) return Skip{"damaged"};
  decoded.bytes.resize(expected);
  std::string samples = std::move(decoded.bytes);

  using K = ColorSpaceKind::Kind;
  const bool plain_8bit = (job.colour.kind == K::gray || job.colour.kind == K::rgb) && bpc == 8;
  const SampleColour sample_colour = job.colour.kind == K::gray ? SampleColour::grey : SampleColour::rgb;
  // Resampling invents colours at the edges of colour-keyed areas, and a Matte soft mask must
  // keep its image's size: neither kind is downscaled.
  bool matte = false;
  if (auto smask = resolve_entry(job.dict, "/SMask"); smask && smask->isStream())
    matte = smask->getDict().hasKey("/Matte");
  std::optional<RgbaImage> pixels;
  bool resized = false;
  uint32_t width = job.width;
  uint32_t height = job.height;
  if (plain_8bit && !job.soft_mask && job.target && !colour_key && !matte) {
    RgbaImage image = samples_to_rgba(samples, width, height, sample_colour);
    auto smaller = resize_pixels(image, job.target);
    if (!smaller.ok()) return Stop::fail(std::move(smaller).error());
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

  FlateImage flate = encode_with_png_predictor(samples, width, static_cast<uint32_t>(spp), bpc);
  if (cancel.is_cancelled()) return Stop::cancel();
  ImageCandidate c;
  c.bytes = std::move(flate.bytes);
  if (flate.decode_parms) c.decode_parms = decode_parms_dictionary(*flate.decode_parms);
  c.resized = resized;
  c.width = width;
  c.height = height;

  const QualityGoal goal = embedded_quality_goal(settings);
  if (plain_8bit && !job.soft_mask && !colour_key && !lossless_only(settings) &&
      uint64_t{width} * height >= kMinJpegPixels && goal.mode == QualityGoal::Mode::score) {
    if (!pixels) pixels = samples_to_rgba(samples, width, height, sample_colour);
    pixels->grey = job.colour.kind == K::gray;
    if (!looks_like_graphics(*pixels)) {
      auto jpeg = try_jpeg_for_pixels(*pixels, goal, cancel_test);
      if (!jpeg.ok()) return std::move(jpeg).error();
      if (*jpeg && (*jpeg)->bytes.size() < c.bytes.size()) {
        c.bytes = std::move((*jpeg)->bytes);
        c.decode_parms = QPDFObjectHandle::newNull();
        c.filter = "/DCTDecode";
      }
    }
  }
  auto raw = raw_stream_bytes(job.stream);
  if (!raw || !keeps(c.resized, c.bytes.size(), raw->size())) return Skip{"notSmaller"};
  return c;
}

void rewrite_stream(QPDF& doc, ObjId id, ImageCandidate& c, ImagePassCounters& counters) {
  QPDFObjectHandle s = doc.getObject(id);
  if (!s.isStream()) return;
  QPDFObjectHandle dict = s.getDict();
  if (c.resized) {
    dict.replaceKey("/Width", QPDFObjectHandle::newInteger(c.width));
    dict.replaceKey("/Height", QPDFObjectHandle::newInteger(c.height));
    ++counters.downscaled;
  }
  if (std::string_view(c.filter) == "/DCTDecode")
    dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
  dict.removeKey("/DL");
  // Sets Filter and DecodeParms (removed when null) and Length; the writer compresses nothing.
  s.replaceStreamData(c.bytes, QPDFObjectHandle::newName(c.filter), c.decode_parms);
  ++counters.recompressed;
}

}  // namespace

uint64_t ColorSpaceKind::samples() const {
  switch (kind) {
    case Kind::gray: return 1;
    case Kind::rgb: return 3;
    case Kind::cmyk: return 4;
    case Kind::components: return n;
    case Kind::unsupported: return 0;
  }
  return 0;
}

ColorSpaceKind read_color_space(std::optional<QPDFObjectHandle> entry) {
  using K = ColorSpaceKind::Kind;
  if (!entry) return {};
  if (entry->isName()) {
    if (name_is(entry, {"/DeviceGray", "/G"})) return {K::gray, 0};
    if (name_is(entry, {"/DeviceRGB", "/RGB"})) return {K::rgb, 0};
    if (name_is(entry, {"/DeviceCMYK", "/CMYK"})) return {K::cmyk, 0};
    return {};
  }
  if (!entry->isArray() || entry->getArrayNItems() == 0) return {};
  std::vector<QPDFObjectHandle> items = entry->getArrayAsVector();
  std::optional<QPDFObjectHandle> first = items[0];
  if (name_is(first, {"/Indexed", "/I", "/CalGray", "/Separation"})) return {K::components, 1};
  if (name_is(first, {"/Lab", "/CalRGB"})) return {K::components, 3};
  if (items.size() >= 2 && name_is(first, {"/DeviceN"})) {
    if (auto names = as_array(items[1].isNull() ? std::nullopt : std::optional(items[1])))
      return {K::components, static_cast<uint64_t>(names->getArrayNItems())};
    return {};
  }
  if (items.size() >= 2 && name_is(first, {"/ICCBased"})) {
    if (!items[1].isStream()) return {};
    auto n = as_number(resolve_entry(items[1], "/N"));
    if (!n) return {};
    const uint64_t count = to_u32(*n);
    if (count == 1) return {K::gray, 0};
    if (count == 3) return {K::rgb, 0};
    if (count == 4) return {K::cmyk, 0};
    return {K::components, count};
  }
  return {};
}

std::vector<ObjId> image_object_ids(QPDF& doc) {
  std::vector<ObjId> ids;
  for (const ObjId& id : all_object_ids(doc)) {
    QPDFObjectHandle o = doc.getObject(id);
    if (!o.isStream()) continue;
    auto subtype = resolve_entry(o, "/Subtype");
    if (subtype && subtype->isName() && subtype->getName() == "/Image") ids.push_back(id);
  }
  return ids;
}

bool has_dct_filter(const std::vector<std::string>& filters) {
  return any_filter(filters, {"/DCT", "/DCTDecode"});
}

QualityGoal embedded_quality_goal(const PdfQualitySettings& s) {
  return quality_goal(s.quality, 0.0, s.smart_score, s.smaller_score, /*bytes_goal=*/false);
}

std::optional<uint32_t> downscale_target(uint32_t width, uint32_t height, PlacedSize placed,
                                         uint32_t max_dpi) {
  if (!(placed.width > 0.01) || !(placed.height > 0.01)) return std::nullopt;
  const double dpi = std::fmin(72.0 * width / placed.width, 72.0 * height / placed.height);
  if (!std::isfinite(dpi) || !(dpi > 1.05 * max_dpi)) return std::nullopt;
  const uint32_t longer = std::max(width, height);
  const double t = std::max(1.0, std::round(double(max_dpi) / dpi * longer));
  const uint32_t target = t >= 4294967295.0 ? std::numeric_limits<uint32_t>::max() : uint32_t(t);
  if (target < longer) return target;
  return std::nullopt;
}

std::optional<Stop> pdf_image_pass(QPDF& doc, const PageImageSizes& sizes,
                                   const PdfQualitySettings& settings, PdfPassStats& stats,
                                   const CancelToken& cancel, const ProgressForwarder& progress) {
  ImagePassCounters& counters = stats.image;
  const std::vector<ObjId> ids = image_object_ids(doc);
  std::set<ObjId> soft_masks, stencil_masks;
  for (const ObjId& id : ids) {
    QPDFObjectHandle dict = doc.getObject(id).getDict();
    QPDFObjectHandle smask = dict.getKey("/SMask");
    if (smask.isIndirect()) soft_masks.insert(smask.getObjGen());
    QPDFObjectHandle mask = dict.getKey("/Mask");
    if (mask.isIndirect()) stencil_masks.insert(mask.getObjGen());
  }
  counters.images = ids.size();
  uint32_t max_dpi = 0;
  const bool may_downscale = downscale_allowed(settings, max_dpi);
  const CancelTest cancel_test = [&cancel] { return cancel.is_cancelled(); };

  for (size_t i = 0; i < ids.size(); ++i) {
    if (cancel.is_cancelled()) return Stop::cancel();
    progress(Phase::search, 0.05 + 0.65 * double(i) / double(ids.size()));
    const ObjId id = ids[i];
    auto skip = [&](const char* reason) { ++counters.skipped[reason]; };

    ImageJob job;
    job.stream = doc.getObject(id);
    if (!job.stream.isStream()) continue;
    job.dict = job.stream.getDict();
    const auto w = dimension(job.dict, "/Width");
    const auto h = dimension(job.dict, "/Height");
    if (may_downscale && w && h && !sizes.unplaced.count(id)) {
      if (auto placed = sizes.placed.find(id); placed != sizes.placed.end())
        job.target = downscale_target(*w, *h, placed->second, max_dpi);
    }
    if (stencil_masks.count(id)) {
      skip("imageMask");
      continue;
    }
    job.soft_mask = soft_masks.count(id) > 0;
    if (job.soft_mask) job.target.reset();
    auto image_mask = resolve_entry(job.dict, "/ImageMask");
    if (image_mask && image_mask->isBool() && image_mask->getBoolValue()) {
      skip("imageMask");
      continue;
    }
    if (job.dict.hasKey("/SMaskInData")) {
      skip("jpx");
      continue;
    }
    const std::vector<std::string> filters = filters_of(job.dict);
    if (any_filter(filters, {"/JBIG2Decode"})) {
      skip("jbig2");
      continue;
    }
    if (any_filter(filters, {"/CCF", "/CCITTFaxDecode"})) {
      skip("ccitt");
      continue;
    }
    if (any_filter(filters, {"/JPXDecode"})) {
      skip("jpx");
      continue;
    }
    if (!w || !h || *w == 0 || *h == 0 || uint64_t{*w} * *h > kMaxImagePixels) {
      skip("damaged");
      continue;
    }
    // Kept as it is rather than decoded: its pixels alone would pass the job's memory cap.
    if (uint64_t{*w} * *h > kMaxWorkPixels) {
      skip("tooLarge");
      continue;
    }
    job.width = *w;
    job.height = *h;
    const auto space = resolve_entry(job.dict, "/ColorSpace");
    job.colour = read_color_space(space);
    // A soft mask is grey; one that says it is in colour may be drawn elsewhere as an image.
    if (job.soft_mask) {
      if (space && job.colour.kind != ColorSpaceKind::Kind::gray) {
        skip("colorSpace");
        continue;
      }
      job.colour = {ColorSpaceKind::Kind::gray, 0};
    }

    ImageResult result = reencode_image(job, filters, settings, cancel, cancel_test);
    if (auto* stop = std::get_if<Stop>(&result)) return std::move(*stop);
    if (auto* s = std::get_if<Skip>(&result)) skip(s->reason);
    if (auto* c = std::get_if<ImageCandidate>(&result)) rewrite_stream(doc, id, *c, counters);
  }
  progress(Phase::search, 0.7);
  return std::nullopt;
}

std::set<uint32_t> pages_with_oversized_images(QPDF& doc) {
  std::set<uint32_t> out;
  const std::vector<QPDFObjectHandle> pages = page_dictionaries(doc);
  for (size_t i = 0; i < pages.size() && i < UINT32_MAX; ++i) {
    // The page's resources, or the nearest ancestor's.
    std::optional<QPDFObjectHandle> resources;
    std::optional<QPDFObjectHandle> node = pages[i];
    for (int level = 0; level <= 64 && node && !resources; ++level) {
      resources = as_dict(resolve_entry(*node, "/Resources"));
      node = as_dict(resolve_entry(*node, "/Parent"));
    }
    auto xobjects = resources ? as_dict(resolve_entry(*resources, "/XObject")) : std::nullopt;
    if (!xobjects) continue;
    for (auto [name, value] : xobjects->getDictAsMap()) {
      if (!value.isStream()) continue;
      QPDFObjectHandle dict = value.getDict();
      if (!name_is(resolve_entry(dict, "/Subtype"), {"/Image"})) continue;
      auto w = resolve_entry(dict, "/Width");
      auto h = resolve_entry(dict, "/Height");
      if (!w || !h || !w->isNumber() || !h->isNumber()) continue;
      if (uint64_t{to_u32(w->getNumericValue())} * to_u32(h->getNumericValue()) > kMaxWorkPixels) {
        out.insert(static_cast<uint32_t>(i));
        break;
      }
    }
  }
  return out;
}

}  // namespace qm::pdf
