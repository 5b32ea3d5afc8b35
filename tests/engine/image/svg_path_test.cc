// The SVG path: the minifier's rules, the driver's pass-through cases and render check, and the
// renderer's size, scale, straight alpha and refusal of outside files.
#include <gtest/gtest.h>

#include <libxml/tree.h>

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "engine/image/svg/svg_driver.h"
#include "engine/image/svg/svg_minify.h"
#include "engine/image/svg/svg_scan.h"
#include "engine/image/svg/svg_xml.h"
#include "platform/free_memory.h"
#include "support/png_bytes.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

// Unlike the three bare URIs below, this is a whole attribute with its quotes, so tests paste it
// straight into a start tag.
const std::string kSvgNs = "xmlns=\"http://www.w3.org/2000/svg\"";
const std::string kInkNs = "http://www.inkscape.org/namespaces/inkscape";
const std::string kSodiNs = "http://sodipodi.sourceforge.net/DTD/sodipodi-0.dtd";
const std::string kXlinkNs = "http://www.w3.org/1999/xlink";

// The document's children minified, as the driver does; "(refused)" when the minifier declines.
std::string minify(const std::string& text, bool strip = false) {
  const SvgXmlDoc doc = read_svg_xml(text);
  // A failed parse gets its own marker, so a failing row shows whether the reader or the minifier
  // gave up.
  if (!doc) return "(not XML)";
  std::string out;
  // The walk starts at the document's children, not at the root element, because comments and
  // processing instructions outside the root are its siblings. Each call appends to `out`, so the
  // pieces join in document order.
  for (const xmlNode* c = doc->children; c; c = c->next)
    if (!minify_svg(out, c, strip, false)) return "(refused)";
  return out;
}

// Each row is parsed and written again in one pass. The rows compare whole strings, so any stray
// space, reordered attribute or longer closing tag also fails them.
TEST(SvgMinify, Rules) {
  struct Case {
    const char* name;
    std::string in;
    bool strip;
    std::string out;
  };
  // The root tag as the minifier writes it. Most rows begin with it, so input and expected output
  // differ only in the part the row is about.
  const std::string svg = "<svg " + kSvgNs + ">";
  // The less obvious rows: xml:space is tracked per element, so the spaces around the rect go
  // inside the "default" group but the space after that group stays, its parent being "preserve"
  // again. A namespace declaration is dropped only when the same prefix already has the same URI
  // in scope: xmlns:x="u" goes from the inner g, while xmlns:x="v" rebinds the prefix and stays.
  // CDATA is written as plain text, so its > becomes &gt;.
  const std::vector<Case> cases = {
      {"comments go everywhere, before the root too",
       "<!-- a --><svg " + kSvgNs + "><!-- b --><rect/><!--c--></svg><!-- d -->", false,
       svg + "<rect/></svg>"},
      {"processing instructions stay",
       "<?xml-stylesheet href=\"a.css\"?><?empty?>" + svg + "</svg>", false,
       "<?xml-stylesheet href=\"a.css\"?><?empty?><svg " + kSvgNs + "/>"},
      {"declaration and doctype go",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" "
       "\"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">\n" + svg + "<g/></svg>",
       false, svg + "<g/></svg>"},
      {"editor markup goes, xlink stays with its prefix",
       "<svg " + kSvgNs + " xmlns:inkscape=\"" + kInkNs + "\" xmlns:sodipodi=\"" + kSodiNs +
           "\" xmlns:xlink=\"" + kXlinkNs + "\" inkscape:version=\"1.2\"><sodipodi:namedview id=\"n\">"
           "<inkscape:grid/></sodipodi:namedview><use xlink:href=\"#a\" inkscape:label=\"x\"/></svg>",
       false,
       "<svg " + kSvgNs + " xmlns:xlink=\"" + kXlinkNs + "\"><use xlink:href=\"#a\"/></svg>"},
      {"metadata goes under strip",
       svg + "<metadata><rdf:RDF xmlns:rdf=\"r\"/></metadata><rect/></svg>", true, svg + "<rect/></svg>"},
      {"metadata stays otherwise", svg + "<metadata>m</metadata></svg>", false,
       svg + "<metadata>m</metadata></svg>"},
      {"metadata of another namespace stays under strip",
       svg + "<x:metadata xmlns:x=\"other\"/></svg>", true,
       svg + "<x:metadata xmlns:x=\"other\"/></svg>"},
      {"whitespace between elements goes", svg + "\n  <g>\n    <rect/>\n  </g>\n</svg>", false,
       svg + "<g><rect/></g></svg>"},
      {"whitespace inside text elements stays",
       svg + "<text> <tspan> </tspan> </text><title> </title><style> </style></svg>", false,
       svg + "<text> <tspan> </tspan> </text><title> </title><style> </style></svg>"},
      {"xml:space preserve until default",
       svg + "<g xml:space=\"preserve\"> <g> <g xml:space=\"default\"> <rect/> </g> </g> </g></svg>", false,
       svg + "<g xml:space=\"preserve\"> <g> <g xml:space=\"default\"><rect/></g> </g> </g></svg>"},
      {"an unknown xml:space value inherits",
       svg + "<g xml:space=\"preserve\"><g xml:space=\"odd\"> </g></g></svg>", false,
       svg + "<g xml:space=\"preserve\"><g xml:space=\"odd\"> </g></g></svg>"},
      {"text keeps its spaces", svg + "<g>  a b  </g></svg>", false, svg + "<g>  a b  </g></svg>"},
      {"no-break space counts as white space", svg + "<g>\xC2\xA0</g></svg>", false, svg + "<g/></svg>"},
      {"an element left empty closes itself", svg + "<g><!-- only --></g></svg>", false,
       svg + "<g/></svg>"},
      {"attribute escaping",
       svg + "<g id=\"a&quot;b&lt;c&amp;d&gt;e'f\"/></svg>", false,
       svg + "<g id=\"a&quot;b&lt;c&amp;d>e'f\"/></svg>"},
      {"text escaping", svg + "<text>a &lt; b &gt; c &amp; \"d\"</text></svg>", false,
       svg + "<text>a &lt; b &gt; c &amp; \"d\"</text></svg>"},
      {"cdata becomes escaped text", svg + "<style><![CDATA[a>b{}]]></style></svg>", false,
       svg + "<style>a&gt;b{}</style></svg>"},
      {"a repeated declaration is not repeated",
       "<svg " + kSvgNs + " xmlns:x=\"u\"><g xmlns:x=\"u\" " + kSvgNs + "><x:a/></g><g xmlns:x=\"v\"/></svg>",
       false, "<svg " + kSvgNs + " xmlns:x=\"u\"><g><x:a/></g><g xmlns:x=\"v\"/></svg>"},
      {"prefixed svg elements keep their prefix",
       "<s:svg xmlns:s=\"http://www.w3.org/2000/svg\"><s:rect s:fill=\"red\"/></s:svg>", false,
       "<s:svg xmlns:s=\"http://www.w3.org/2000/svg\"><s:rect s:fill=\"red\"/></s:svg>"},
      {"xml attributes keep the xml prefix", svg + "<text xml:lang=\"en\">t</text></svg>", false,
       svg + "<text xml:lang=\"en\">t</text></svg>"},
  };
  for (const Case& c : cases) EXPECT_EQ(minify(c.in, c.strip), c.out) << c.name;
}

TEST(SvgMinify, EscapingAndEditorNamespaces) {
  // The flag selects attribute rules. Text needs no escaped quotes. In an attribute the double
  // quote must be escaped because values are written between double quotes, so the apostrophe can
  // stay, and so can >.
  EXPECT_EQ(escape_xml("a&b<c>d\"e'f", false), "a&amp;b&lt;c&gt;d\"e'f");
  EXPECT_EQ(escape_xml("a&b<c>d\"e'f", true), "a&amp;b&lt;c>d&quot;e'f");
  for (const char* uri : {"http://www.inkscape.org/namespaces/inkscape",
                          "http://sodipodi.sourceforge.net/DTD/sodipodi-0.dtd",
                          "http://www.bohemiancoding.com/sketch/ns", "http://www.serif.com/",
                          "http://ns.adobe.com/AdobeIllustrator/10.0/", "http://ns.adobe.com/Graphs/1.0/"})
    EXPECT_TRUE(is_editor_namespace(std::string_view(uri))) << uri;
  // The match is on the exact URI: one slash added to the Inkscape name or dropped from the Serif
  // one makes it a different namespace, whose markup would be kept.
  for (const char* uri : {"http://www.inkscape.org/namespaces/inkscape/", "http://www.serif.com",
                          "http://www.w3.org/2000/svg", ""})
    EXPECT_FALSE(is_editor_namespace(std::string_view(uri))) << uri;
  // An absent URI is distinct from an empty one, and neither counts as an editor's.
  EXPECT_FALSE(is_editor_namespace(std::nullopt));
}

// `&nbsp;` is not among the five entities XML predefines, so without its declaration the tree
// holds an unresolved reference. Writing on without it would lose text, so the whole document is
// declined.
TEST(SvgMinify, DeclinesWhatItCannotWriteAgain) {
  // An entity the parser did not expand (declared in an external subset it never loads).
  EXPECT_EQ(minify("<!DOCTYPE svg SYSTEM \"x.dtd\"><svg " + kSvgNs + "><text>&nbsp;</text></svg>"),
            "(refused)");
}

// Builds `depth` groups around one rect, so the tree is depth + 2 levels deep: 200 groups give 202
// levels. The fixed 10 × 10 size leaves nesting as the only demanding thing about the picture.
std::string nested_groups(int depth) {
  std::string s = "<svg " + kSvgNs + " width=\"10\" height=\"10\">";
  for (int i = 0; i < depth; ++i) s += "<g>";
  s += "<rect width=\"5\" height=\"5\"/>";
  for (int i = 0; i < depth; ++i) s += "</g>";
  return s + "</svg>";
}

TEST(SvgMinify, DeepTreesStopAtTheDepthLimit) {
  // libxml2 refuses such documents; a tree built by hand still stops the walk.
  xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
  // The new node belongs to nobody until the next line makes it the root. From then on the
  // document owns the tree, and xmlFreeDoc below frees all of it.
  xmlNodePtr node = xmlNewDocNode(doc, nullptr, BAD_CAST "svg", nullptr);
  xmlDocSetRootElement(doc, node);
  // xmlNewChild returns the child it made, so each round goes one level further down. The count
  // starts at 1 for the root: 299 groups are added, giving 300 levels.
  for (int depth = 1; depth < 300; ++depth) node = xmlNewChild(node, nullptr, BAD_CAST "g", nullptr);
  std::string out;
  EXPECT_FALSE(minify_svg(out, xmlDocGetRootElement(doc), false, false));
  xmlFreeDoc(doc);
  EXPECT_FALSE(rasterize_svg(nested_groups(40'000), std::nullopt).ok());
  std::string shallow;
  const SvgXmlDoc ok = read_svg_xml(nested_groups(200));
  // The counterpart to the refusal above: 202 levels must still pass where 300 fail, so the depth
  // limit has to stay between the two.
  ASSERT_TRUE(ok);
  EXPECT_TRUE(minify_svg(shallow, xmlDocGetRootElement(ok.get()), false, false));
}

TEST(SvgMinify, ReadingStopsOnCancel) {
  // Thousands of elements: the read asks the test as it builds the tree, and a stop ends it there
  // with no tree.
  std::string many = "<svg " + kSvgNs + " width=\"100\" height=\"100\">";
  for (int i = 0; i < 5000; ++i) many += "<rect x=\"" + std::to_string(i % 90) + "\" width=\"3\" height=\"3\"/>";
  many += "</svg>";
  // The lambda compares before it counts. With 2 it answers false, false, true, leaving `asked` at
  // 3; a reader that asked again after the stop would push the count past first_true + 1.
  for (const int first_true : {0, 2}) {
    int asked = 0;
    const SvgXmlDoc doc = read_svg_xml(many, [&] { return asked++ >= first_true; });
    EXPECT_FALSE(doc) << first_true;
    EXPECT_EQ(asked, first_true + 1);
  }
  // A test that never fires reads the same tree as no test.
  int asked = 0;
  // `++asked < 0` can't be true while counting up from zero, so this test only counts the asks and
  // never stops the read.
  const SvgXmlDoc watched = read_svg_xml(many, [&] { return ++asked < 0; });
  ASSERT_TRUE(watched);
  EXPECT_GT(asked, 1);
  std::string out;
  ASSERT_TRUE(minify_svg(out, xmlDocGetRootElement(watched.get()), false, false));
  // `many` has nothing outside its root, so writing the root alone must equal the helper's walk
  // over all of the document's children.
  EXPECT_EQ(out, minify(many));
  // With a cancel test present, malformed XML must still give no tree, even though the test never
  // asked for a stop.
  EXPECT_FALSE(read_svg_xml("<svg " + kSvgNs + "><g></svg>", [] { return false; }));
}

// A picture whose minified form is shorter and renders the same.
std::string drawing() {
  // Holds one of each thing the minifier removes: declaration, comment, editor namespace and
  // attribute, indentation and, under strip, metadata. The words "metadata" and "inkscape" occur
  // only in that removable markup, so tests can search the output for them.
  return "<?xml version=\"1.0\"?>\n<!-- made by hand -->\n<svg " + kSvgNs +
         " xmlns:inkscape=\"" + kInkNs + "\" width=\"40\" height=\"30\" inkscape:version=\"1\">\n"
         "  <metadata>about</metadata>\n  <rect x=\"5\" y=\"5\" width=\"20\" height=\"10\" fill=\"#c33\"/>\n"
         "  <circle cx=\"30\" cy=\"20\" r=\"6\" fill=\"blue\" fill-opacity=\"0.5\"/>\n</svg>\n";
}

TEST(CompressSvg, PassThroughCases) {
  struct Case {
    const char* name;
    std::string in;
  };
  // Each input gives up at a different point: the entity marker counts even where XML would ignore
  // it, the byte 0xFF can't occur in UTF-8, the third is not well formed, the fourth is already as
  // short as it gets, and the last nests too deeply. All of them must come back byte for byte,
  // including the trailing spaces.
  const std::vector<Case> cases = {
      {"entity declaration, even in a comment", "<!-- <!ENTITY x 'y'> -->\n" + drawing()},
      {"not UTF-8", drawing() + "<!-- \xFF -->"},
      {"not XML", "<svg " + kSvgNs + "><g></svg>   "},
      {"not shorter", "<svg " + kSvgNs + "/>"},
      {"40,000 nested groups", nested_groups(40'000)},
  };
  for (const Case& c : cases) {
    // Fresh options for each row, because `probes` is a counter kept in them and is read after the
    // call.
    ImageEncodeOptions options;
    auto r = compress_svg(options, c.in);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->bytes, c.in) << c.name;
    // The output is the input itself, so it scores 100 by definition; the probe count of zero
    // below shows that no render was spent on finding that out.
    EXPECT_EQ(r->score, 100.0) << c.name;
    EXPECT_EQ(r->format, FileFormat::svg) << c.name;
    EXPECT_TRUE(r->notes.empty() && !r->extension) << c.name;
    EXPECT_EQ(options.probes, 0u) << c.name;
  }
}

// The minified text is accepted only after one render check, counted as a single probe. The output
// must be shorter and still score 100.
TEST(CompressSvg, MinifiesChecksAndCancels) {
  for (auto policy : {MetadataPolicy::keep, MetadataPolicy::strip}) {
    ImageEncodeOptions options;
    options.metadata = policy;
    auto r = compress_svg(options, drawing());
    ASSERT_TRUE(r.ok());
    EXPECT_LT(r->bytes.size(), drawing().size());
    EXPECT_EQ(r->score, 100.0);
    EXPECT_EQ(options.probes, 1u);
    // Compares two truths, so both directions are tested: under strip the word must be gone, and
    // under keep it must still be there.
    EXPECT_EQ(r->bytes.find("metadata") == std::string::npos, policy == MetadataPolicy::strip) << r->bytes;
    EXPECT_EQ(r->bytes.find("inkscape"), std::string::npos);
  }
  ImageEncodeOptions cancelled;
  cancelled.cancel = [] { return true; };
  auto r = compress_svg(cancelled, drawing());
  ASSERT_FALSE(r.ok());
  // A stop must surface as an error. Handing back the input with a score of 100, as for a file
  // that can't be shortened, would hide it.
  EXPECT_TRUE(r.error().is_cancelled());
}

// The candidates go from identical to unusable. #fe0000 is one step of 255 away from red, so it
// must lose something yet stay at 95 or above. A canvas one pixel wider can't be compared pixel by
// pixel and scores 0, as does a candidate that doesn't parse.
TEST(CompressSvg, RenderCheckScores) {
  const std::string red = "<svg " + kSvgNs + " width=\"64\" height=\"64\"><rect width=\"64\" height=\"64\" fill=\"red\"/></svg>";
  const std::string blue = "<svg " + kSvgNs + " width=\"64\" height=\"64\"><rect width=\"64\" height=\"64\" fill=\"blue\"/></svg>";
  const std::string nearly = "<svg " + kSvgNs + " width=\"64\" height=\"64\"><rect width=\"64\" height=\"64\" fill=\"#fe0000\"/></svg>";
  const std::string wider = "<svg " + kSvgNs + " width=\"65\" height=\"64\"><rect width=\"64\" height=\"64\" fill=\"red\"/></svg>";
  EXPECT_EQ(svg_render_check(red, red), 100.0);
  EXPECT_LT(svg_render_check(red, blue), 95.0);
  const double close = svg_render_check(red, nearly);
  EXPECT_LT(close, 100.0);
  EXPECT_GE(close, 95.0);
  EXPECT_EQ(svg_render_check(red, wider), 0.0);
  EXPECT_EQ(svg_render_check(red, "<svg"), 0.0);
}

TEST(SvgSize, ElementCount) {
  struct Case {
    const char* name;
    std::string text;
    uint64_t elements;
  };
  // The count is made on the raw text, without a parser. Closing tags, declarations and processing
  // instructions add nothing, while a bare < at the end does, so malformed text can count higher
  // than its real elements. A `<!--` inside a quoted entity value must not open a comment, or the
  // svg and g after it would be missed.
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"start, empty and end tags", "<svg><g><rect/></g></svg>", 3},
      {"declaration, doctype with an internal subset, PI",
       "<?xml version=\"1.0\"?><!DOCTYPE svg [<!ELEMENT svg ANY>]><?pi <a>?><svg/>", 1},
      {"comments and CDATA hide markup", "<svg><!-- <g/> <g/> --><style><![CDATA[<g/>]]></style></svg>", 2},
      {"an unclosed comment ends the count", "<svg><!-- <g/><g/>", 1},
      {"an unclosed CDATA section ends the count", "<svg><![CDATA[<g/>", 1},
      {"a lone < at the end", "<svg/><", 2},
      {"quoted literals of declarations hide nothing",
       "<!DOCTYPE svg [<!ENTITY a \"<!--\"><!ENTITY b '<?'>]><svg><g/><!-- x --></svg>", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(count_svg_elements(c.text), c.elements) << c.name;
}

TEST(SvgSize, CapsRefuseBeforeParsing) {
  const std::string three = "<svg " + kSvgNs + " width=\"4\" height=\"4\"><g/><g/></svg>";
  // Three elements against a limit of 3 pass and against 2 fail, so the limit itself is still
  // allowed.
  EXPECT_TRUE(check_svg_size(three, SvgLimits{1000, 3}).ok());
  auto elements = check_svg_size(three, SvgLimits{1000, 2});
  ASSERT_FALSE(elements.ok());
  EXPECT_EQ(elements.error().code, ErrorCode::engine_failed);
  EXPECT_EQ(elements.error().message, "SVG too large to process (3 elements; the limit is 2)");
  auto bytes = check_svg_size(three, SvgLimits{10, 3});
  ASSERT_FALSE(bytes.ok());
  // Sizes are printed with one decimal, so both this short text and the 10-byte limit read as 0.0
  // MiB.
  EXPECT_TRUE(bytes.error().message.starts_with("SVG too large to process (0.0 MiB; the limit is 0.0 MiB")) << bytes.error().message;

  // Just past the element cap of this build: both roads fail with the coded message at once.
  std::string past = "<svg " + kSvgNs + " width=\"4\" height=\"4\">";
  // The root already counts as one element, so starting at 1 adds kMaxSvgElements groups and lands
  // exactly one over the cap.
  for (uint64_t i = 1; i < kMaxSvgElements + 1; ++i) past += "<g/>";
  past += "</svg>";
  const std::string expected = "SVG too large to process (" + std::to_string(kMaxSvgElements + 1) +
                               " elements; the limit is " + std::to_string(kMaxSvgElements) + ")";
  ImageEncodeOptions options;
  auto compressed = compress_svg(options, past);
  ASSERT_FALSE(compressed.ok());
  // Over the cap, compression fails instead of passing the input through as it does for text it
  // can't minify, and the zero probes below show that nothing was rendered.
  EXPECT_EQ(compressed.error().kind, Stop::Kind::failed);
  EXPECT_EQ(compressed.error().error.message, expected);
  EXPECT_EQ(options.probes, 0u);
  auto drawn = rasterize_svg(past, std::nullopt);
  ASSERT_FALSE(drawn.ok());
  EXPECT_EQ(drawn.error().error.message, expected);
}

TEST(SvgRender, ParsingStopsOnCancel) {
  // Asked before librsvg's parse and at each of its reads: a stop ends the call there, the test
  // not asked again. 5,000 rects take dozens of reads.
  std::string many = "<svg " + kSvgNs + " width=\"100\" height=\"100\">";
  for (int i = 0; i < 5000; ++i) many += "<rect x=\"" + std::to_string(i % 90) + "\" width=\"3\" height=\"3\"/>";
  many += "</svg>";
  // Stops at three places: 0 at the ask before the parse, 1 at the first read, and 4 a few reads
  // in, when part of the text has already been consumed.
  for (const int first_true : {0, 1, 4}) {
    std::atomic<int> asked{0};
    auto tree = parse_svg_tree(many, [&] { return asked.fetch_add(1) >= first_true; });
    ASSERT_FALSE(tree.ok()) << first_true;
    EXPECT_EQ(tree.error().code, ErrorCode::cancelled);
    EXPECT_EQ(asked.load(), first_true + 1);
  }
  // Read through the watching stream, the tree draws the same pixels.
  auto plain = parse_svg_tree(many);
  // The two trees come from the same text read with and without a cancel test, so any difference
  // in size or pixels would come from the watching stream alone.
  auto watched = parse_svg_tree(many, [] { return false; });
  ASSERT_TRUE(plain.ok() && watched.ok());
  EXPECT_EQ(plain->width, watched->width);
  auto plain_pixels = render_svg(*plain, 1.0f);
  auto watched_pixels = render_svg(*watched, 1.0f);
  ASSERT_TRUE(plain_pixels.ok() && watched_pixels.ok());
  EXPECT_TRUE(pixels_identical(*plain_pixels, *watched_pixels));
  auto image = rasterize_svg(drawing(), std::nullopt, [] { return true; });
  ASSERT_FALSE(image.ok());
  EXPECT_TRUE(image.error().is_cancelled());
  // A test that never fires changes nothing.
  EXPECT_TRUE(parse_svg_tree(drawing(), [] { return false; }).ok());
  // A stopped check returns 0, the same value as for a candidate that doesn't render, so the score
  // alone can't tell a caller which of the two happened.
  EXPECT_EQ(svg_render_check(drawing(), drawing(), [] { return true; }), 0.0);
}

TEST(SvgRender, DrawingStopsBetweenOperations) {
  // Strokes, text, a gradient, a mask, a pattern and blurred rects, drawn with and without a
  // cancel test that never fires: the same pixels.
  std::string busy = "<svg " + kSvgNs + " width=\"120\" height=\"90\">\n"
      "  <defs><linearGradient id=\"g\"><stop offset=\"0\" stop-color=\"red\"/>"
      "<stop offset=\"1\" stop-color=\"#00f8\"/></linearGradient>\n"
      "  <mask id=\"m\"><circle cx=\"60\" cy=\"45\" r=\"30\" fill=\"white\"/></mask>\n"
      "  <pattern id=\"p\" width=\"7\" height=\"7\" patternUnits=\"userSpaceOnUse\">"
      "<rect width=\"3\" height=\"3\" fill=\"green\"/></pattern>\n"
      "  <filter id=\"f\"><feGaussianBlur stdDeviation=\"4\"/></filter></defs>\n"
      "  <rect width=\"120\" height=\"90\" fill=\"url(#g)\" mask=\"url(#m)\"/>\n"
      "  <rect x=\"5\" y=\"60\" width=\"50\" height=\"25\" fill=\"url(#p)\"/>\n"
      "  <text x=\"10\" y=\"30\" font-size=\"14\">Quill</text>\n";
  // The remainders keep the rects on the 120 × 90 canvas: x is at most 109 and y at most 79, plus
  // 9 and 6 for the size. Every fifth one is blurred, 8 of the 40.
  for (int i = 0; i < 40; ++i)
    busy += "  <rect x=\"" + std::to_string(i * 7 % 110) + "\" y=\"" + std::to_string(i * 11 % 80) +
            "\" width=\"9\" height=\"6\" fill=\"#c33\" stroke=\"black\" stroke-width=\"0.7\"" +
            (i % 5 == 0 ? " filter=\"url(#f)\"" : "") + "/>\n";
  busy += "</svg>\n";
  auto tree = parse_svg_tree(busy);
  ASSERT_TRUE(tree.ok());
  // The fractional scale puts edges between pixels, where a change in how the operations are split
  // up would show in the blending.
  for (const float scale : {1.0f, 2.5f}) {
    auto plain = render_svg(*tree, scale);
    auto watched = render_svg(*tree, scale, [] { return false; });
    ASSERT_TRUE(plain.ok() && watched.ok()) << scale;
    EXPECT_TRUE(pixels_identical(*plain, *watched)) << scale;
  }
  // A stop during the drawing ends it a few operations later, cancelled.
  int asked = 0;
  // The test answers true once only, at the fifth ask. Code that asked again would hear false and
  // might draw on, so the stop has to be remembered; the final count of 5 proves it was.
  auto stopped = render_svg(*tree, 1.0f, [&] { return ++asked == 5; });
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().code, ErrorCode::cancelled);
  EXPECT_EQ(asked, 5);
}

// `count` rects, each blurred through one filter (stdDeviation 300): 200 of them make a 24 KB
// file that librsvg took 3.4 s to draw for the render check, 45,000 over 120 s.
std::string blurred_rects(int count) {
  // All rects point to one filter, so each line of text adds little to the file but a whole blur
  // to the drawing. The remainders keep the 50-pixel rects inside the 1000 × 1000 canvas.
  std::string s = "<svg " + kSvgNs + " width=\"1000\" height=\"1000\">\n"
                  "  <filter id=\"f\"><feGaussianBlur stdDeviation=\"300\"/></filter>\n";
  for (int i = 0; i < count; ++i)
    s += "  <rect x=\"" + std::to_string(i * 37 % 950) + "\" y=\"" + std::to_string(i * 53 % 950) +
         "\" width=\"50\" height=\"50\" fill=\"#c33\" filter=\"url(#f)\"/>\n";
  return s + "</svg>\n";
}

TEST(SvgCost, LayersPerPixelFromTheText) {
  const std::string svg = "<svg " + kSvgNs + ">";
  const std::string blur = "<filter id=\"f\"><feGaussianBlur stdDeviation=\"2\"/><feOffset/></filter>";
  struct Case {
    const char* name;
    std::string text;
    uint64_t layers;
  };
  // The count starts at 1 for the canvas itself. In the second row two opacities, a mask and a
  // clip path add 4, giving 5. Filters cost uses × primitives × weight. An opacity rule in a style
  // sheet is charged to all five elements, svg and style included, since selectors aren't matched.
  // With `use`, one translucent rect and two references give 1 + 3. fill-opacity, stop-opacity and
  // filterUnits add nothing, although their names contain the searched words.
  const Case cases[] = {
      {"plain", svg + "<rect/><circle fill-opacity=\".5\" stop-opacity=\"1\"/></svg>", 1},
      {"translucent, masked, clipped", svg + "<rect opacity=\".5\"/><g style=\"opacity: .3\"/>"
                                             "<rect mask=\"url(#m)\" clip-path=\"url(#c)\"/></svg>", 5},
      {"two filtered, two primitives", svg + blur + "<rect filter=\"url(#f)\"/>"
                                             "<rect style=\"filter:url(#f)\"/></svg>",
       1 + 2 * 2 * kFilterPrimitiveWeight},
      {"a filter never used", svg + blur + "<rect filterUnits=\"x\"/></svg>", 1},
      {"a style sheet's rule counts for every element",
       svg + "<style>rect { opacity: .5 }</style><rect/><rect/><rect/></svg>", 1 + 5},
      {"each use once more", svg + "<rect id=\"r\" opacity=\".5\"/><use href=\"#r\"/><use href=\"#r\"/></svg>",
       1 + 3},
  };
  for (const Case& c : cases) EXPECT_EQ(svg_layers_per_pixel(c.text), c.layers) << c.name;
}

// Filters are drawn at a scale whose layers fit the budget, or not checked at all; a conversion
// that would take more fails with a coded reason before anything is drawn.
TEST(SvgCost, BlurBombsAreBoundedBeforeDrawing) {
  const std::string some = blurred_rects(200);
  const uint64_t layers = svg_layers_per_pixel(some);
  // One blur in each of 200 rects. The message expected further down gives the sum as 20001, which
  // makes the weight 100 per primitive.
  EXPECT_EQ(layers, 1 + 200 * kFilterPrimitiveWeight);
  const auto scale = svg_check_scale(1000, 1000, layers);
  ASSERT_TRUE(scale);
  // Rounded up, because a canvas can't have part of a pixel and the budget must hold for the
  // larger whole size.
  const uint64_t side = static_cast<uint64_t>(std::ceil(1000 * *scale));
  EXPECT_LE(side * side * layers, kMaxSvgLayerPixels);
  // The scale may shrink the check's canvas to fit the budget, but not to a size where the
  // comparison would mean little.
  EXPECT_GE(side, 32u);

  const std::string many = blurred_rects(45'000);
  // 45,000 blurs come to 4,500,001 layers. No acceptable scale fits that, so the result is empty
  // and the caller has to do without a check.
  EXPECT_FALSE(svg_check_scale(1000, 1000, svg_layers_per_pixel(many)));
  ImageEncodeOptions options;
  auto kept = compress_svg(options, many);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->bytes, many);  // never checked, so kept as it is
  // Nor parsed: the parse asks the stop test before and after, and librsvg cannot stop inside it.
  int parse_asks = 0;
  // This lambda can't return true, so it only counts. Zero asks mean the check gave up on the
  // text's cost before it reached the parser.
  EXPECT_EQ(svg_render_check(many, many, [&] { return ++parse_asks < 0; }), 0.0);
  EXPECT_EQ(parse_asks, 0);
  // Rasterizing doesn't shrink the picture by itself as the check does: at the stated size it
  // would need 1,000,000 × 20001 layer pixels, so it fails and names the size and the layer count.
  auto drawn = rasterize_svg(some, std::nullopt);
  ASSERT_FALSE(drawn.ok());
  EXPECT_EQ(drawn.error().error.code, ErrorCode::engine_failed);
  EXPECT_EQ(drawn.error().error.message,
            "svg: its effects are too costly to draw at 1000\u00d71000 (as many as 20001 layers "
            "of the whole canvas)");
  // With a longest edge of 64 the same file needs 64 × 64 × 20001, about 82 million layer pixels,
  // so the cost depends on the size asked for and not on the file alone.
  EXPECT_TRUE(rasterize_svg(some, 64).ok());  // a small canvas is within the budget

  // A stop asked once the source is parsed ends the check before anything is drawn.
  int asked = 0;
  ImageEncodeOptions stopping;
  // False for the first two asks and true from the third on, which lets the work get past its
  // start before the stop arrives.
  stopping.cancel = [&asked] { return ++asked > 2; };
  auto stopped = compress_svg(stopping, some);
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().is_cancelled());
}

// librsvg draws every translucent, masked or filtered element on a layer the size of the whole
// canvas: the check's canvas stays under the allocator's own-mapping size, so those layers come
// from the heap again and again instead of each being mapped fresh.
TEST(SvgRender, CheckCanvasStaysUnderTheMappingSize) {
  struct Case {
    float w, h;
    uint32_t side;  // the check's width when the drawing fits at twice its size, else 0
  };
  // 100 × 100 fits at twice its size, 200 × 200 × 4 = 160,000 bytes, and a stated size of zero
  // ends up the same. 800 × 600 doubled would be 7,680,000 bytes and has to be scaled lower. The
  // long thin rows show that the limit is on area, not on an edge: 3000 × 7 may become 6000 wide,
  // as that is only 336,000 bytes.
  for (const Case& c : std::vector<Case>{{100, 100, 200}, {0, 0, 200}, {800, 600, 0}, {4000, 4000, 0},
                                         {100000, 100000, 0}, {20, 20000, 0},
                                         {3000, 7, 6000}, {2000, 20, 4000}}) {
    const std::string size = std::to_string(c.w) + "x" + std::to_string(c.h);
    auto tree = parse_svg_tree("<svg " + kSvgNs + " width=\"" + std::to_string(c.w) + "\" height=\"" +
                               std::to_string(c.h) + "\"/>");
    ASSERT_TRUE(tree.ok()) << size;
    // No layer count is passed here, so the scale comes from the canvas size alone.
    const float scale = *svg_check_scale(tree->width, tree->height);
    EXPECT_LE(scale, 2.0f) << size;
    auto canvas = render_svg(*tree, scale);
    ASSERT_TRUE(canvas.ok()) << size;
    // Widening the first factor makes the whole product size_t, so it can't wrap at 32 bits.
    const size_t bytes = size_t{canvas->width} * canvas->height * 4;
    EXPECT_LT(bytes, kOwnMappingBytes) << size;
    if (c.side != 0)
      EXPECT_EQ(canvas->width, c.side) << size;
    else  // as large as the limit allows
      EXPECT_GT(bytes, kOwnMappingBytes / 2) << size;
  }
  auto tree = parse_svg_tree("<svg " + kSvgNs + " width=\"100000\" height=\"100000\"/>");
  ASSERT_TRUE(tree.ok());
  // The renderer checks the size for itself: at scale 1 this canvas would be 100000 × 100000 × 4
  // bytes, 40 GB, so it must fail with a message and not try to allocate.
  auto huge = render_svg(*tree, 1.0f);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error(), core_error(ErrorCode::engine_failed, "image too large (100000×100000)"));
}

TEST(SvgRender, SizeRule) {
  struct Case {
    const char* name;
    std::string attrs;
    float w, h;
  };
  // Absolute sizes win over the viewBox, with one inch as 96 pixels. A percentage has no page to
  // refer to, so width and height both come from the viewBox, and 100 × 100 is used when that is
  // missing too.
  const std::vector<Case> cases = {
      {"pixels", "width=\"300\" height=\"150\" viewBox=\"0 0 10 10\"", 300, 150},
      {"inches at 96 dpi", "width=\"1in\" height=\"0.5in\"", 96, 48},
      {"viewBox when the size is relative", "width=\"100%\" viewBox=\"0 0 40 20\"", 40, 20},
      {"viewBox alone", "viewBox=\"0 0 40 20\"", 40, 20},
      {"nothing", "", 100, 100},
  };
  for (const Case& c : cases) {
    auto tree = parse_svg_tree("<svg " + kSvgNs + " " + c.attrs + "/>");
    ASSERT_TRUE(tree.ok()) << c.name;
    EXPECT_FLOAT_EQ(tree->width, c.w) << c.name;
    EXPECT_FLOAT_EQ(tree->height, c.h) << c.name;
  }
  auto bad = parse_svg_tree("<svg><g></svg>");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, ErrorCode::engine_failed);
  EXPECT_TRUE(bad.error().message.starts_with("svg: ")) << bad.error().message;
}

TEST(SvgRender, RasterizeFitsAndUnpremultiplies) {
  const std::string picture = "<svg " + kSvgNs + " width=\"300\" height=\"150\">"
                              "<rect width=\"150\" height=\"150\" fill=\"red\" fill-opacity=\"0.5\"/></svg>";
  struct Case {
    std::optional<uint32_t> max_edge;
    uint32_t w, h;
  };
  // The longest edge is a ceiling, never a target: 100 takes 300 × 150 down to 100 × 50, while
  // 1000 leaves it alone. Zero means no limit, the same as no value.
  for (const Case& c : std::vector<Case>{{100, 100, 50}, {1000, 300, 150}, {std::nullopt, 300, 150}, {0, 300, 150}}) {
    auto image = rasterize_svg(picture, c.max_edge);
    ASSERT_TRUE(image.ok());
    EXPECT_EQ(image->width, c.w);
    EXPECT_EQ(image->height, c.h);
    EXPECT_FALSE(image->grey);
    ASSERT_TRUE(image->bits8());
    const Bits8& px = *image->bits8();
    // Half-transparent red comes out as full red at half alpha; the empty half as 0, 0, 0, 0.
    const size_t left = (size_t{c.h / 2} * c.w + 2) * 4, right = (size_t{c.h / 2} * c.w + c.w - 2) * 4;
    // An opacity of 0.5 is stored as alpha 128. The renderer's premultiplied red would be 128 as
    // well, and dividing by the alpha restores 255. Both samples lie on the middle row, two pixels
    // in from the sides, well away from the blended edge at the centre.
    EXPECT_EQ(std::vector<uint8_t>(px.begin() + left, px.begin() + left + 4), (std::vector<uint8_t>{255, 0, 0, 128}));
    EXPECT_EQ(std::vector<uint8_t>(px.begin() + right, px.begin() + right + 4), (std::vector<uint8_t>{0, 0, 0, 0}));
  }
  auto bad = rasterize_svg("not svg", std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().error.message.starts_with("svg: "));
}

TEST(SvgRender, ParseErrorsReadAsOneLine) {
  for (const std::string& bad : std::vector<std::string>{"<svg><g></svg>", "<svg " + kSvgNs + "><rect width=\"1\"></svg>", "not svg"}) {
    auto tree = parse_svg_tree(bad);
    auto image = rasterize_svg(bad, std::nullopt);
    // Both must fail before the loop below may read their errors, so this one ends the test where
    // the checks inside the loop only report.
    ASSERT_FALSE(tree.ok() || image.ok()) << bad;
    for (const std::string& m : {tree.error().message, image.error().error.message}) {
      EXPECT_TRUE(m.starts_with("svg: ")) << m;
      EXPECT_EQ(m.find_first_of("\r\n"), std::string::npos) << m;
      EXPECT_EQ(m.find("Error domain"), std::string::npos) << m;
      // The prefix itself ends in a space, so this also catches a message with nothing after "svg:
      // ".
      EXPECT_NE(m.back(), ' ') << m;
    }
  }
}

TEST(SvgRender, OutsideFilesAreNeverRead) {
  test::TempDir dir;
  const auto png = dir / "secret.png";
  // The picture is opaque white, so a single pixel drawn from it would show up as non-zero bytes.
  test::write_file(png, test::rgba_png(4, 4, std::vector<uint8_t>(4 * 4 * 4, 255)));
  // The same file as a URL, as an absolute path and as a bare name, since each form could be
  // resolved in its own way.
  for (const std::string& href : {"file://" + png.string(), png.string(), std::string("secret.png")}) {
    // The reference is given in both the plain and the xlink spelling, so it doesn't matter which
    // one the renderer prefers.
    const std::string svg = "<svg " + kSvgNs + " xmlns:xlink=\"" + kXlinkNs + "\" width=\"4\" height=\"4\">"
                            "<image width=\"4\" height=\"4\" href=\"" + href + "\" xlink:href=\"" + href + "\"/></svg>";
    // Read from memory and through the stream that asks a cancel test alike.
    for (const CancelTest& cancel : {CancelTest(), CancelTest([] { return false; })}) {
      auto image = rasterize_svg(svg, std::nullopt, cancel);
      ASSERT_TRUE(image.ok()) << href;
      // A refused image is not an error: the drawing succeeds and leaves all 4 × 4 pixels fully
      // transparent, 64 zero bytes.
      EXPECT_EQ(*image->bits8(), Bits8(4 * 4 * 4, 0)) << href;
    }
  }
}

}  // namespace
}  // namespace qm
