// Structure summaries: what counts as a change, what does not, and long reference chains.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdio>
#include <functional>

#include "engine/pdf/object_graph.h"
#include "engine/pdf/rewrite_passes.h"
#include "engine/pdf/siphash.h"
#include "engine/pdf/structure_summary.h"
#include "support/pdf_fixture.h"
#include "platform/deflate.h"

namespace qm::pdf {
namespace {

using test::PdfMaker;

// Two pages sharing a font file, an image, an outline, a form field and a named destination.
struct Doc {
  PdfMaker m;
  QPDFObjectHandle page1, page2, image, font, outline_item, field, names;

  Doc() {
    image = m.image(4, 4, std::string(16, 'p'));
    font = m.stream(std::string(400, 'f'), "<< /Length1 400 >>");
    QPDFObjectHandle descriptor = m.indirect("<< /Type /FontDescriptor /FontName /F >>");
    descriptor.replaceKey("/FontFile2", font);
    QPDFObjectHandle f = m.indirect("<< /Type /Font /Subtype /TrueType /BaseFont /F >>");
    f.replaceKey("/FontDescriptor", descriptor);
    QPDFObjectHandle res = QPDFObjectHandle::parse("<< /Font << >> /XObject << >> >>");
    res.getKey("/Font").replaceKey("/F1", f);
    res.getKey("/XObject").replaceKey("/Im1", image);
    page1 = m.page("BT /F1 12 Tf (one) Tj ET q 10 0 0 10 0 0 cm /Im1 Do Q", res);
    page2 = m.page("BT /F1 12 Tf (two) Tj ET", res.shallowCopy(), "[612 792 0 0]");
    page2.getKey("/Resources").replaceKey("/Font", res.getKey("/Font").shallowCopy());
    // An annotation pointing back at its page.
    QPDFObjectHandle annot = m.indirect("<< /Type /Annot /Subtype /Text /Rect [0 0 1 1] >>");
    annot.replaceKey("/P", page1);
    page1.replaceKey("/Annots", QPDFObjectHandle::newArray({annot}));

    QPDFObjectHandle outlines = m.indirect("<< /Type /Outlines >>");
    QPDFObjectHandle first = m.indirect("<< /Title (First) >>");
    outline_item = m.indirect("<< /Title (Second) >>");
    for (QPDFObjectHandle i : {first, outline_item}) i.replaceKey("/Parent", outlines);
    first.replaceKey("/Next", outline_item);
    outline_item.replaceKey("/Prev", first);
    outlines.replaceKey("/First", first);
    outlines.replaceKey("/Last", outline_item);
    m.root().replaceKey("/Outlines", outlines);

    field = m.indirect("<< /FT /Tx /T (name) /V (value) >>");
    m.root().replaceKey("/AcroForm", QPDFObjectHandle::parse("<< /Fields [] >>"));
    m.root().getKey("/AcroForm").getKey("/Fields").appendItem(field);
    names = QPDFObjectHandle::parse("<< /Names [(intro) [0 /Fit]] >>");
    names.getKey("/Names").getArrayItem(1).setArrayItem(0, page1);
    m.root().replaceKey("/Dests", m.indirect(QPDFObjectHandle::parse("<< >>")));
    m.root().replaceKey("/Names", QPDFObjectHandle::parse("<< >>"));
    m.root().getKey("/Names").replaceKey("/Dests", m.indirect(names));
  }

  PdfStructureSummary summary() { return pdf_structure_summary(m.doc()); }
};

TEST(StructureSummary, ChangesThatCount) {
  struct Case {
    const char* name;
    std::function<void(Doc&)> change;
    std::optional<std::string> message;
  } cases[] = {
      {"nothing", [](Doc&) {}, std::nullopt},
      {"images re-encoded, streams re-compressed and merged, file rewritten",
       [](Doc& d) {
         d.image.replaceStreamData(zlib_compress_best("other pixels"),
                                   QPDFObjectHandle::newName("/FlateDecode"),
                                   QPDFObjectHandle::newNull());
         PdfPassStats stats;
         CancelToken cancel;
         merge_duplicate_streams(d.m.doc(), {}, stats);
         ASSERT_TRUE(pdf_recompress_streams(d.m.doc(), {}, stats, cancel));
         EXPECT_GE(stats.streams_recompressed, 1u);  // the font file
         EXPECT_EQ(d.font.getDict().getKey("/Filter").unparse(), "/FlateDecode");
       },
       std::nullopt},
      {"first page turned",
       [](Doc& d) { d.page1.replaceKey("/Rotate", QPDFObjectHandle::newInteger(90)); },
       "page 1 Rotate changed"},
      {"media box changed",
       [](Doc& d) { d.page2.replaceKey("/MediaBox", QPDFObjectHandle::parse("[0 0 612 791]")); },
       "page 2 MediaBox changed"},
      {"text changed",
       [](Doc& d) { d.page2.getKey("/Contents").replaceStreamData("BT ET", QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull()); },
       "page 2 content, fonts or resources changed"},
      {"font file changed",
       [](Doc& d) { d.font.replaceStreamData(std::string(400, 'g'), QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull()); },
       "page 1 content, fonts or resources changed"},
      {"outline entry removed",
       [](Doc& d) {
         QPDFObjectHandle outlines = d.m.root().getKey("/Outlines");
         outlines.getKey("/First").removeKey("/Next");
         outlines.replaceKey("/Last", outlines.getKey("/First"));
       },
       "outlines, forms, names or structure changed"},
      {"form field removed",
       [](Doc& d) { d.m.root().getKey("/AcroForm").replaceKey("/Fields", QPDFObjectHandle::newArray()); },
       "outlines, forms, names or structure changed"},
      {"named destination removed",
       [](Doc& d) { d.names.replaceKey("/Names", QPDFObjectHandle::newArray()); },
       "outlines, forms, names or structure changed"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Doc d;
    const PdfStructureSummary before = d.summary();
    ASSERT_EQ(before.page_count(), 2u);
    EXPECT_TRUE(before.pages[1].has_box);
    EXPECT_EQ(before.pages[1].media_box, (std::array<double, 4>{0, 0, 612, 792}));
    c.change(d);
    // Taken again from the written bytes: numbering and layout differ from the original's.
    const std::string bytes = d.m.write(true);
    auto again = test::read_pdf(bytes);
    EXPECT_EQ(pdf_structure_changed(before, pdf_structure_summary(*again)), c.message);
  }
}

TEST(StructureSummary, PageCountsAndValuesOfTheWrongKind) {
  PdfStructureSummary ten, nine;
  ten.pages.resize(10);
  nine.pages.resize(9);
  EXPECT_EQ(pdf_structure_changed(ten, nine), "10 pages became 9");

  PdfMaker m;
  QPDFObjectHandle p = m.page("", QPDFObjectHandle::newNull(), "[0 0 (a) 1]");
  p.replaceKey("/Rotate", QPDFObjectHandle::newReal(-90.7, 1));
  PdfStructureSummary s = pdf_structure_summary(m.doc());
  ASSERT_EQ(s.page_count(), 1u);
  EXPECT_FALSE(s.pages[0].has_box);
  EXPECT_EQ(s.pages[0].rotate, -90);  // a Real is truncated toward zero
  PdfMaker empty;
  EXPECT_EQ(pdf_structure_summary(empty.doc()).page_count(), 0u);
}

// Runs `fn` on a thread with a 2 MiB stack, as job threads have.
void on_small_stack(std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t t;
  auto body = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, body, &fn), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// A PDF written as text: catalog 1, pages 2, page 3, contents 4, outlines 5, then `items`
// outline items chained by Next and Prev, with a correct cross-reference table.
std::string outline_chain_pdf(int items) {
  test::HandWrittenPdf pdf("1.4");
  pdf.reserve(size_t(items) * 90 + 4096);
  const int first = 6;
  const int last = first + items - 1;
  pdf.object("<< /Type /Catalog /Pages 2 0 R /Outlines 5 0 R >>");
  pdf.object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  pdf.object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>");
  pdf.object("<< /Length 5 >>\nstream\nBT ET\nendstream");
  pdf.object("<< /Type /Outlines /First " + std::to_string(first) + " 0 R /Last " +
             std::to_string(last) + " 0 R /Count " + std::to_string(items) + " >>");
  char body[160];
  for (int n = first; n <= last; ++n) {
    std::snprintf(body, sizeof body, "%d 0 obj\n<< /Prev %d 0 R /Next %d 0 R >>\nendobj\n",
                  n, n > first ? n - 1 : 5, n < last ? n + 1 : 5);
    pdf.written_object(body);
  }
  return pdf.finish();
}

// A walk that recursed along the chain would need far more than the 512 KiB stack.
TEST(StructureSummary, TwentyThousandOutlineItemsOnASmallStack) {
  constexpr int kItems = 20000;
  const std::string bytes = outline_chain_pdf(kItems);
  on_small_stack([&] {
    auto doc = test::read_pdf(bytes);
    const PdfStructureSummary a = pdf_structure_summary(*doc);
    EXPECT_EQ(a.page_count(), 1u);
    EXPECT_NE(a.document, fingerprint_hasher().finish());
    EXPECT_EQ(reachable_objects(*doc).size(), size_t{kItems} + 5);
  });
}

}  // namespace
}  // namespace qm::pdf
