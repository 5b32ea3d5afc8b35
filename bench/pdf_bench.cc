// pdf_bench [folder]: the PDF engine against
//   qpdf --object-streams=generate --compress-streams=y --recompress-flate --compression-level=9
// on the same file in the same run. Prints per file the bytes ratio (engine ÷ qpdf; goal ≤ 1.0
// on the generated documents) and the time ratio (goal ≤ 2). PDFs in the folder are printed
// without a goal. The generated documents: 200 text pages with uncompressed contents and the
// same font embedded once per page, and a form with 400 fields.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "engine/pdf/pdf_pipeline.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string written(QPDF& q) {
  QPDFWriter w(q);
  w.setOutputMemory();
  w.setCompressStreams(false);
  w.setDecodeLevel(qpdf_dl_none);
  w.setObjectStreamMode(qpdf_o_disable);
  w.write();
  auto buf = w.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
}

QPDFObjectHandle stream(QPDF& q, std::string data, const char* dict) {
  QPDFObjectHandle s = QPDFObjectHandle::newStream(&q, std::move(data));
  for (auto& [k, v] : QPDFObjectHandle::parse(dict).getDictAsMap()) s.getDict().replaceKey(k, v);
  return s;
}

std::string font_bytes() {
  std::string f;
  unsigned x = 12345;
  for (int i = 0; i < 30000; ++i) {  // half structure, half noise, like a real font file
    x = x * 1103515245 + 12345;
    f.push_back(static_cast<char>(i % 2 ? (x >> 16) & 0xFF : i % 97));
  }
  return f;
}

std::string text_document() {
  QPDF q;
  q.emptyPDF();
  const std::string font = font_bytes();
  for (int p = 0; p < 200; ++p) {
    QPDFObjectHandle file = stream(q, font, "<< /Length1 30000 >>");
    QPDFObjectHandle desc = q.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /FontDescriptor /FontName /Body /Flags 32 /FontBBox [0 0 1000 1000] >>"));
    desc.replaceKey("/FontFile2", file);
    QPDFObjectHandle f = q.makeIndirectObject(
        QPDFObjectHandle::parse("<< /Type /Font /Subtype /TrueType /BaseFont /Body >>"));
    f.replaceKey("/FontDescriptor", desc);
    QPDFObjectHandle res = QPDFObjectHandle::parse("<< /Font << >> >>");
    res.getKey("/Font").replaceKey("/F1", f);
    std::string content = "BT /F1 10 Tf 72 740 Td 12 TL\n";
    for (int line = 0; line < 55; ++line)
      content += "(Page " + std::to_string(p) + " line " + std::to_string(line) +
                 ": the quick brown fox jumps over the lazy dog) '\n";
    content += "ET\n";
    QPDFObjectHandle page = QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] >>");
    page.replaceKey("/Contents", stream(q, content, "<< >>"));
    page.replaceKey("/Resources", res);
    QPDFPageDocumentHelper(q).addPage(q.makeIndirectObject(page), false);
  }
  return written(q);
}

std::string form_document() {
  QPDF q;
  q.emptyPDF();
  QPDFObjectHandle page = q.makeIndirectObject(
      QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] /Annots [] >>"));
  page.replaceKey("/Contents", stream(q, "BT /Helv 12 Tf 72 760 Td (Form) Tj ET", "<< >>"));
  QPDFPageDocumentHelper(q).addPage(page, false);
  QPDFObjectHandle fields = QPDFObjectHandle::newArray();
  for (int i = 0; i < 400; ++i) {
    const std::string ap = "/Tx BMC q BT /Helv 9 Tf 2 3 Td (value " + std::to_string(i) +
                           ") Tj ET Q EMC\n" + std::string(200, ' ');
    QPDFObjectHandle n = stream(q, ap, "<< /Type /XObject /Subtype /Form /BBox [0 0 100 14] >>");
    QPDFObjectHandle field = q.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Annot /Subtype /Widget /FT /Tx /T (f" + std::to_string(i) + ") /V (value " +
        std::to_string(i) + ") /Rect [72 " + std::to_string(700 - (i % 40) * 16) + " 172 " +
        std::to_string(714 - (i % 40) * 16) + "] /DA (/Helv 9 Tf 0 g) /AP << >> >>"));
    field.getKey("/AP").replaceKey("/N", n);
    field.replaceKey("/P", page);
    page.getKey("/Annots").appendItem(field);
    fields.appendItem(field);
  }
  QPDFObjectHandle form = QPDFObjectHandle::parse("<< /DA (/Helv 0 Tf 0 g) >>");
  form.replaceKey("/Fields", fields);
  q.getRoot().replaceKey("/AcroForm", form);
  return written(q);
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
}

void compare(const std::string& name, const std::string& bytes, const fs::path& scratch, bool goal) {
  const fs::path in = scratch / "in.pdf";
  const fs::path out = scratch / "qpdf.pdf";
  write_file(in, bytes);

  qm::CancelToken cancel;
  auto t0 = Clock::now();
  auto r = qm::pdf::pdf_rewrite(bytes, qm::pdf::PdfQualitySettings{}, cancel, [](qm::Phase, double) {});
  const double engine_s = std::chrono::duration<double>(Clock::now() - t0).count();
  const size_t engine_bytes = r.ok() ? r->bytes.size() : bytes.size();

  const std::string cmd = "qpdf --object-streams=generate --compress-streams=y --recompress-flate "
                          "--compression-level=9 '" + in.string() + "' '" + out.string() + "'";
  t0 = Clock::now();
  const int rc = std::system(cmd.c_str());
  const double qpdf_s = std::chrono::duration<double>(Clock::now() - t0).count();
  // qpdf exits 3 after warnings with a written file.
  const size_t qpdf_bytes = (rc == 0 || WEXITSTATUS(rc) == 3) && fs::exists(out) ? fs::file_size(out) : bytes.size();
  const double bytes_ratio = double(engine_bytes) / double(qpdf_bytes);
  const double time_ratio = engine_s / qpdf_s;
  std::printf("%-28s %10zu  engine %10zu (%6.3fs)  qpdf %10zu (%6.3fs)  bytes %.3f%s  time %.2f%s%s\n",
              name.c_str(), bytes.size(), engine_bytes, engine_s, qpdf_bytes, qpdf_s, bytes_ratio,
              goal ? (bytes_ratio <= 1.0 ? " ok" : " OVER") : "", time_ratio,
              time_ratio <= 2.0 ? " ok" : " OVER", r.ok() ? "" : ("  [" + r.error().reason + r.error().error.message + "]").c_str());
  fs::remove(out);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path scratch = fs::temp_directory_path() / ("pdf_bench-" + std::to_string(getpid()));
  fs::create_directories(scratch);
  std::printf("%-28s %10s\n", "file", "bytes");
  compare("200 text pages", text_document(), scratch, true);
  compare("form with 400 fields", form_document(), scratch, true);
  if (argc > 1) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(argv[1]))
      if (e.is_regular_file() && e.path().extension() == ".pdf") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& p : files) compare(p.filename().string(), read_file(p), scratch, false);
  }
  fs::remove_all(scratch);
  return 0;
}
