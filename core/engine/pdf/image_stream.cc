/*
 * Turns an image XObject's dictionary into plain facts and puts a new encoding back into the same
 * stream object. Most lookups go through resolve_entry and the as_ helpers, so an entry that is
 * missing or of another type ends as none or a default. read_image_stream collects the filter
 * names first, then derives the layer and decoder checks from them. rewrite_image_stream is the
 * one function here that changes the document; the others only read, including the page scan for
 * images with too many pixels.
 */
#include "engine/pdf/image_stream.h"

#include <limits>

#include "engine/pdf/resource_walk.h"
#include "platform/deflate.h"

namespace qm::pdf {

namespace {

// The most a whole Flate stream is inflated to when it is checked.
constexpr uint64_t kFlateCheckCap = kMaxDecodeBytes + 1;

bool name_is(std::optional<QPDFObjectHandle> h, std::initializer_list<const char*> names) {
  if (!h || !h->isName()) return false;
  const std::string n = h->getName();
  for (const char* want : names)
    if (n == want) return true;
  return false;
}

// Truncated toward zero into 32 bits: negative and NaN give 0, too large the largest value.
uint32_t to_u32(double v) {
  // Written as a negated test because every ordered comparison with NaN is false: NaN ends here
  // too and never reaches the cast.
  if (!(v > 0)) return 0;
  // Converting a double outside the target type's range is undefined in C++, so large values are
  // capped before the cast.
  if (v >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

// None when the entry yields no number. A number is cut to a whole one, so 612.9 reads as 612 and
// -5 as 0.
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
    // Array entries that are not names are dropped, so the result can be shorter than the array.
    for (QPDFObjectHandle e : f->getArrayAsVector())
      if (e.isName()) names.push_back(e.getName());
  }
  return names;
}

// An empty list passes, since an image stored without a filter needs no decoder.
bool all_filters_known(const std::vector<std::string>& filters) {
  for (const std::string& f : filters)
    if (!any_filter({f}, {"/FlateDecode", "/Fl", "/LZWDecode", "/LZW", "/ASCII85Decode", "/A85",
                          "/ASCIIHexDecode", "/AHx", "/RunLengthDecode", "/RL"}))
      return false;
  return true;
}

// The DCT layer's parameters: the dictionary, or the last entry of an array.
std::optional<QPDFObjectHandle> dct_parms(QPDFObjectHandle dict) {
  auto parms = resolve_entry(dict, "/DecodeParms");
  if (parms && parms->isArray() && parms->getArrayNItems() > 0) {
    // Filters are listed in decoding order and a JPEG layer is the innermost, so its parameters
    // stand last.
    QPDFObjectHandle last = parms->getArrayItem(parms->getArrayNItems() - 1);
    return last.isDictionary() ? std::optional(last) : std::nullopt;
  }
  return as_dict(parms);
}

// Outer layers a single JPEG may be stored under: [layers..., /DCTDecode], each layer without
// parameters.
bool outer_layers_only(QPDFObjectHandle dict, const std::vector<std::string>& filters) {
  // A bare JPEG has one filter and gives false here: there is no outer layer to take off.
  if (filters.size() < 2 || !has_dct_filter({filters.back()})) return false;
  // The bound leaves out the last filter, checked above. [/ASCII85Decode, /DCTDecode] passes;
  // [/LZWDecode, /DCTDecode] does not.
  for (size_t i = 0; i + 1 < filters.size(); ++i)
    if (!any_filter({filters[i]}, {"/ASCII85Decode", "/A85", "/ASCIIHexDecode", "/AHx",
                                   "/FlateDecode", "/Fl"}))
      return false;
  auto parms = resolve_entry(dict, "/DecodeParms");
  if (!parms || parms->isNull()) return true;
  // One dictionary for several filters does not say which layer it belongs to, so it is turned
  // down.
  if (!parms->isArray()) return false;
  // The last array entry is not looked at: it belongs to the JPEG layer, which may have
  // parameters.
  for (int i = 0; i + 1 < parms->getArrayNItems(); ++i)
    if (!parms->getArrayItem(i).isNull()) return false;
  return true;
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
  // An Indexed pixel is stored as one palette index, whatever the base space, so it counts as one
  // sample.
  if (name_is(first, {"/Indexed", "/I", "/CalGray", "/Separation"})) return {K::components, 1};
  if (name_is(first, {"/Lab", "/CalRGB"})) return {K::components, 3};
  if (items.size() >= 2 && name_is(first, {"/DeviceN"})) {
    // The second item lists the colorant names, one sample each: [/Cyan /Orange] gives 2.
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
    // Other profile sizes keep their count, so N of 2 gives two samples per pixel. N of 0 gives 0
    // samples, the same as unsupported.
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

bool any_filter(const std::vector<std::string>& filters, std::initializer_list<const char*> names) {
  for (const std::string& f : filters)
    for (const char* n : names)
      if (f == n) return true;
  return false;
}

bool has_dct_filter(const std::vector<std::string>& filters) {
  return any_filter(filters, {"/DCT", "/DCTDecode"});
}

ImageMasks image_masks(QPDF& doc, const std::vector<ObjId>& ids) {
  ImageMasks masks;
  for (const ObjId& id : ids) {
    QPDFObjectHandle dict = doc.getObject(id).getDict();
    // Read with getKey because the reference itself is wanted: its object id is what gets
    // collected. A direct value has no id and is passed over. Each id must name a stream, as
    // getDict is called unchecked.
    QPDFObjectHandle smask = dict.getKey("/SMask");
    if (smask.isIndirect()) masks.soft.insert(smask.getObjGen());
    QPDFObjectHandle mask = dict.getKey("/Mask");
    if (mask.isIndirect()) masks.stencil.insert(mask.getObjGen());
  }
  return masks;
}

ImageStreamFacts read_image_stream(QPDFObjectHandle stream) {
  ImageStreamFacts f;
  QPDFObjectHandle dict = stream.getDict();
  f.width = dimension(dict, "/Width");
  f.height = dimension(dict, "/Height");
  f.filters = filters_of(dict);
  f.colour_space = resolve_entry(dict, "/ColorSpace");
  auto image_mask = resolve_entry(dict, "/ImageMask");
  f.image_mask = image_mask && image_mask->isBool() && image_mask->getBoolValue();
  f.smask_in_data = dict.hasKey("/SMaskInData");
  f.colour_key = as_array(resolve_entry(dict, "/Mask")).has_value();
  if (auto smask = resolve_entry(dict, "/SMask"); smask && smask->isStream())
    f.matte = smask->getDict().hasKey("/Matte");
  if (auto parms = dct_parms(dict); parms && parms->hasKey("/ColorTransform"))
    f.colour_transform = true;
  if (auto b = as_number(resolve_entry(dict, "/BitsPerComponent"))) f.bits = to_u32(*b);
  // Needs f.filters, so it has to come after filters_of above.
  f.dct_under_plain_layers = outer_layers_only(dict, f.filters);
  f.filters_known = all_filters_known(f.filters);
  return f;
}

bool flate_data_whole(QPDFObjectHandle stream) {
  auto raw = raw_stream_bytes(stream);
  // Any status but corrupt counts as whole; stored bytes that cannot be read count as damaged.
  return raw && zlib_inflate_capped(*raw, kFlateCheckCap).status != Inflated::Status::corrupt;
}

bool rewrite_image_stream(QPDF& doc, ObjId id, const ImageCandidate& c) {
  QPDFObjectHandle s = doc.getObject(id);
  if (!s.isStream()) return false;
  QPDFObjectHandle dict = s.getDict();
  // Width and height of a candidate default to 0 and are used only with this flag set, so an image
  // that keeps its size keeps its entries.
  if (c.resized) {
    dict.replaceKey("/Width", QPDFObjectHandle::newInteger(c.width));
    dict.replaceKey("/Height", QPDFObjectHandle::newInteger(c.height));
  }
  // The view makes this compare characters, not pointers. JPEG samples are written as 8 bits,
  // whatever the source had. For Flate the stated depth stays, so the candidate's bytes must be
  // packed to match it; the colour space is left as it is in both cases.
  if (std::string_view(c.filter) == "/DCTDecode")
    dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
  // DL gives the decoded length of the old data, which the new bytes need not share.
  dict.removeKey("/DL");
  // Sets Filter and DecodeParms (removed when null) and Length; the writer compresses nothing.
  s.replaceStreamData(c.bytes, QPDFObjectHandle::newName(c.filter), c.decode_parms);
  return true;
}

std::set<uint32_t> pages_with_oversized_images(QPDF& doc, PdfWorkFuse* fuse) {
  std::set<uint32_t> out;
  const std::vector<QPDFObjectHandle> pages = page_dictionaries(doc, fuse);
  for (size_t i = 0; i < pages.size() && i < UINT32_MAX; ++i) {
    if (fuse) fuse->step();
    // The page's resources, or the nearest ancestor's.
    std::optional<QPDFObjectHandle> resources;
    std::optional<QPDFObjectHandle> node = pages[i];
    // Looks at the page and up to 64 ancestors. The limit also ends the climb when Parent entries
    // form a loop.
    for (int level = 0; level <= 64 && node && !resources; ++level) {
      resources = as_dict(resolve_entry(*node, "/Resources"));
      node = as_dict(resolve_entry(*node, "/Parent"));
    }
    auto xobjects = resources ? as_dict(resolve_entry(*resources, "/XObject")) : std::nullopt;
    if (!xobjects) continue;
    for (auto [name, value] : xobjects->getDictAsMap()) {
      if (fuse) fuse->step();
      if (!value.isStream()) continue;
      QPDFObjectHandle dict = value.getDict();
      if (!name_is(resolve_entry(dict, "/Subtype"), {"/Image"})) continue;
      auto w = resolve_entry(dict, "/Width");
      auto h = resolve_entry(dict, "/Height");
      if (!w || !h || !w->isNumber() || !h->isNumber()) continue;
      // Widened to 64 bits before multiplying: 70000 × 70000 is 4,900,000,000, which would wrap in
      // 32 bits.
      if (uint64_t{to_u32(w->getNumericValue())} * to_u32(h->getNumericValue()) > kMaxWorkPixels) {
        out.insert(static_cast<uint32_t>(i));
        // One such image is enough to list the page, so its other images are not read.
        break;
      }
    }
  }
  return out;
}

}  // namespace qm::pdf
