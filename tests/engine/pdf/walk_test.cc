// The resource walk and the rewrite passes over documents made with qpdf.
#include <gtest/gtest.h>

#include <zlib.h>

#include "base/size_caps.h"
#include "engine/pdf/rewrite_passes.h"
#include "support/pdf_fixture.h"
#include "platform/deflate.h"

namespace qm::pdf {
namespace {

using test::PdfMaker;

// << /XObject << name: object ... >> >>
QPDFObjectHandle xobjects(std::initializer_list<std::pair<const char*, QPDFObjectHandle>> items) {
  // The handles are qpdf references, so storing an object here shares it with the caller. A later
  // edit to an image or form shows up wherever it is listed.
  QPDFObjectHandle x = QPDFObjectHandle::newDictionary();
  for (auto& [k, v] : items) x.replaceKey(k, v);
  QPDFObjectHandle r = QPDFObjectHandle::newDictionary();
  r.replaceKey("/XObject", x);
  return r;
}

// A null `resources` leaves /Resources off the form. The self-drawing case needs that, because the
// form has to exist before its own resources can name it. `extra` is pasted into the dictionary
// text, so it must be valid PDF syntax.
QPDFObjectHandle form(PdfMaker& m, std::string_view content, QPDFObjectHandle resources,
                      std::string_view extra = "") {
  QPDFObjectHandle f = m.stream(content, "<< /Type /XObject /Subtype /Form /BBox [0 0 1 1] " +
                                             std::string(extra) + " >>");
  if (!resources.isNull()) f.getDict().replaceKey("/Resources", resources);
  return f;
}

// The lookup goes by object and generation number, the identity the walk records. {-1, -1} stands
// for "never placed" and cannot be mistaken for a real size, since sizes are lengths.
std::pair<double, double> placed(const PageImageSizes& s, QPDFObjectHandle image) {
  auto it = s.placed.find(image.getObjGen());
  if (it == s.placed.end()) return {-1, -1};
  return {it->second.width, it->second.height};
}

// Each block builds its own document, so no placement leaks from one case to the next. An image
// fills the unit square, so its drawn width is the length of (a, b) in the current matrix and its
// height the length of (c, d), in page units.
TEST(ResourceWalk, Placements) {
  using Pair = std::pair<double, double>;
  {
    SCOPED_TRACE("largest width and height kept apart; a rotation");
    PdfMaker m;
    QPDFObjectHandle im = m.image(2, 2, "abcd");
    QPDFObjectHandle im2 = m.image(2, 2, "efgh");
    // Im1 is drawn at 100 x 50 and then at 20 x 200, so the expected 100 x 200 is a size that
    // neither draw had. For Im2, (0, 50) gives width 50 and (-100, 0) gives height 100; the offset
    // 10 10 plays no part.
    m.page("q 100 0 0 50 0 0 cm /Im1 Do Q q 20 0 0 200 0 0 cm /Im1 Do Q "
           "q 0 50 -100 0 10 10 cm /Im2 Do Q",
           xobjects({{"/Im1", im}, {"/Im2", im2}}));
    PageImageSizes s = pdf_page_walk(m.doc());
    EXPECT_EQ(placed(s, im), Pair(100, 200));
    EXPECT_EQ(placed(s, im2), Pair(50, 100));
    EXPECT_TRUE(s.unplaced.empty());
  }
  {
    SCOPED_TRACE("Q without q restores the start; cm with five operands is ignored");
    PdfMaker m;
    QPDFObjectHandle im = m.image(2, 2, "abcd");
    // The stray Q throws away the scale of 2, and the short cm changes nothing, so only the scale
    // of 10 is left. With UserUnit 2 that makes 20; had the first cm survived, the result would be
    // 40.
    QPDFObjectHandle p = m.page("2 0 0 2 0 0 cm Q 1 2 3 4 5 cm 10 0 0 10 0 0 cm /Im1 Do",
                                xobjects({{"/Im1", im}}));
    p.replaceKey("/UserUnit", QPDFObjectHandle::newInteger(2));
    EXPECT_EQ(placed(pdf_page_walk(m.doc()), im), Pair(20, 20));  // UserUnit 2 scales too
  }
  {
    SCOPED_TRACE("a form drawing itself stops at the repeat");
    PdfMaker m;
    QPDFObjectHandle im = m.image(2, 2, "abcd");
    // The form calls itself before its own cm, so every nested call would see the same matrix and
    // a walk that followed it would not end.
    QPDFObjectHandle f = form(m, "/Fm1 Do 3 0 0 3 0 0 cm /Im1 Do", QPDFObjectHandle::newNull());
    f.getDict().replaceKey("/Resources", xobjects({{"/Fm1", f}, {"/Im1", im}}));
    // The page scales by 2 and the form by 3, so the image is drawn at 2 x 3 = 6.
    m.page("2 0 0 2 0 0 cm /Fm1 Do", xobjects({{"/Fm1", f}}));
    EXPECT_EQ(placed(pdf_page_walk(m.doc()), im), Pair(6, 6));
  }
  {
    SCOPED_TRACE("content that does not parse lists resources, forms' too, as unplaced");
    PdfMaker m;
    QPDFObjectHandle im = m.image(2, 2, "abcd");
    QPDFObjectHandle deep = m.image(2, 2, "efgh");
    QPDFObjectHandle f = form(m, "/Deep Do", xobjects({{"/Deep", deep}}));
    // `<zz>` is not a valid hex string. Im1 is drawn before the error and still does not count as
    // placed: one failure drops the placements of the whole content. The form is never drawn, yet
    // its image is listed through the resources.
    m.page("q 1 0 0 1 0 0 cm /Im1 Do <zz> Q", xobjects({{"/Im1", im}, {"/Fm1", f}}));
    PageImageSizes s = pdf_page_walk(m.doc());
    EXPECT_TRUE(s.placed.empty());
    EXPECT_EQ(s.unplaced, (std::set<ObjId>{im.getObjGen(), deep.getObjGen()}));
  }
  {
    SCOPED_TRACE("inline image data is no parse failure");
    PdfMaker m;
    QPDFObjectHandle im = m.image(2, 2, "abcd");
    // Two gray pixels of 8 bits take two bytes, here 0x01 and a closing parenthesis. Read as
    // ordinary tokens, the unmatched parenthesis would be a syntax error, and Im1 would end up
    // unplaced instead of 4 x 4.
    m.page("BI /W 2 /H 1 /BPC 8 /CS /G ID \x01) EI 4 0 0 4 0 0 cm /Im1 Do",
           xobjects({{"/Im1", im}}));
    EXPECT_EQ(placed(pdf_page_walk(m.doc()), im), Pair(4, 4));
  }
  {
    SCOPED_TRACE("a Type3 font's resources give unplaced images");
    PdfMaker m;
    QPDFObjectHandle im = m.image(2, 2, "abcd");
    // The font has no glyph procedures, so its /Resources are the only way to reach the image and
    // no matrix is known for it.
    QPDFObjectHandle font = m.indirect("<< /Type /Font /Subtype /Type3 >>");
    font.replaceKey("/Resources", xobjects({{"/Glyph", im}}));
    QPDFObjectHandle res = QPDFObjectHandle::parse("<< /Font << >> >>");
    res.getKey("/Font").replaceKey("/T3", font);
    m.page("BT /T3 12 Tf (a) Tj ET", res);
    PageImageSizes s = pdf_page_walk(m.doc());
    EXPECT_TRUE(s.placed.empty());
    EXPECT_EQ(s.unplaced.count(im.getObjGen()), 1u);
  }
  {
    SCOPED_TRACE("forms nest 16 levels; an image at the 17th is not seen");
    PdfMaker m;
    QPDFObjectHandle seen = m.image(2, 2, "abcd");
    QPDFObjectHandle hidden = m.image(2, 2, "efgh");
    QPDFObjectHandle inner = form(m, "/Im2 Do", xobjects({{"/Im2", hidden}}));
    QPDFObjectHandle f = form(m, "/Im1 Do /Fm Do", xobjects({{"/Im1", seen}, {"/Fm", inner}}));
    // `f` starts as the innermost form that draws Im1, and 15 wrappers make it level 16 counted
    // from the page. `inner` is then level 17. No form has a cm, so the image that is seen
    // measures 1 x 1.
    for (int level = 15; level >= 1; --level) f = form(m, "/Fm Do", xobjects({{"/Fm", f}}));
    m.page("/Fm Do", xobjects({{"/Fm", f}}));
    PageImageSizes s = pdf_page_walk(m.doc());
    EXPECT_EQ(placed(s, seen), Pair(1, 1));
    EXPECT_EQ(placed(s, hidden), Pair(-1, -1));
  }
  {
    SCOPED_TRACE("a tiling pattern under nearly the same matrix is walked once; soft masks");
    PdfMaker m;
    QPDFObjectHandle im = m.image(2, 2, "abcd");
    QPDFObjectHandle masked = m.image(2, 2, "efgh");
    QPDFObjectHandle pattern = m.stream("100 0 0 100 0 0 cm /Im1 Do",
                                        "<< /Type /Pattern /PatternType 1 /PaintType 1 >>");
    pattern.getDict().replaceKey("/Resources", xobjects({{"/Im1", im}}));
    QPDFObjectHandle group = form(m, "7 0 0 7 0 0 cm /Im2 Do", xobjects({{"/Im2", masked}}));
    // Each page gets fresh dictionaries that point to the same pattern and group objects. The walk
    // can therefore recognise the pattern by its identity when a later page brings it up again.
    auto resources = [&] {
      QPDFObjectHandle r = QPDFObjectHandle::parse("<< /Pattern << >> /ExtGState << >> >>");
      r.getKey("/Pattern").replaceKey("/P1", pattern);
      QPDFObjectHandle gs = QPDFObjectHandle::parse("<< /SMask << /S /Luminosity >> >>");
      gs.getKey("/SMask").replaceKey("/G", group);
      r.getKey("/ExtGState").replaceKey("/G1", gs);
      return r;
    };
    // Four decimals are needed here, since three would round 1.0004 to 1.000. The page content is
    // empty, so the pattern is reached through the resources and not through a paint operator. Its
    // image measures 100 x 1.0004 = 100.04.
    m.page("", resources()).replaceKey("/UserUnit", QPDFObjectHandle::newReal(1.0004, 4));
    m.page("", resources());
    EXPECT_NEAR(placed(pdf_page_walk(m.doc()), im).first, 100.04, 1e-9);  // first walk only
    // A unit of 1.002 is far enough from the earlier ones for the pattern to be walked again,
    // which raises the largest width to 100 x 1.002 = 100.2. The graphics state selected by gs
    // leads to the mask's group, whose image measures 7 x 1.002.
    m.page("/G1 gs", resources()).replaceKey("/UserUnit", QPDFObjectHandle::newReal(1.002, 3));
    PageImageSizes s = pdf_page_walk(m.doc());
    EXPECT_NEAR(placed(s, im).first, 100.2, 1e-9);
    EXPECT_NEAR(placed(s, masked).first, 7 * 1.002, 1e-9);
  }
}

TEST(PageWalk, ResourcesContentsAndAnnotations) {
  using Pair = std::pair<double, double>;
  {
    SCOPED_TRACE("resources only on the parent; a content array with a broken filter");
    PdfMaker m;
    QPDFObjectHandle im = m.image(2, 2, "abcd");
    QPDFObjectHandle p = m.page();
    // The page tree node holds the resources, so the walk has to look them up through inheritance
    // to find Im1.
    m.root().getKey("/Pages").replaceKey("/Resources", xobjects({{"/Im1", im}}));
    QPDFObjectHandle contents = QPDFObjectHandle::newArray();
    contents.appendItem(m.stream("q 30 0 0 40 0 0 c"));
    // The stream claims Flate but holds plain text, so decoding fails. Dropping the piece instead
    // of falling back to its bytes would lose the Do and leave the image without a placement.
    contents.appendItem(m.stream("m /Im1 Do", "<< /Filter /FlateDecode >>"));  // raw bytes used
    contents.appendItem(m.stream(zlib_compress_best("Q"), "<< /Filter /FlateDecode >>"));
    p.replaceKey("/Contents", contents);
    // The pieces are joined with a line feed: "c" and "m" stay two operators.
    EXPECT_EQ(placed(pdf_page_walk(m.doc()), im), Pair(1, 1));
    // The page and `contents` share one array, so replacing items here changes the page without
    // setting /Contents again. With cm whole inside one piece the matrix takes effect; before, the
    // separate path operators left it as it was, hence 1 x 1.
    contents.setArrayItem(0, m.stream("q 30 0 0 40 0 0 cm"));
    contents.setArrayItem(1, m.stream("/Im1 Do", "<< /Filter /FlateDecode >>"));
    EXPECT_EQ(placed(pdf_page_walk(m.doc()), im), Pair(30, 40));
  }
  {
    SCOPED_TRACE("annotation appearances: scaled into Rect; a flat BBox is skipped");
    PdfMaker m;
    QPDFObjectHandle im = m.image(2, 2, "abcd");
    QPDFObjectHandle flat_im = m.image(2, 2, "efgh");
    // The 10 x 10 BBox is stretched over a 50 x 20 Rect, a scale of 5 across and 2 down. The form
    // draws its image at 10 x 10, which comes out as 50 x 20.
    QPDFObjectHandle ap = m.stream("10 0 0 10 0 0 cm /Im1 Do", "<< /Subtype /Form /BBox [0 0 10 10] >>");
    ap.getDict().replaceKey("/Resources", xobjects({{"/Im1", im}}));
    // Bottom and top are both 5, so the box has no height and no scale onto the Rect exists. Its
    // image is expected neither as placed nor as unplaced.
    QPDFObjectHandle flat = m.stream("/Im1 Do", "<< /Subtype /Form /BBox [0 5 10 5] >>");
    flat.getDict().replaceKey("/Resources", xobjects({{"/Im1", flat_im}}));
    QPDFObjectHandle p = m.page();
    QPDFObjectHandle a1 = QPDFObjectHandle::parse("<< /Subtype /Stamp /Rect [100 100 150 120] /AP << >> >>");
    a1.getKey("/AP").replaceKey("/N", ap);
    // Here /N is a dictionary of appearance states instead of a stream. The array below also mixes
    // an indirect annotation with a direct one.
    QPDFObjectHandle a2 = QPDFObjectHandle::parse("<< /Subtype /Widget /Rect [0 0 50 50] /AP << /N << >> >> >>");
    a2.getKey("/AP").getKey("/N").replaceKey("/On", flat);
    QPDFObjectHandle annots = QPDFObjectHandle::newArray();
    annots.appendItem(m.indirect(a1));
    annots.appendItem(a2);
    p.replaceKey("/Annots", annots);
    PageImageSizes s = pdf_page_walk(m.doc());
    EXPECT_EQ(placed(s, im), Pair(50, 20));
    EXPECT_EQ(placed(s, flat_im), Pair(-1, -1));
    EXPECT_TRUE(s.unplaced.empty());
  }
}

TEST(PdfaPart, Table) {
  // No value means that no usable part was found. Both the attribute and the element form count,
  // and white space around the number is allowed. The number is taken whole: 10 must not be read
  // as 1, and 256 must not wrap round in eight bits.
  struct Case {
    std::string xmp;
    std::optional<uint8_t> part;
  } cases[] = {
      {R"(<rdf:Description pdfaid:part="1" pdfaid:conformance="B"/>)", 1},
      {"<pdfaid:part>1</pdfaid:part>", 1},
      {"<pdfaid:part>\n  3 </pdfaid:part>", 3},
      {"pdfaid:part='A'", std::nullopt},
      {"pdfaid:part=\"0\"", std::nullopt},
      {"pdfaid:part=\"10\"", std::nullopt},
      {"pdfaid:part=\"256\"", std::nullopt},
      {"pdfaid:part=\"x\" pdfaid:part=\"2\"", std::nullopt},  // only the first counts
      {"PDFAID:PART=\"2\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(pdfa_part(c.xmp), c.part) << c.xmp;

  PdfMaker m;
  EXPECT_EQ(read_pdfa_part(m.doc()), std::nullopt);
  // The packet is compressed, so the part can only be found after decoding the stream.
  m.root().replaceKey("/Metadata", m.stream(zlib_compress_best("<pdfaid:part>2</pdfaid:part>"),
                                            "<< /Type /Metadata /Subtype /XML /Filter /FlateDecode >>"));
  EXPECT_EQ(read_pdfa_part(m.doc()), 2);
  // The raw bytes spell out part 1, so finding nothing shows that undecoded data is not searched.
  // Page content behaves differently and falls back to its raw bytes.
  m.root().replaceKey("/Metadata", m.stream("pdfaid:part=\"1\"", "<< /Filter /FlateDecode >>"));
  EXPECT_EQ(read_pdfa_part(m.doc()), std::nullopt);  // does not decode
}

std::string stored_zlib(std::string_view bytes) {  // level 0: plenty to win back
  // `size` goes in as the room available, which compressBound makes large enough for the worst
  // case, and comes back as the bytes written. Without the resize the string would keep a tail of
  // zero bytes.
  uLongf size = compressBound(bytes.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
            bytes.size(), 0);
  out.resize(size);
  return out;
}

TEST(RewritePasses, ProtectedMergedAndRecompressed) {
  PdfMaker m;
  // The two profiles have equal bytes and equal dictionaries, so only their protection can keep
  // them from being merged.
  const std::string icc(300, 'i');
  QPDFObjectHandle icc1 = m.stream(icc, "<< /N 3 >>");
  QPDFObjectHandle icc2 = m.stream(icc, "<< /N 3 >>");
  QPDFObjectHandle intents = QPDFObjectHandle::newArray();
  for (QPDFObjectHandle p : {icc1, icc2}) {
    QPDFObjectHandle oi = QPDFObjectHandle::parse("<< /Type /OutputIntent /S /GTS_PDFA1 >>");
    oi.replaceKey("/DestOutputProfile", p);
    intents.appendItem(m.indirect(oi));
  }
  m.root().replaceKey("/OutputIntents", m.indirect(intents));
  QPDFObjectHandle meta = m.stream(std::string(200, 'x'), "<< /Type /Metadata /Subtype /XML >>");
  m.root().replaceKey("/Metadata", meta);

  // These equal font files are unprotected and form the pair that has to merge. Each has its own
  // descriptor, so the merge must also redirect a reference.
  const std::string font_bytes(500, 'f');
  QPDFObjectHandle font1 = m.stream(font_bytes, "<< /Length1 500 >>");
  QPDFObjectHandle font2 = m.stream(font_bytes, "<< /Length1 500 >>");
  QPDFObjectHandle d1 = m.indirect("<< /Type /FontDescriptor /FontName /A >>");
  QPDFObjectHandle d2 = m.indirect("<< /Type /FontDescriptor /FontName /B >>");
  d1.replaceKey("/FontFile2", font1);
  d2.replaceKey("/FontFile2", font2);
  QPDFObjectHandle res = QPDFObjectHandle::parse("<< /Descriptors [] >>");
  res.getKey("/Descriptors").appendItem(d1);
  res.getKey("/Descriptors").appendItem(d2);
  QPDFObjectHandle page = m.page(std::string(63, ' '), res);  // 63 bytes: stays unfiltered

  const std::string text(4000, 't');
  const std::string best = zlib_compress_best(text);
  // The data already comes from zlib_compress_best, so compressing it again cannot make it
  // smaller.
  QPDFObjectHandle already = m.stream(best, "<< /Filter /FlateDecode /DL 4000 >>");
  // The filter is an array with the short name /Fl, so a successful rewrite also has to turn it
  // into the plain name /FlateDecode.
  QPDFObjectHandle loose = m.stream(stored_zlib(text), "<< /Filter [/Fl] /DL 4000 >>");
  QPDFObjectHandle plain = m.stream(text);
  // This stream, the one with decode parameters and the image all hold bytes that would shrink,
  // yet they must keep them: a DCT filter in the chain, a /DecodeParms entry or the image subtype
  // rules them out.
  QPDFObjectHandle chain = m.stream(stored_zlib(text), "<< /Filter [/FlateDecode /DCTDecode] >>");
  QPDFObjectHandle parms = m.stream(stored_zlib(text), "<< /Filter /FlateDecode /DecodeParms << /Predictor 1 >> >>");
  QPDFObjectHandle image = m.stream(text, "<< /Subtype /Image /Width 4000 /Height 1 >>");
  QPDFObjectHandle holder = m.indirect("[]");
  for (QPDFObjectHandle h : {already, loose, plain, chain, parms, image}) holder.appendItem(h);
  m.root().replaceKey("/Holder", holder);

  // The set is collected before either pass, because both take it as the list of objects to leave
  // alone.
  const ProtectedSet set = collect_protected_objects(m.doc());
  EXPECT_EQ(set, (ProtectedSet{icc1.getObjGen(), icc2.getObjGen(), meta.getObjGen()}));

  PdfPassStats stats;
  // The first copy stays, the second descriptor is pointed at it and the second copy becomes null.
  // `plain` and `image` also hold equal bytes, but their dictionaries differ, so the count is 1.
  merge_duplicate_streams(m.doc(), set, stats);
  EXPECT_EQ(stats.streams_merged, 1u);
  EXPECT_EQ(d2.getKey("/FontFile2").getObjGen(), font1.getObjGen());
  EXPECT_TRUE(m.doc().getObject(font2.getObjGen()).isNull());
  EXPECT_NE(intents.getArrayItem(1).getKey("/DestOutputProfile").getObjGen(), icc1.getObjGen());

  CancelToken cancel;
  ASSERT_TRUE(pdf_recompress_streams(m.doc(), set, stats, cancel));
  EXPECT_EQ(stats.streams_recompressed, 3u);  // loose, plain, font1
  EXPECT_FALSE(page.getKey("/Contents").getDict().hasKey("/Filter"));
  EXPECT_EQ(already.getDict().getKey("/DL").getIntValue(), 4000);  // no gain: untouched
  EXPECT_EQ(already.getRawStreamData()->getSize(), best.size());
  EXPECT_EQ(loose.getDict().getKey("/Filter").unparse(), "/FlateDecode");
  // /DL gave the decoded length for the old filter entry and is dropped with the rewrite. The new
  // length equals best.size() because the same text went through the same compressor.
  EXPECT_FALSE(loose.getDict().hasKey("/DL"));
  EXPECT_EQ(loose.getDict().getKey("/Length").getIntValue(), static_cast<long long>(best.size()));
  EXPECT_EQ(plain.getDict().getKey("/Filter").unparse(), "/FlateDecode");
  // Decoding the rewritten streams gives back the full lengths, 500 for the font and 4000 for the
  // text, so nothing was cut off.
  for (QPDFObjectHandle h : {loose, plain, font1}) {
    auto data = h.getStreamData(qpdf_dl_generalized);
    EXPECT_EQ(data->getSize(), h.getObjGen() == font1.getObjGen() ? 500u : 4000u);
  }
  for (QPDFObjectHandle h : {chain, parms, image, icc1, meta})
    EXPECT_EQ(h.getRawStreamData()->getSize(),
              h.getObjGen() == image.getObjGen() ? 4000u
              : h.getObjGen() == icc1.getObjGen() ? 300u
              : h.getObjGen() == meta.getObjGen() ? 200u
                                                  : stored_zlib(text).size());
  // A cancelled token makes the pass return false. This check comes last because the token is not
  // reset.
  cancel.cancel();
  EXPECT_FALSE(pdf_recompress_streams(m.doc(), set, stats, cancel));
}

// A stream that inflates past the recompression cap stays as stored (and one at the cap does
// not), so a file of streams inflating to 1 GiB each is never held whole.
TEST(RewritePasses, RecompressionCap) {
  PdfMaker m;
  const std::string at_cap(kMaxRecompressStreamBytes, 'q');
  QPDFObjectHandle fits = m.stream(stored_zlib(at_cap), "<< /Filter /FlateDecode >>");
  // One byte more than the cap is the smallest input that must be refused, and `fits` is the
  // largest that must still be rewritten.
  QPDFObjectHandle over = m.stream(stored_zlib(at_cap + "q"), "<< /Filter /FlateDecode >>");
  QPDFObjectHandle holder = m.indirect("[]");
  holder.appendItem(fits);
  holder.appendItem(over);
  m.root().replaceKey("/Holder", holder);
  // The size is taken before the pass runs, so the last check can compare against the untouched
  // stream.
  const size_t stored = over.getRawStreamData()->getSize();
  PdfPassStats stats;
  CancelToken cancel;
  ASSERT_TRUE(pdf_recompress_streams(m.doc(), {}, stats, cancel));
  EXPECT_EQ(stats.streams_recompressed, 1u);
  // At level 0 the stream takes at least as many bytes as it decodes to, while a run of a single
  // letter deflates to a tiny fraction of that.
  EXPECT_LT(fits.getRawStreamData()->getSize(), size_t{1} << 20);
  EXPECT_EQ(over.getRawStreamData()->getSize(), stored);
}

TEST(QpdfGlue, CappedDecodeAndOperations) {
  PdfMaker m;
  QPDFObjectHandle s = m.stream(zlib_compress_best(std::string(100, 'a')), "<< /Filter /FlateDecode >>");
  // The cap is inclusive: 100 decoded bytes pass with a cap of 100 and give over_cap with 99.
  EXPECT_TRUE(decode_stream(s, 100).ok());
  EXPECT_EQ(decode_stream(s, 99).status, Decoded::Status::over_cap);
  // Broken data under a supported filter is `failed`, while a JPEG filter is `not_decodable`, so
  // callers can tell damage from a format that is left encoded.
  EXPECT_EQ(decode_stream(m.stream("garbage", "<< /Filter /FlateDecode >>")).status,
            Decoded::Status::failed);
  EXPECT_EQ(decode_stream(m.stream("\xff\xd8", "<< /Filter /DCTDecode >>")).status,
            Decoded::Status::not_decodable);
  EXPECT_EQ(decode_stream(m.stream("41 42>", "<< /Filter /ASCIIHexDecode >>")).bytes, "AB");

  std::vector<std::string> ops;
  // An array counts as a single operand, so TJ gets 1. For an inline image, BI arrives empty, the
  // key and value pairs come with ID (/W and 1 make 2), and the image data is not counted as an
  // operand of EI.
  EXPECT_TRUE(for_each_operation("[1 (a) /N] TJ 1 2 /X re BI /W 1 ID xx EI Q", [&](const Operation& op) {
    ops.push_back(op.op + ":" + std::to_string(op.operands.size()));
  }));
  EXPECT_EQ(ops, (std::vector<std::string>{"TJ:1", "re:3", "BI:0", "ID:2", "EI:0", "Q:0"}));
}

}  // namespace
}  // namespace qm::pdf
