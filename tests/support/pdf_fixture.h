// PDFs made in the test with libqpdf: pages, content streams, images, fonts, outlines, forms.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/hand_written_pdf.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

namespace qm::test {

class PdfMaker {
 public:
  PdfMaker() : q_(std::make_unique<QPDF>()) { q_->emptyPDF(); }

  QPDF& doc() { return *q_; }
  QPDFObjectHandle root() { return q_->getRoot(); }

  static QPDFObjectHandle parse(std::string_view text) {
    return QPDFObjectHandle::parse(std::string(text));
  }

  // An indirect stream with `data` stored as given and the entries of `dict` (a dictionary
  // text without Length).
  QPDFObjectHandle stream(std::string_view data, std::string_view dict = "<< >>") {
    QPDFObjectHandle s = QPDFObjectHandle::newStream(q_.get(), std::string(data));
    QPDFObjectHandle d = parse(dict);
    for (auto& [k, v] : d.getDictAsMap()) s.getDict().replaceKey(k, v);
    return s;
  }

  QPDFObjectHandle indirect(std::string_view text) {
    return q_->makeIndirectObject(parse(text));
  }
  QPDFObjectHandle indirect(QPDFObjectHandle h) { return q_->makeIndirectObject(h); }

  // An 8-bit grey image of w × h pixels whose samples are `data` (unfiltered).
  QPDFObjectHandle image(int w, int h, std::string data) {
    return stream(data, "<< /Type /XObject /Subtype /Image /Width " + std::to_string(w) +
                            " /Height " + std::to_string(h) +
                            " /ColorSpace /DeviceGray /BitsPerComponent 8 >>");
  }

  // A page with the given contents (an unfiltered stream) and resources.
  QPDFObjectHandle page(std::string_view content, QPDFObjectHandle resources,
                        std::string_view media_box = "[0 0 612 792]") {
    QPDFObjectHandle p = parse("<< /Type /Page /MediaBox " + std::string(media_box) + " >>");
    p.replaceKey("/Contents", stream(content));
    if (!resources.isNull()) p.replaceKey("/Resources", resources);
    p = q_->makeIndirectObject(p);
    QPDFPageDocumentHelper(*q_).addPage(p, false);
    return p;
  }
  QPDFObjectHandle page(std::string_view content = "") {
    return page(content, QPDFObjectHandle::newNull());
  }

  // Classic form, streams as they are.
  std::string write(bool object_streams = false, const std::string& force_version = "") {
    QPDFWriter w(*q_);
    w.setOutputMemory();
    w.setCompressStreams(false);
    w.setDecodeLevel(qpdf_dl_none);
    w.setObjectStreamMode(object_streams ? qpdf_o_generate : qpdf_o_disable);
    if (!force_version.empty()) w.forcePDFVersion(force_version);
    w.write();
    auto buf = w.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
  }

 private:
  std::unique_ptr<QPDF> q_;
};

// A document read back from bytes (which must outlive it).
inline std::unique_ptr<QPDF> read_pdf(const std::string& bytes) {
  auto q = std::make_unique<QPDF>();
  q->setSuppressWarnings(true);
  q->processMemoryFile("test", bytes.data(), bytes.size());
  return q;
}

}  // namespace qm::test
