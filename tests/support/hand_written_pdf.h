// PDFs written as text, without a PDF library: test files that build one need no qpdf (whose
// headers build only as C++17 under clang).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::test {

// A PDF written as text, objects numbered from 1 in the order they are added, closed by a correct
// classic cross-reference table: large documents stay quick to make.
class HandWrittenPdf {
 public:
  explicit HandWrittenPdf(std::string_view version = "1.7") : out_("%PDF-" + std::string(version) + "\n") {}

  void reserve(size_t bytes) { out_.reserve(bytes); }
  // The next object, `body` between "n 0 obj" and "endobj".
  void object(const std::string& body) {
    offsets_.push_back(out_.size());
    out_ += std::to_string(offsets_.size()) + " 0 obj\n" + body + "\nendobj\n";
  }
  // The next object already written whole, "n 0 obj" to "endobj" (n its number).
  void written_object(std::string_view text) {
    offsets_.push_back(out_.size());
    out_ += text;
  }
  // The file; its trailer states `stated` objects when given, else the true count.
  std::string finish(std::optional<uint64_t> stated = std::nullopt) {
    const size_t xref = out_.size();
    out_ += "xref\n0 " + std::to_string(offsets_.size() + 1) + "\n0000000000 65535 f \n";
    char line[32];
    for (size_t at : offsets_) {
      std::snprintf(line, sizeof line, "%010zu 00000 n \n", at);
      out_ += line;
    }
    out_ += "trailer\n<< /Size " + std::to_string(stated.value_or(offsets_.size() + 1)) +
            " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return std::move(out_);
  }

 private:
  std::string out_;
  std::vector<size_t> offsets_;
};

// A stream object's body: the entries of `dict` (dictionary text without Length) and `data`.
inline std::string pdf_stream(std::string_view dict, std::string_view data) {
  std::string body(dict.substr(0, dict.rfind(">>")));
  body += " /Length " + std::to_string(data.size()) + " >>\nstream\n";
  body += data;
  body += "\nendstream";
  return body;
}

// A one-page document whose page draws `content` with one image, /Im0: `image_dict` holds the
// image's entries, `image_data` its stream as stored.
inline std::string one_image_pdf(std::string_view image_dict, std::string_view image_data,
                                 std::string_view content,
                                 std::string_view media_box = "[0 0 612 792]") {
  HandWrittenPdf pdf;
  pdf.object("<< /Type /Catalog /Pages 2 0 R >>");
  pdf.object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  pdf.object("<< /Type /Page /Parent 2 0 R /MediaBox " + std::string(media_box) +
             " /Resources << /XObject << /Im0 4 0 R >> >> /Contents 5 0 R >>");
  pdf.object(pdf_stream(image_dict, image_data));
  pdf.object(pdf_stream("<< >>", content));
  return pdf.finish();
}

}  // namespace qm::test
