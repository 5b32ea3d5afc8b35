/*
 * Reduces a PDF to a record per page and one hash for the rest of the catalog, so that two states
 * of a document can be compared. A Fingerprinter hashes values with references replaced by what
 * they lead to, using a stack of tasks and a stack of hashers, so deep nesting does not deepen the
 * call stack. Each hash starts with begin(), takes keys and values, and ends with finish(). Object
 * numbers, image contents and the way streams are packed stay out of it.
 */
#include "engine/pdf/structure_summary.h"

#include <cmath>
#include <map>
#include <string_view>

#include "engine/pdf/resource_walk.h"
#include "engine/pdf/rewrite_passes.h"
#include "engine/pdf/siphash.h"

namespace qm::pdf {

namespace {

// Stands for an object met again while it is still being hashed, where following the reference
// would never end.
constexpr uint64_t kCycleHash = 0xC1C1E;
constexpr uint64_t kOverLimitHash = 0xF011;

// Written ahead of a value so that kinds with the same payload differ, such as the name /A and the
// string "/A".
enum Tag : uint8_t {
  kNull = 0,
  kBool = 1,
  kNumber = 2,
  kName = 3,
  kString = 4,
  kArray = 5,
  kDict = 6,
  kStream = 7,
  kImage = 8,
  kRawStream = 9,
  kReference = 10,
};

// These entries lead back up to a parent or a page. Following them would draw much of the document
// into the hash of one page.
bool value_left_out(std::string_view key) { return key == "/P" || key == "/Pg" || key == "/Parent"; }

// Repacking a stream changes these entries while its decoded bytes stay the same.
bool stream_entry_left_out(std::string_view key) {
  return key == "/DecodeParms" || key == "/Length" || key == "/Filter" || key == "/DL" ||
         value_left_out(key);
}

// Hashes values the way a recursive writer would, with references expanded through an explicit
// work stack: a referenced object gets its own hasher, whose result goes into the referrer's.
class Fingerprinter {
 public:
  Fingerprinter(QPDF& doc, const CancelToken* cancel) : doc_(doc), cancel_(cancel) {}
  bool cancelled() const { return cancel_ && cancel_->is_cancelled(); }

  // Starts a new top-level hash.
  void begin() { hashers_.assign(1, fingerprint_hasher()); }
  // Once the tasks are drained, the only hasher left is the one from begin(). After a cancellation
  // the tasks were dropped midway and the number means nothing.
  uint64_t finish() const { return hashers_.front().finish(); }

  void key(std::string_view k) { write_text(k); }
  void value(QPDFObjectHandle h) {
    tasks_.push_back(Task{Task::value, std::move(h), {}, {}});
    drain();
  }
  void dictionary(QPDFObjectHandle d) {
    tasks_.push_back(Task{Task::dict_body, std::move(d), {}, {}});
    drain();
  }

 private:
  struct Task {
    enum Kind : uint8_t { value, object, key, dict_body, stream_data, end_reference } kind;
    QPDFObjectHandle h;
    std::string text;  // key
    ObjId id;          // end_reference
  };

  SipHasher& out() { return hashers_.back(); }
  void write_text(std::string_view s) {
    out().write_u64(s.size());
    out().write(s);
  }

  void drain() {
    while (!tasks_.empty()) {
      if (cancelled()) {
        tasks_.clear();
        return;
      }
      Task t = std::move(tasks_.back());
      tasks_.pop_back();
      switch (t.kind) {
        case Task::value:
          if (t.h.isIndirect()) {
            reference(t.h);
          } else {
            object(t.h);
          }
          break;
        case Task::object: object(t.h); break;
        case Task::key: write_text(t.text); break;
        case Task::dict_body: dict_body(t.h); break;
        case Task::stream_data: stream_data(t.h); break;
        // By now the tasks pushed for the object have run, so the top hasher is its own. It has to
        // be popped before the result is written, which then goes to the referrer.
        case Task::end_reference: {
          const uint64_t h = out().finish();
          hashers_.pop_back();
          memo_[t.id] = h;
          out().write_u64(h);
          break;
        }
      }
    }
  }

  // The object's number is not written, only the hash of its content, so renumbering leaves the
  // result alone. begin() resets neither memo_ nor expanded_: an object shared by several pages is
  // expanded once, and the limit holds for the whole document.
  void reference(QPDFObjectHandle h) {
    out().write_u8(kReference);
    const ObjId id = h.getObjGen();
    auto it = memo_.find(id);
    if (it != memo_.end()) {
      out().write_u64(it->second ? *it->second : kCycleHash);
      return;
    }
    if (++expanded_ > kMaxExpandedReferences) {
      out().write_u64(kOverLimitHash);
      return;
    }
    memo_[id] = std::nullopt;  // in progress
    hashers_.push_back(fingerprint_hasher());
    // Pushed before the object so that it is popped after the object and whatever that pushes.
    tasks_.push_back(Task{Task::end_reference, {}, {}, id});
    tasks_.push_back(Task{Task::object, doc_.getObject(id), {}, {}});
  }

  void object(QPDFObjectHandle h) {
    if (h.isBool()) {
      out().write_u8(kBool);
      out().write_u8(h.getBoolValue() ? 1 : 0);
    } else if (h.isNumber()) {
      out().write_u8(kNumber);
      out().write_f64(h.getNumericValue());
    } else if (h.isName()) {
      out().write_u8(kName);
      write_text(h.getName());
    } else if (h.isString()) {
      out().write_u8(kString);
      write_text(h.getStringValue());
    } else if (h.isArray()) {
      out().write_u8(kArray);
      std::vector<QPDFObjectHandle> items = h.getArrayAsVector();
      out().write_u64(items.size());
      // The stack is last in, first out: [1 2 3] is pushed as 3, 2, 1 and hashed in reading order.
      for (auto it = items.rbegin(); it != items.rend(); ++it)
        tasks_.push_back(Task{Task::value, *it, {}, {}});
    } else if (h.isDictionary()) {
      out().write_u8(kDict);
      dict_body(h);
    } else if (h.isStream()) {
      QPDFObjectHandle dict = h.getDict();
      auto subtype = resolve_entry(dict, "/Subtype");
      // An image counts only as being one, so recoding or downscaling it is no structural change.
      if (subtype && subtype->isName() && subtype->getName() == "/Image") {
        out().write_u8(kImage);
        return;
      }
      out().write_u8(kStream);
      // Lies beneath the entries on the stack, so the data is hashed after them. Within an entry
      // the value is pushed first for the same reason, which brings the key out ahead of it.
      tasks_.push_back(Task{Task::stream_data, h, {}, {}});
      auto entries = dict.getDictAsMap();
      for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (stream_entry_left_out(it->first)) continue;
        tasks_.push_back(Task{Task::value, it->second, {}, {}});
        tasks_.push_back(Task{Task::key, {}, it->first, {}});
      }
    } else {
      out().write_u8(kNull);
    }
  }

  // An entry whose value is left out still counts and still has its key hashed, so adding or
  // removing a /Parent shows. In a stream's dictionary such an entry vanishes entirely.
  void dict_body(QPDFObjectHandle d) {
    auto entries = d.getDictAsMap();
    out().write_u64(entries.size());
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (!value_left_out(it->first)) tasks_.push_back(Task{Task::value, it->second, {}, {}});
      tasks_.push_back(Task{Task::key, {}, it->first, {}});
    }
  }

  // Content over the recompression cap is never recompressed, so its stored bytes stand for it.
  // The decoded bytes are hashed as they come (their own hash and length go in), never held.
  void stream_data(QPDFObjectHandle h) {
    // A separate hasher is needed because decoding can fail partway, when bytes already written to
    // the main one could not be taken back.
    SipHasher content = fingerprint_hasher();
    const PipedDecode d = pipe_decoded_stream(
        h, kMaxRecompressStreamBytes, [&content](std::string_view piece) { content.write(piece); });
    if (d.status == Decoded::Status::ok) {
      out().write_u64(d.length);
      out().write_u64(content.finish());
      return;
    }
    out().write_u8(kRawStream);
    write_text(raw_stream_bytes(h).value_or(std::string()));
  }

  QPDF& doc_;
  const CancelToken* cancel_;
  std::vector<SipHasher> hashers_;
  std::vector<Task> tasks_;
  std::map<ObjId, std::optional<uint64_t>> memo_;  // none: in progress
  uint64_t expanded_ = 0;
};

// Converting NaN or a value outside the range of int64_t is undefined, so those give 0. Otherwise
// the fraction is cut: 90.7 gives 90 and -90.7 gives -90.
int64_t truncated(double v) {
  if (!(v > -9.2e18 && v < 9.2e18)) return 0;
  return static_cast<int64_t>(std::trunc(v));
}

}  // namespace

PdfStructureSummary pdf_structure_summary(QPDF& doc, const CancelToken* cancel) {
  PdfStructureSummary summary;
  Fingerprinter fp(doc, cancel);
  for (QPDFObjectHandle& page : page_dictionaries(doc)) {
    if (fp.cancelled()) return summary;
    PageRecord r;
    if (auto box = as_array(inherited(page, "/MediaBox")); box && box->getArrayNItems() == 4) {
      double v[4];
      bool numbers = true;
      for (int i = 0; i < 4; ++i) {
        QPDFObjectHandle item = box->getArrayItem(i);
        // Once an element is not a number the flag stays false, and the page is recorded as having
        // no box.
        numbers = numbers && item.isNumber();
        v[i] = numbers ? item.getNumericValue() : 0;
      }
      if (numbers) {
        r.has_box = true;
        // Ordering the corners makes [612 792 0 0] equal to [0 0 612 792].
        r.media_box = {std::min(v[0], v[2]), std::min(v[1], v[3]), std::max(v[0], v[2]),
                       std::max(v[1], v[3])};
      }
    }
    if (auto rotate = inherited(page, "/Rotate"); rotate && rotate->isNumber())
      r.rotate = truncated(rotate->getNumericValue());
    fp.begin();
    fp.dictionary(page);
    for (const char* key : {"/Resources", "/CropBox"}) {
      bool own = false;
      auto v = inherited(page, key, &own);
      // The page's own entry was already hashed with its dictionary. An inherited one is absent
      // there and is added here.
      if (!v || own) continue;
      fp.key(key);
      fp.value(*v);
    }
    r.content = fp.finish();
    summary.pages.push_back(r);
  }
  fp.begin();
  QPDFObjectHandle root = doc.getTrailer().getKey("/Root");
  if (root.isDictionary()) {
    for (auto& [key, value] : root.getDictAsMap()) {
      // The page tree is covered by the page records.
      if (key == "/Pages") continue;
      fp.key(key);
      fp.value(value);
    }
  }
  summary.document = fp.finish();
  return summary;
}

// Reports the first difference found, or none when the summaries agree. The counts are compared
// first, which keeps b.pages[i] in range, and pages are numbered from 1, so index 2 reads "page
// 3".
std::optional<std::string> pdf_structure_changed(const PdfStructureSummary& a,
                                                 const PdfStructureSummary& b) {
  if (a.page_count() != b.page_count())
    return std::to_string(a.page_count()) + " pages became " + std::to_string(b.page_count());
  for (size_t i = 0; i < a.pages.size(); ++i) {
    const PageRecord& x = a.pages[i];
    const PageRecord& y = b.pages[i];
    const std::string n = std::to_string(i + 1);
    if (x.has_box != y.has_box || x.media_box != y.media_box) return "page " + n + " MediaBox changed";
    if (x.rotate != y.rotate) return "page " + n + " Rotate changed";
    if (x.content != y.content) return "page " + n + " content, fonts or resources changed";
  }
  if (a.document != b.document) return "outlines, forms, names or structure changed";
  return std::nullopt;
}

}  // namespace qm::pdf
