#include "engine/pdf/qpdf_glue.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <stdexcept>

#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFTokenizer.hh>
#include <qpdf/QPDFWriter.hh>

namespace qm::pdf {

namespace {

// Hands each decoded piece on, and stops the decoder, by throwing, once they pass the cap.
class CappedSink : public Pipeline {
 public:
  CappedSink(uint64_t cap, const std::function<void(std::string_view)>& take)
      : Pipeline("capped sink", nullptr), cap_(cap), take_(take) {}

  void write(unsigned char const* data, size_t len) override {
    if (len > cap_ - length_) {
      over_ = true;
      throw std::length_error("decoded stream is larger than the cap");
    }
    length_ += len;
    take_(std::string_view(reinterpret_cast<const char*>(data), len));
  }
  void finish() override {}

  bool over() const { return over_; }
  uint64_t length() const { return length_; }

 private:
  uint64_t cap_;
  const std::function<void(std::string_view)>& take_;
  uint64_t length_ = 0;
  bool over_ = false;
};

double number_of(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

}  // namespace

Expected<std::unique_ptr<QPDF>, LoadFailure> load_pdf(std::string_view bytes, PdfWorkFuse* fuse) {
  auto doc = std::make_unique<QPDF>();
  doc->setSuppressWarnings(true);
  static char kEmpty = 0;
  try {
    // The buffer only points at the bytes; the input source owns the buffer object.
    char* start = bytes.empty() ? &kEmpty : const_cast<char*>(bytes.data());
    auto* buffer = new Buffer(reinterpret_cast<unsigned char*>(start), bytes.size());
    std::shared_ptr<InputSource> input =
        std::make_shared<BufferInputSource>("input PDF", buffer, true);
    if (fuse) input = fused_input(std::move(input), *fuse);
    doc->processInputSource(std::move(input));
  } catch (const QPDFExc& e) {
    return LoadFailure{e.getErrorCode() == qpdf_e_password, e.what()};
  } catch (const std::exception& e) {
    return LoadFailure{false, e.what()};
  }
  return doc;
}

PipedDecode pipe_decoded_stream(QPDFObjectHandle stream, uint64_t cap,
                                const std::function<void(std::string_view)>& take) {
  PipedDecode d;
  CappedSink sink(cap, take);
  bool filtered = false;
  bool ok = false;
  try {
    ok = stream.pipeStreamData(&sink, &filtered, 0, qpdf_dl_specialized, true, false);
  } catch (const std::exception&) {
    ok = false;
  }
  if (sink.over()) {
    d.status = Decoded::Status::over_cap;
  } else if (!filtered) {
    d.status = Decoded::Status::not_decodable;
  } else if (ok) {
    d.status = Decoded::Status::ok;
    d.length = sink.length();
  }
  return d;
}

Decoded decode_stream(QPDFObjectHandle stream, uint64_t cap) {
  Decoded d;
  const PipedDecode piped =
      pipe_decoded_stream(stream, cap, [&d](std::string_view piece) { d.bytes.append(piece); });
  d.status = piped.status;
  if (!d.ok()) d.bytes.clear();
  return d;
}

Decoded decode_bytes(std::string_view bytes, const std::vector<std::string>& filters,
                     uint64_t cap) {
  // A stream of a scratch document of its own, so the caller's document gains no object.
  QPDF scratch;
  scratch.emptyPDF();
  try {
    QPDFObjectHandle s = QPDFObjectHandle::newStream(&scratch, std::string(bytes));
    QPDFObjectHandle names = QPDFObjectHandle::newArray();
    for (const std::string& f : filters) names.appendItem(QPDFObjectHandle::newName(f));
    s.getDict().replaceKey("/Filter", names);
    return decode_stream(s, cap);
  } catch (const std::exception&) {
    return Decoded{};
  }
}

std::optional<std::string> raw_stream_bytes(QPDFObjectHandle stream) {
  try {
    auto buf = stream.getRawStreamData();
    return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool for_each_operation(std::string_view content,
                        const std::function<void(const Operation&)>& each) {
  auto input = std::make_shared<BufferInputSource>("content stream", std::string(content));
  QPDFTokenizer tokenizer;
  tokenizer.allowEOF();
  Operation op;
  int depth = 0;  // open arrays and dictionaries of the operand being read
  try {
    for (;;) {
      QPDFTokenizer::Token t = tokenizer.readToken(input, "content stream", true);
      switch (t.getType()) {
        case QPDFTokenizer::tt_eof:
          return true;
        case QPDFTokenizer::tt_bad:
          return false;
        case QPDFTokenizer::tt_array_open:
        case QPDFTokenizer::tt_dict_open:
          ++depth;
          break;
        case QPDFTokenizer::tt_array_close:
        case QPDFTokenizer::tt_dict_close:
          if (depth == 0) return false;
          if (--depth == 0) op.operands.push_back(Operand{});
          break;
        case QPDFTokenizer::tt_integer:
        case QPDFTokenizer::tt_real:
          if (depth == 0)
            op.operands.push_back(Operand{Operand::Kind::number, number_of(t.getValue()), {}});
          break;
        case QPDFTokenizer::tt_name:
          if (depth == 0) op.operands.push_back(Operand{Operand::Kind::name, 0, t.getValue()});
          break;
        case QPDFTokenizer::tt_word:
          if (depth > 0) break;
          op.op = t.getValue();
          each(op);
          op.operands.clear();
          if (op.op == "ID") {
            // The one character after ID ends the operator; the image data runs up to EI.
            char ch = 0;
            input->read(&ch, 1);
            tokenizer.expectInlineImage(input);
            if (tokenizer.readToken(input, "content stream", true).getType() !=
                QPDFTokenizer::tt_inline_image)
              return true;  // the data runs to the end
          }
          break;
        default:  // strings, booleans, null, braces
          if (depth == 0) op.operands.push_back(Operand{});
          break;
      }
    }
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

// Asks the fuse at each percent qpdf's writer reports.
class FuseReporter : public QPDFWriter::ProgressReporter {
 public:
  explicit FuseReporter(PdfWorkFuse& fuse) : fuse_(fuse) {}
  void reportProgress(int) override { fuse_.step(); }

 private:
  PdfWorkFuse& fuse_;
};

}  // namespace

Expected<std::string, WriteFailure> serialise_pdf(QPDF& doc, PdfForm form,
                                                  std::optional<std::string> min_version,
                                                  PdfWorkFuse* fuse) {
  // qpdf's own Flate (object and cross-reference streams) at level 9; a process-wide setting.
  static std::once_flag level_set;
  std::call_once(level_set, [] { Pl_Flate::setCompressionLevel(9); });
  try {
    // qpdf writes the trailer's /Size (with the right count) only where the key exists: a damaged
    // file read without one would come out unreadable.
    QPDFObjectHandle trailer = doc.getTrailer();
    if (!trailer.hasKey("/Size")) trailer.replaceKey("/Size", QPDFObjectHandle::newInteger(0));
    QPDFWriter w(doc);
    w.setOutputMemory();
    w.setCompressStreams(false);
    w.setDecodeLevel(qpdf_dl_none);
    w.setObjectStreamMode(form == PdfForm::compact ? qpdf_o_generate : qpdf_o_disable);
    if (min_version) w.setMinimumPDFVersion(*min_version);
    if (fuse) {
      fuse->step();
      w.registerProgressReporter(std::make_shared<FuseReporter>(*fuse));
    }
    w.write();
    auto buf = w.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
  } catch (const std::exception& e) {
    return WriteFailure{e.what()};
  }
}

std::optional<std::string> run_guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

std::vector<ObjId> all_object_ids(QPDF& doc) {
  std::vector<ObjId> ids;
  try {
    const std::map<QPDFObjGen, QPDFXRefEntry> table = doc.getXRefTable();
    if (table.size() <= kSmallPdfObjects) {
      // Objects made in memory are in no table: qpdf lists them with the file's, reading all.
      for (QPDFObjectHandle& h : doc.getAllObjects()) ids.push_back(h.getObjGen());
      std::sort(ids.begin(), ids.end());
      return ids;
    }
    ids.reserve(table.size());
    for (const auto& [id, entry] : table)
      if (entry.getType() != 0) ids.push_back(id);
  } catch (const std::exception&) {
  }
  return ids;  // the table is ordered by (number, generation)
}

namespace {

// The page tree walked as qpdf will walk it, from the catalog's Pages up through its Parent
// entries and down every Kids array, shared nodes as often as they are listed: false past the
// caps. A loop ends at the depth cap.
bool page_tree_within_caps(QPDF& doc, PdfWorkFuse& fuse) {
  QPDFObjectHandle top = doc.getRoot().getKey("/Pages");
  std::set<ObjId> climbed;
  while (top.isDictionary() && top.hasKey("/Parent")) {
    fuse.step();
    if (top.isIndirect() && !climbed.insert(top.getObjGen()).second) break;
    top = top.getKey("/Parent");
  }
  uint64_t kids_seen = 0;
  std::vector<std::pair<QPDFObjectHandle, uint64_t>> stack{{top, 1}};  // levels
  while (!stack.empty()) {
    fuse.step();
    auto [node, depth] = std::move(stack.back());
    stack.pop_back();
    if (!node.isDictionary()) continue;
    QPDFObjectHandle kids = node.getKey("/Kids");
    if (!kids.isArray()) continue;
    const int count = kids.getArrayNItems();
    for (int i = 0; i < count; ++i) {
      fuse.step();
      if (++kids_seen > kMaxPdfPageTreeKids) return false;
      QPDFObjectHandle kid = kids.getArrayItem(i);
      if (!kid.isDictionary() || !kid.hasKey("/Kids")) continue;
      if (depth + 1 > kMaxPdfPageTreeDepth) return false;
      stack.emplace_back(kid, depth + 1);
    }
  }
  return true;
}

}  // namespace

std::vector<QPDFObjectHandle> page_dictionaries(QPDF& doc, PdfWorkFuse* fuse) {
  std::vector<QPDFObjectHandle> pages;
  try {
    if (!doc.everCalledGetAllPages()) {
      PdfWorkFuse own(nullptr, UINT64_MAX);
      if (!page_tree_within_caps(doc, fuse ? *fuse : own)) return pages;
    }
    for (QPDFObjectHandle p : doc.getAllPages()) {
      if (fuse) fuse->step();
      if (p.isDictionary()) pages.push_back(p);
    }
  } catch (const PdfWorkStopped&) {
    if (fuse) throw;
    pages.clear();
  } catch (const std::exception&) {
    pages.clear();
  }
  return pages;
}

}  // namespace qm::pdf
