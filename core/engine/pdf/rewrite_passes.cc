/*
 * Works on a whole PDF through qpdf: measures how large images are placed, reads the PDF/A part,
 * and shrinks the file by merging equal streams and repacking Flate data. The page walk feeds page
 * contents and annotation appearances into one ResourceWalk, whose budget and visited sets
 * therefore span the document. The set from collect_protected_objects must exist before the merge
 * and the recompression, since both skip the ids in it. Both of those change the document in place
 * and count their gains in PdfPassStats, and a repack is kept only when it is shorter than the
 * stored bytes.
 */
#include "engine/pdf/rewrite_passes.h"

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/size_caps.h"
#include "engine/pdf/image_encoding.h"
#include "engine/pdf/object_graph.h"
#include "platform/deflate.h"

namespace qm::pdf {

namespace {

// Bounds the climb through /Parent, so a chain that loops back on itself still ends.
constexpr int kMaxInheritLevels = 64;
// Has to stay above kUnfilteredGain, which is subtracted from the size of a stream that passed
// this test and would otherwise wrap around.
constexpr size_t kMinCompressBytes = 64;
// An unfiltered stream of 100 bytes is replaced by a packed copy of 79 bytes but not by one of 80.
constexpr size_t kUnfilteredGain = 20;

struct Box {
  double x0, y0, x1, y1;
};

// Orders the corners, as a PDF rectangle may name any two opposite ones: [200 100 0 50] becomes x
// 0 to 200 and y 50 to 100. Callers can then rely on x0 <= x1 and y0 <= y1.
std::optional<Box> read_box(std::optional<QPDFObjectHandle> value) {
  auto array = as_array(value);
  if (!array || array->getArrayNItems() != 4) return std::nullopt;
  double v[4];
  for (int i = 0; i < 4; ++i) {
    QPDFObjectHandle item = array->getArrayItem(i);
    if (!item.isNumber()) return std::nullopt;
    v[i] = item.getNumericValue();
  }
  return Box{std::min(v[0], v[2]), std::min(v[1], v[3]), std::max(v[0], v[2]),
             std::max(v[1], v[3])};
}

}  // namespace

// Level 0 is the page itself, so the loop looks at the page and up to 64 ancestors. When nothing
// is found `own` is left as the caller set it.
std::optional<QPDFObjectHandle> inherited(QPDFObjectHandle page, std::string_view key, bool* own) {
  QPDFObjectHandle node = page;
  for (int level = 0; level <= kMaxInheritLevels; ++level) {
    if (auto v = resolve_entry(node, key)) {
      if (own) *own = level == 0;
      return v;
    }
    auto parent = as_dict(resolve_entry(node, "/Parent"));
    if (!parent) return std::nullopt;
    node = *parent;
  }
  return std::nullopt;
}

// A missing or odd /Contents gives an empty string. The line feed keeps the last token of one
// stream apart from the first token of the next, so "Q" and "q" do not read as one operator "Qq".
std::string joined_contents(QPDFObjectHandle page) {
  QPDFObjectHandle contents = page.getKey("/Contents");
  std::vector<QPDFObjectHandle> streams;
  if (contents.isStream()) {
    streams.push_back(contents);
  } else if (contents.isArray()) {
    for (QPDFObjectHandle item : contents.getArrayAsVector())
      if (item.isIndirect()) streams.push_back(item);
  }
  std::string joined;
  for (QPDFObjectHandle& s : streams) {
    if (!s.isStream()) continue;
    Decoded d = decode_stream(s);
    if (d.ok()) {
      joined += d.bytes;
    } else if (auto raw = raw_stream_bytes(s)) {
      joined += *raw;
    }
    joined += '\n';
  }
  return joined;
}

namespace {

// Places an appearance as a viewer does: the /BBox corners go through the form's /Matrix, and the
// upright box around the results is stretched onto /Rect. An annotation without a readable /Rect
// or an /AP adds nothing.
void walk_annotation(ResourceWalk& walk, QPDFObjectHandle annot, double unit) {
  auto rect = read_box(resolve_entry(annot, "/Rect"));
  if (!rect) return;
  auto ap = as_dict(resolve_entry(annot, "/AP"));
  if (!ap) return;
  std::vector<QPDFObjectHandle> appearances;
  // An entry is either the appearance stream itself or a dictionary of states, such as the on and
  // off looks of a check box. The states are gathered whichever is current, because an image in a
  // hidden one can be shown later.
  for (const char* key : {"/N", "/R", "/D"}) {
    QPDFObjectHandle v = ap->getKey(key);
    if (v.isIndirect() && v.isStream()) {
      appearances.push_back(v);
    } else if (v.isDictionary()) {
      for (auto& [state, ref] : v.getDictAsMap())
        if (ref.isIndirect()) appearances.push_back(ref);
    }
  }
  for (QPDFObjectHandle& a : appearances) {
    if (!a.isStream()) continue;
    const Matrix m = read_form_matrix(resolve_entry(a, "/Matrix")).value_or(Matrix{});
    auto bbox = read_box(resolve_entry(a, "/BBox"));
    if (!bbox) continue;
    double min_x = INFINITY, min_y = INFINITY, max_x = -INFINITY, max_y = -INFINITY;
    // All four corners are needed, since a rotation in the matrix can make any of them the extreme
    // one.
    for (auto [x, y] : {std::pair{bbox->x0, bbox->y0}, std::pair{bbox->x1, bbox->y0},
                        std::pair{bbox->x0, bbox->y1}, std::pair{bbox->x1, bbox->y1}}) {
      const double tx = m.a * x + m.c * y + m.e;
      const double ty = m.b * x + m.d * y + m.f;
      min_x = std::min(min_x, tx);
      min_y = std::min(min_y, ty);
      max_x = std::max(max_x, tx);
      max_y = std::max(max_y, ty);
    }
    const double w = max_x - min_x;
    const double h = max_y - min_y;
    // Written as a negated test so that NaN is skipped too, along with boxes too thin to divide
    // by.
    if (!(std::abs(w) >= 1e-6) || !(std::abs(h) >= 1e-6)) continue;
    const double sx = (rect->x1 - rect->x0) / w;
    const double sy = (rect->y1 - rect->y0) / h;
    // With a unit of 1, a box from x = 10 to 60 and a rectangle from 100 to 200, sx is 100 / 50 =
    // 2 and the shift is 100 - 10 * 2 = 80. The left edge then lands at 10 * 2 + 80 = 100.
    const Matrix place{unit * sx, 0, 0, unit * sy, unit * (rect->x0 - min_x * sx),
                       unit * (rect->y0 - min_y * sy)};
    walk_form_resources(walk, a.getObjGen(), std::nullopt, place, 0);
  }
}

// The names carry their leading slash, as getName() returns it. A missing or non-name /Type
// matches nothing.
bool type_is_one_of(QPDFObjectHandle stream, std::initializer_list<const char*> names) {
  auto type = resolve_entry(stream, "/Type");
  if (!type || !type->isName()) return false;
  for (const char* n : names)
    if (type->getName() == n) return true;
  return false;
}

struct ObjIdHash {
  size_t operator()(const ObjId& id) const {
    return std::hash<uint64_t>()((uint64_t(uint32_t(id.getObj())) << 16) ^ uint32_t(id.getGen()));
  }
};

}  // namespace

PageImageSizes pdf_page_walk(QPDF& doc, const CancelToken* cancel) {
  ResourceWalk walk(doc, cancel);
  for (QPDFObjectHandle& page : page_dictionaries(doc)) {
    if (walk.stopped) break;
    // A /UserUnit of 2 makes a default unit two points, so an image drawn 100 units wide is
    // recorded as 200 points.
    double unit = 1.0;
    QPDFObjectHandle uu = page.getKey("/UserUnit");
    if (uu.isNumber()) unit = uu.getNumericValue();
    auto resources = as_dict(inherited(page, "/Resources"));
    const std::string content = joined_contents(page);
    collect_page_images(walk, content, resources, Matrix{unit, 0, 0, unit, 0, 0}, 0);
    if (auto annots = as_array(resolve_entry(page, "/Annots")))
      for (QPDFObjectHandle item : annots->getArrayAsVector())
        if (auto annot = as_dict(item.isNull() ? std::nullopt : std::optional(item)))
          walk_annotation(walk, *annot, unit);
  }
  // A placement not yet reached could have been larger than those recorded, so the sizes from a
  // stopped walk are dropped and only the ids are kept.
  if (walk.stopped) {
    for (const auto& [id, size] : walk.sizes.placed) walk.sizes.unplaced.insert(id);
    walk.sizes.placed.clear();
  }
  // A member of a local object is not moved implicitly on return, so without std::move the map and
  // the set would be copied.
  return std::move(walk.sizes);
}

std::optional<uint8_t> read_pdfa_part(QPDF& doc) {
  QPDFObjectHandle root = doc.getTrailer().getKey("/Root");
  if (!root.isDictionary()) return std::nullopt;
  QPDFObjectHandle meta = root.getKey("/Metadata");
  if (!meta.isIndirect() || !meta.isStream()) return std::nullopt;
  // Without a filter the stored bytes already are the XMP text, so no decoding is needed.
  if (!meta.getDict().hasKey("/Filter")) {
    auto raw = raw_stream_bytes(meta);
    if (!raw) return std::nullopt;
    return pdfa_part(*raw);
  }
  Decoded d = decode_stream(meta);
  if (!d.ok()) return std::nullopt;
  return pdfa_part(d.bytes);
}

std::optional<uint8_t> pdfa_part(std::string_view xmp) {
  const size_t at = xmp.find("pdfaid:part");
  if (at == std::string_view::npos) return std::nullopt;
  // 11 is the length of "pdfaid:part". The separators skipped next cover both XMP spellings: the
  // attribute pdfaid:part="2" and the element <pdfaid:part>2 both leave i at the digit.
  size_t i = at + 11;
  while (i < xmp.size() && std::string_view("\t\n\r \"'=>").find(xmp[i]) != std::string_view::npos)
    ++i;
  unsigned value = 0;
  size_t digits = 0;
  for (; i < xmp.size() && xmp[i] >= '0' && xmp[i] <= '9'; ++i, ++digits) {
    value = value * 10 + unsigned(xmp[i] - '0');
    // Tested after each digit, so a long run of digits cannot overflow `value`.
    if (value > 255) return std::nullopt;
  }
  if (digits == 0 || value < 1 || value > 9) return std::nullopt;
  return static_cast<uint8_t>(value);
}

ProtectedSet collect_protected_objects(QPDF& doc, PdfWorkFuse* fuse) {
  ProtectedSet set;
  for (const ObjId& id : all_object_ids(doc)) {
    if (fuse) fuse->step();
    QPDFObjectHandle object = doc.getObject(id);
    if (object.isStream() && type_is_one_of(object, {"/Metadata"})) set.insert(id);
    // Output intents are looked for in every dictionary of the document, stream dictionaries
    // included, and not just in the catalog.
    auto dict = as_dict(object.isNull() ? std::nullopt : std::optional(object));
    if (!dict) continue;
    auto intents = as_array(resolve_entry(*dict, "/OutputIntents"));
    if (!intents) continue;
    for (QPDFObjectHandle item : intents->getArrayAsVector()) {
      auto intent = as_dict(item.isNull() ? std::nullopt : std::optional(item));
      if (!intent) continue;
      QPDFObjectHandle profile = intent->getKey("/DestOutputProfile");
      // The set holds object ids, so a direct value has nothing to enter.
      if (profile.isIndirect()) set.insert(profile.getObjGen());
    }
  }
  return set;
}

// Streams with equal hashes share a bucket, and the hash only narrows the search: dictionary text
// and stored bytes are compared in full before a match counts. A bucket receives only streams that
// matched nothing earlier in it, so duplicate_of leads straight to a kept stream and never to
// another duplicate.
void merge_duplicate_streams(QPDF& doc, const ProtectedSet& protected_set, PdfPassStats& stats,
                             PdfWorkFuse* fuse) {
  std::unordered_map<uint64_t, std::vector<ObjId>> buckets;
  std::map<ObjId, ObjId> duplicate_of;
  for (const ObjId& id : all_object_ids(doc)) {
    if (fuse) fuse->step();
    if (id.getGen() != 0 || protected_set.count(id)) continue;
    QPDFObjectHandle stream = doc.getObject(id);
    if (!stream.isStream() || type_is_one_of(stream, {"/ObjStm", "/XRef", "/Metadata"})) continue;
    auto raw = raw_stream_bytes(stream);
    if (!raw) continue;
    // References appear in this text by object number, so two streams whose dictionaries point at
    // different objects do not match even if those objects are equal.
    const std::string dict = stream.getDict().unparse();
    const uint64_t key = std::hash<std::string>()(dict) * 31 + std::hash<std::string>()(*raw);
    std::vector<ObjId>& bucket = buckets[key];
    bool merged = false;
    for (const ObjId& earlier : bucket) {
      if (fuse) fuse->step();
      QPDFObjectHandle other = doc.getObject(earlier);
      if (other.getDict().unparse() != dict) continue;
      auto other_raw = raw_stream_bytes(other);
      if (!other_raw || *other_raw != *raw) continue;
      duplicate_of.emplace(id, earlier);
      merged = true;
      break;
    }
    if (!merged) bucket.push_back(id);
  }
  if (duplicate_of.empty()) return;
  stats.streams_merged += duplicate_of.size();
  // Answers none for a direct value or a stream that is kept, so the graph walk below writes only
  // where a reference has to change.
  auto canonical = [&](QPDFObjectHandle v) -> std::optional<QPDFObjectHandle> {
    if (!v.isIndirect()) return std::nullopt;
    auto it = duplicate_of.find(v.getObjGen());
    if (it == duplicate_of.end()) return std::nullopt;
    return doc.getObject(it->second);
  };
  walk_object_graph(doc, [&](QPDFObjectHandle& h) {
    if (h.isArray()) {
      const int n = h.getArrayNItems();
      for (int i = 0; i < n; ++i)
        if (auto c = canonical(h.getArrayItem(i))) h.setArrayItem(i, *c);
      return;
    }
    QPDFObjectHandle dict = h.isStream() ? h.getDict() : h;
    if (!dict.isDictionary()) return;
    // getDictAsMap() returns a copy, so replacing keys in the dictionary does not disturb the
    // iteration.
    for (auto& [key, value] : dict.getDictAsMap())
      if (auto c = canonical(value)) dict.replaceKey(key, *c);
  }, fuse);
  // Comes last, because a reference still naming a duplicate reads as null from here on.
  for (const auto& [dup, first] : duplicate_of) doc.replaceObject(dup, QPDFObjectHandle::newNull());
}

namespace {

// Compresses what it is handed piece by piece: held whole for flate_encode_best up to
// kWholeRepackBytes, then streamed through zlib, so that no large stream is held inflated. Gives
// up once the token is set or the output reaches `limit` bytes (no gain).
class Repacker {
 public:
  static constexpr size_t kWholeRepackBytes = size_t{8} << 20;

  // Keeps a reference to the token, which must outlive the packer.
  Repacker(uint64_t limit, const CancelToken& cancel) : limit_(limit), cancel_(cancel) {}

  // False means that no more pieces are wanted: the token was set, the deflater failed or the
  // output reached the limit. Only the first of these makes cancelled() true.
  bool add(std::string_view piece) {
    if (cancel_.is_cancelled()) {
      cancelled_ = true;
      return false;
    }
    taken_ += piece.size();
    if (!stream_) {
      // held_ never grows past the cap, so the subtraction cannot wrap. With 7.5 MiB held, a piece
      // of 1 MiB exceeds the 0.5 MiB left and starts the streaming path.
      if (piece.size() <= kWholeRepackBytes - held_.size()) {
        held_.append(piece);
        return true;
      }
      stream_ = std::make_unique<ZlibStreamDeflater>();
      if (!stream_->add(held_)) return false;
      // Swapping with an empty string releases the buffer, which clear() need not do.
      std::string().swap(held_);
    }
    return stream_->add(piece) && stream_->bytes().size() < limit_;
  }
  // The limit is not tested for data that was held whole, so callers compare the final size
  // themselves.
  std::optional<std::string> finish() {
    if (!stream_) return flate_encode_best(held_);
    return stream_->finish();
  }
  bool cancelled() const { return cancelled_; }
  uint64_t taken() const { return taken_; }

 private:
  uint64_t limit_;
  const CancelToken& cancel_;
  std::string held_;
  std::unique_ptr<ZlibStreamDeflater> stream_;
  uint64_t taken_ = 0;
  bool cancelled_ = false;
};

}  // namespace

// Streams replaced before a cancellation stay replaced. Reaching the total cap is not a failure:
// the remaining streams keep their stored form and the answer is true.
bool pdf_recompress_streams(QPDF& doc, const ProtectedSet& protected_set, PdfPassStats& stats,
                            const CancelToken& cancel) {
  constexpr size_t kPiece = size_t{1} << 20;
  const std::vector<ObjId> ids = all_object_ids(doc);
  uint64_t inflated = 0;  // across the document, against kMaxRecompressTotalBytes
  for (size_t i = 0; i < ids.size(); ++i) {
    if (protected_set.count(ids[i])) continue;
    QPDFObjectHandle stream = doc.getObject(ids[i]);
    if (!stream.isStream()) continue;
    if (cancel.is_cancelled()) return false;
    if (inflated >= kMaxRecompressTotalBytes) break;
    QPDFObjectHandle dict = stream.getDict();
    auto subtype = resolve_entry(dict, "/Subtype");
    if (subtype && subtype->isName() && subtype->getName() == "/Image") continue;
    if (type_is_one_of(dict, {"/ObjStm", "/XRef", "/Metadata"})) continue;
    // The replacement is written with null parameters, so data that needs a predictor would no
    // longer decode correctly.
    if (dict.hasKey("/DecodeParms")) continue;
    QPDFObjectHandle filter = dict.getKey("/Filter");
    if (filter.isNull()) {
      auto raw = raw_stream_bytes(stream);
      if (!raw || raw->size() < kMinCompressBytes || raw->size() > kMaxRecompressStreamBytes) continue;
      inflated += raw->size();
      Repacker packer(raw->size() - kUnfilteredGain, cancel);
      bool whole = true;
      for (size_t at = 0; at < raw->size() && whole; at += kPiece)
        whole = packer.add(std::string_view(*raw).substr(at, kPiece));
      if (packer.cancelled()) return false;
      std::optional<std::string> packed;
      if (whole) packed = packer.finish();
      if (!packed || packed->size() + kUnfilteredGain >= raw->size()) continue;
      stream.replaceStreamData(*packed, QPDFObjectHandle::newName("/FlateDecode"),
                               QPDFObjectHandle::newNull());
      ++stats.streams_recompressed;
      continue;
    }
    // An array of one filter means the same as the bare name. Longer chains, and names other than
    // Flate or its short form, are left as they are.
    if (filter.isArray() && filter.getArrayNItems() == 1) filter = filter.getArrayItem(0);
    if (!filter.isName() || (filter.getName() != "/FlateDecode" && filter.getName() != "/Fl"))
      continue;
    auto raw = raw_stream_bytes(stream);
    if (!raw) continue;
    Repacker packer(raw->size(), cancel);
    const PipedInflate status = zlib_inflate_pieces(
        *raw, kMaxRecompressStreamBytes, [&packer](std::string_view piece) { return packer.add(piece); });
    if (packer.cancelled()) return false;
    const bool read = status == PipedInflate::ok || status == PipedInflate::stopped;
    // A stream that could not be read through is charged the full per-stream cap, so that many
    // such streams still use up the document's total.
    inflated += read ? packer.taken() : kMaxRecompressStreamBytes;
    if (status != PipedInflate::ok) continue;
    std::optional<std::string> packed = packer.finish();
    if (!packed || packed->size() >= raw->size()) continue;
    stream.replaceStreamData(*packed, QPDFObjectHandle::newName("/FlateDecode"),
                             QPDFObjectHandle::newNull());
    // The structure fingerprint leaves /DL out of streams too, so its removal does not show there
    // as a change.
    dict.removeKey("/DL");
    ++stats.streams_recompressed;
  }
  return true;
}

}  // namespace qm::pdf
