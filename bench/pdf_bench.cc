// pdf_bench [folder]: the PDF engine against
//   qpdf --object-streams=generate --compress-streams=y --recompress-flate --compression-level=9
// on the same file in the same run. Prints per file the bytes ratio (engine ÷ qpdf; goal ≤ 1.0
// on the generated documents, ≤ 0.7 on the photo documents) and the time ratio (goal ≤ 2), with
// the render safety net's share of the engine's time. PDFs in the folder are printed without a
// goal. The generated documents: 200 text pages with uncompressed contents and the same font
// embedded once per page, a form with 400 fields, JPEG photos at quality 95, Flate-coded photos
// and a scanned grey page. Last, the signature scan over 22 MB holding 2,000,000 "/ByteRange"
// names against one search for a byte over the same text (goal: a ratio under 10).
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

#include <cmath>

#include "engine/image/jpeg/jpeg_codec.h"
#include "engine/pdf/pdf_pipeline.h"
#include "engine/pdf/render_check.h"
#include "probe/document_probe.h"
#include "platform/deflate.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Serialises the document with its streams as they were given: nothing is compressed, decoded or
// gathered into object streams. That leaves the plain page contents and repeated fonts for the
// engine and qpdf to shrink, and keeps photo data in the coding its dictionary names.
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

// Makes a new indirect stream on each call, so passing the same data twice stores it twice. The
// data must already be encoded as any /Filter in dict says, because nothing here encodes it.
QPDFObjectHandle stream(QPDF& q, std::string data, const char* dict) {
  QPDFObjectHandle s = QPDFObjectHandle::newStream(&q, std::move(data));
  for (auto& [k, v] : QPDFObjectHandle::parse(dict).getDictAsMap()) s.getDict().replaceKey(k, v);
  return s;
}

std::string font_bytes() {
  std::string f;
  unsigned x = 12345;
  for (int i = 0; i < 30000; ++i) {  // half structure, half noise, like a real font file
    // Unsigned overflow wraps by definition, and the fixed start value makes every run produce the
    // same bytes.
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
    // A fresh stream per page puts 200 identical copies of the 30,000 bytes in the file, 6,000,000
    // bytes that a rewriter can merge into one. /Length1 has to match the loop count in
    // font_bytes.
    QPDFObjectHandle file = stream(q, font, "<< /Length1 30000 >>");
    QPDFObjectHandle desc = q.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /FontDescriptor /FontName /Body /Flags 32 /FontBBox [0 0 1000 1000] >>"));
    desc.replaceKey("/FontFile2", file);
    QPDFObjectHandle f = q.makeIndirectObject(
        QPDFObjectHandle::parse("<< /Type /Font /Subtype /TrueType /BaseFont /Body >>"));
    f.replaceKey("/FontDescriptor", desc);
    QPDFObjectHandle res = QPDFObjectHandle::parse("<< /Font << >> >>");
    // The handle from getKey shares the dictionary inside res, so this change shows up in res
    // itself.
    res.getKey("/Font").replaceKey("/F1", f);
    // The ' operator moves down by the 12-point leading before it shows its text, so the first
    // line sits at 728 and the 55th at 740 - 55 × 12 = 80, still on the page.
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
  // The page becomes an indirect object first because each field refers back to it through /P.
  QPDFObjectHandle page = q.makeIndirectObject(
      QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] /Annots [] >>"));
  page.replaceKey("/Contents", stream(q, "BT /Helv 12 Tf 72 760 Td (Form) Tj ET", "<< >>"));
  QPDFPageDocumentHelper(q).addPage(page, false);
  QPDFObjectHandle fields = QPDFObjectHandle::newArray();
  for (int i = 0; i < 400; ++i) {
    // The 200 trailing spaces have no effect on drawing; they give each appearance stream easily
    // compressed bulk.
    const std::string ap = "/Tx BMC q BT /Helv 9 Tf 2 3 Td (value " + std::to_string(i) +
                           ") Tj ET Q EMC\n" + std::string(200, ' ');
    QPDFObjectHandle n = stream(q, ap, "<< /Type /XObject /Subtype /Form /BBox [0 0 100 14] >>");
    // Field and widget are one merged object. Rows repeat after 40 fields: i = 39 has its bottom
    // edge at 700 - 39 × 16 = 76, and i = 40 is back at 700, so ten fields share each rectangle.
    QPDFObjectHandle field = q.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Annot /Subtype /Widget /FT /Tx /T (f" + std::to_string(i) + ") /V (value " +
        std::to_string(i) + ") /Rect [72 " + std::to_string(700 - (i % 40) * 16) + " 172 " +
        std::to_string(714 - (i % 40) * 16) + "] /DA (/Helv 9 Tf 0 g) /AP << >> >>"));
    field.getKey("/AP").replaceKey("/N", n);
    field.replaceKey("/P", page);
    // Both arrays hold a reference to the same indirect object: /Annots places it on the page,
    // /Fields makes it part of the form.
    page.getKey("/Annots").appendItem(field);
    fields.appendItem(field);
  }
  QPDFObjectHandle form = QPDFObjectHandle::parse("<< /DA (/Helv 0 Tf 0 g) >>");
  form.replaceKey("/Fields", fields);
  q.getRoot().replaceKey("/AcroForm", form);
  return written(q);
}

// A photo-like picture: smooth shapes, fine grain, a few edges; `seed` varies the picture.
qm::RgbaImage photo(uint32_t w, uint32_t h, uint32_t seed, bool grey) {
  qm::RgbaImage img;
  img.width = w;
  img.height = h;
  img.grey = grey;
  qm::Bits8 px(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // Wrapping multiplications mix position and seed into a repeatable value, from which the
      // next line takes a grain of -3 to 3.
      const uint32_t n = (x * 2654435761u) ^ (y * 2246822519u) ^ (seed * 3266489917u);
      const int grain = int((n >> 13) % 7) - 3;
      const double fx = x / double(w), fy = y / double(h);
      // 0.04 is 0.2 squared, measured in fractions of the width and height, so the shape is an
      // ellipse unless the picture is square.
      const bool edge = (fx - 0.3) * (fx - 0.3) + (fy - 0.5) * (fy - 0.5) < 0.04;
      // Blue can fall to 100 - 60 - 40 - 3 = -3, and converting a negative double to uint8_t is
      // undefined, so values are limited first.
      auto clamp = [](double v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); };
      uint8_t* p = &px[(size_t{y} * w + x) * 4];
      p[0] = clamp(120 + 80 * std::sin(fx * 9 + seed) + (edge ? 50 : 0) + grain);
      // A grey picture repeats the first channel in the other two, which lets samples_of keep just
      // one byte per pixel.
      p[1] = grey ? p[0] : clamp(110 + 70 * std::sin(fy * 7 + 1) + grain);
      p[2] = grey ? p[0] : clamp(100 + 60 * std::cos((fx + fy) * 5) - (edge ? 40 : 0) + grain);
      p[3] = 255;
    }
  img.pixels = std::move(px);
  return img;
}

// Drops alpha and packs one byte per pixel for grey or three for colour, to agree with the
// /ColorSpace that photo_document writes. The 1700 × 2200 grey page gives 3,740,000 bytes. The
// picture must hold 8-bit samples, as those from photo do.
std::string samples_of(const qm::RgbaImage& img) {
  std::string s;
  const qm::Bits8& px = *img.bits8();
  for (size_t i = 0; i < px.size(); i += 4) s.append(reinterpret_cast<const char*>(&px[i]), img.grey ? 1 : 3);
  return s;
}

enum class PhotoCoding { jpeg95, flate };

// `pages` pages each drawing one photo of w × h pixels over most of a Letter page.
std::string photo_document(int pages, uint32_t w, uint32_t h, PhotoCoding coding, bool grey) {
  QPDF q;
  q.emptyPDF();
  for (int p = 0; p < pages; ++p) {
    // The page number is the seed, so pages carry different pictures and cannot be reduced to one
    // shared image.
    const qm::RgbaImage img = photo(w, h, uint32_t(p), grey);
    const std::string dict = "<< /Type /XObject /Subtype /Image /Width " + std::to_string(w) +
                             " /Height " + std::to_string(h) + " /ColorSpace " +
                             (grey ? "/DeviceGray" : "/DeviceRGB") + " /BitsPerComponent 8 /Filter " +
                             (coding == PhotoCoding::jpeg95 ? "/DCTDecode" : "/FlateDecode") + " >>";
    // The encoder chosen here has to agree with the /Filter chosen above: a JPEG file for
    // /DCTDecode, a zlib stream for /FlateDecode.
    std::string data = coding == PhotoCoding::jpeg95
                           ? std::move(*qm::encode_jpeg(img, qm::JpegChroma::half, qm::KeptMetadata{}, 95))
                           : qm::zlib_compress_best(samples_of(img));
    QPDFObjectHandle image = stream(q, std::move(data), dict.c_str());
    // 540 points is the Letter width of 612 less a 36-point margin on each side. A 1600 × 1200
    // photo becomes 405 points high, with its bottom edge at 756 - 405 = 351.
    const double pw = 540, ph = 540.0 * h / w;
    QPDFObjectHandle res = QPDFObjectHandle::parse("<< /XObject << >> >>");
    res.getKey("/XObject").replaceKey("/Im", image);
    QPDFObjectHandle page = QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] >>");
    page.replaceKey("/Contents", stream(q, "q " + std::to_string(pw) + " 0 0 " + std::to_string(ph) +
                                               " 36 " + std::to_string(756 - ph) + " cm /Im Do Q",
                                        "<< >>"));
    page.replaceKey("/Resources", res);
    QPDFPageDocumentHelper(q).addPage(q.makeIndirectObject(page), false);
  }
  return written(q);
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void write_file(const fs::path& p, const std::string& bytes) {
  // The temporary stream closes at the end of this statement, so the bytes are handed over before
  // another process opens the file.
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
}

// goal: the bytes ratio aimed at, or 0 for none.
void compare(const std::string& name, const std::string& bytes, const fs::path& scratch, double goal) {
  // Both names are reused by every call on the same scratch folder, so calls must run one after
  // another.
  const fs::path in = scratch / "in.pdf";
  const fs::path out = scratch / "qpdf.pdf";
  write_file(in, bytes);

  qm::CancelToken cancel;
  auto t0 = Clock::now();
  // The engine is timed from memory to memory, while the qpdf time below also covers starting a
  // shell and a process and its file reading and writing.
  auto r = qm::pdf::pdf_rewrite(bytes, qm::pdf::PdfQualitySettings{}, cancel, [](qm::Phase, double) {});
  const double engine_s = std::chrono::duration<double>(Clock::now() - t0).count();
  // A failed rewrite counts as the input's own size, that is, as no saving; the reason is printed
  // at the end of the row.
  const size_t engine_bytes = r.ok() ? r->bytes.size() : bytes.size();
  // The render net once more on its own, for its share of the engine's time.
  double render_s = 0;
  if (r.ok()) {
    // Loading serves only to count the pages for the check, and the clock is restarted after it so
    // that it stays out of the measured share.
    auto pages = qm::pdf::load_pdf(bytes);
    const uint32_t n = pages.ok() ? uint32_t((*pages)->getAllPages().size()) : 0;
    t0 = Clock::now();
    (void)qm::pdf::pdf_render_check(bytes, r->bytes, n, cancel, [](qm::Phase, double) {});
    render_s = std::chrono::duration<double>(Clock::now() - t0).count();
  }

  const std::string cmd = "qpdf --object-streams=generate --compress-streams=y --recompress-flate "
                          "--compression-level=9 '" + in.string() + "' '" + out.string() + "'";
  t0 = Clock::now();
  const int rc = std::system(cmd.c_str());
  const double qpdf_s = std::chrono::duration<double>(Clock::now() - t0).count();
  // qpdf exits 3 after warnings with a written file.
  const size_t qpdf_bytes = (rc == 0 || WEXITSTATUS(rc) == 3) && fs::exists(out) ? fs::file_size(out) : bytes.size();
  // Below 1 means the engine's file is smaller: 700,000 bytes against 1,000,000 gives 0.700, which
  // just meets a goal of 0.7.
  const double bytes_ratio = double(engine_bytes) / double(qpdf_bytes);
  const double time_ratio = engine_s / qpdf_s;
  // A goal of 0 leaves out the verdict on bytes, but the time verdict is printed for every file.
  std::printf("%-28s %10zu  engine %10zu (%6.3fs)  qpdf %10zu (%6.3fs)  bytes %.3f%s  time %.2f%s"
              "  render net %.0f%%%s\n",
              name.c_str(), bytes.size(), engine_bytes, engine_s, qpdf_bytes, qpdf_s, bytes_ratio,
              goal > 0 ? (bytes_ratio <= goal ? " ok" : " OVER") : "", time_ratio,
              time_ratio <= 2.0 ? " ok" : " OVER", engine_s > 0 ? 100.0 * render_s / engine_s : 0.0,
              r.ok() ? "" : ("  [" + r.error().reason + r.error().error.message + "]").c_str());
  // Removed so that the next call cannot take this file's result for its own; a missing file is no
  // error here.
  fs::remove(out);
}

}  // namespace

int main(int argc, char** argv) {
  // The process id keeps benches running at the same time from overwriting each other's files.
  const fs::path scratch = fs::temp_directory_path() / ("pdf_bench-" + std::to_string(getpid()));
  fs::create_directories(scratch);
  std::printf("%-28s %10s\n", "file", "bytes");
  compare("200 text pages", text_document(), scratch, 1.0);
  compare("form with 400 fields", form_document(), scratch, 1.0);
  compare("JPEG photos at quality 95", photo_document(6, 1600, 1200, PhotoCoding::jpeg95, false), scratch, 0.7);
  compare("Flate-coded photos", photo_document(4, 1200, 900, PhotoCoding::flate, false), scratch, 0.7);
  compare("scanned grey page", photo_document(1, 1700, 2200, PhotoCoding::flate, true), scratch, 0.7);
  {
    std::string text = "%PDF-1.7\n";
    // Each repeat is 12 bytes, so the loop adds 24,000,000 bytes, and every name is followed by an
    // empty array.
    for (int i = 0; i < 2'000'000; ++i) text += "/ByteRange[]";
    text += "\n%%EOF\n";
    const auto t0 = Clock::now();
    const bool is_signed = qm::pdf_has_signature(text);
    const auto t1 = Clock::now();
    // The text holds no byte 1, so the search has to pass over all of it, which makes it a
    // baseline for one full read.
    const bool has_byte = text.find('\x01') != std::string::npos;
    const auto t2 = Clock::now();
    const double scan = std::chrono::duration<double>(t1 - t0).count();
    // The floor of one microsecond keeps the ratio below from dividing by zero.
    const double base = std::max(std::chrono::duration<double>(t2 - t1).count(), 1e-6);
    // Printing both answers also uses them, so neither timed call has an unused result.
    std::printf("signature scan, %zu bytes, 2,000,000 names: %.3f s (signed %d), %.1f x a byte "
                "search (%d)\n",
                text.size(), scan, is_signed ? 1 : 0, scan / base, has_byte ? 1 : 0);
  }
  if (argc > 1) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(argv[1]))
      if (e.is_regular_file() && e.path().extension() == ".pdf") files.push_back(e.path());
    // Directory iteration has no specified order; sorting keeps the rows comparable between runs.
    std::sort(files.begin(), files.end());
    for (const fs::path& p : files) compare(p.filename().string(), read_file(p), scratch, 0.0);
  }
  // The last in.pdf is still there, as compare removes only qpdf's output.
  fs::remove_all(scratch);
  // The status is 0 even when a row says OVER; the goals are reported in the printed text alone.
  return 0;
}
