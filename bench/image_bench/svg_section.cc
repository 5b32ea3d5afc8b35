// SVG: bytes the minifier saves per file, with the time of the minifying pass beside the time of
// the render check that guards it (two parses, two renders of about 4 megapixels, the metric
// when the renders differ).
#include <cstdio>
#include <fstream>
#include <sstream>

#include <libxml/tree.h>

#include "../bench_common.h"
#include "engine/image/svg/svg_driver.h"
#include "engine/image/svg/svg_minify.h"
#include "engine/image/svg/svg_xml.h"
#include "sections.h"

namespace qm::bench {

namespace {

// Streams the file's buffer in one go with binary mode on, so the bytes reach the minifier
// unchanged. A file that can't be opened gives an empty string, not an error.
std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A drawing as editors save it: declaration, comments, editor namespaces and attributes,
// metadata, indentation; `shapes` shapes, some of them text.
std::string editor_drawing(int shapes, bool text) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<!-- Created with a drawing program -->\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\"\n"
      "   xmlns:inkscape=\"http://www.inkscape.org/namespaces/inkscape\"\n"
      "   xmlns:sodipodi=\"http://sodipodi.sourceforge.net/DTD/sodipodi-0.dtd\"\n"
      "   xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
      "   width=\"800\" height=\"600\" viewBox=\"0 0 800 600\" inkscape:version=\"1.3 (0e150ed, 2023-07-21)\"\n"
      "   sodipodi:docname=\"drawing.svg\">\n"
      "  <sodipodi:namedview id=\"namedview1\" pagecolor=\"#ffffff\" bordercolor=\"#666666\" inkscape:zoom=\"0.7\"\n"
      "     inkscape:cx=\"400\" inkscape:cy=\"300\" inkscape:window-width=\"1920\" inkscape:current-layer=\"layer1\" />\n"
      "  <metadata id=\"metadata1\">\n    <rdf:RDF>\n      <rdf:Description>\n        <dc:title>Drawing</dc:title>\n"
      "      </rdf:Description>\n    </rdf:RDF>\n  </metadata>\n"
      "  <g inkscape:label=\"Layer 1\" inkscape:groupmode=\"layer\" id=\"layer1\">\n";
  for (int i = 0; i < shapes; ++i) {
    // The strides 37 and 53 share no factor with 760 and 560, so positions scatter and no two of
    // the 4000 shapes coincide. Shape 21 lands at x = 777 % 760 = 17, y = 1113 % 560 = 553. The
    // limits leave room for a triangle 30 wide and 26 high inside the 800 × 600 view box.
    const int x = (i * 37) % 760, y = (i * 53) % 560;
    s += "    <!-- shape " + std::to_string(i) + " -->\n";
    // Shapes 0, 5, 10 and so on become labels, so the 400-shape drawing holds 80 of them.
    if (text && i % 5 == 0) {
      s += "    <text x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y + 20) +
           "\" font-family=\"sans-serif\" font-size=\"14\" inkscape:label=\"t\"> Label " + std::to_string(i) + " </text>\n";
    } else {
      // The middle part stays within 10 to 99, always two digits, so the fill is a valid six-digit
      // colour: shape 6 gives #3a16c0, and shape 90 starts over at #3a10c0.
      s += "    <path d=\"M " + std::to_string(x) + " " + std::to_string(y) + " l 30 0 l -15 26 z\" fill=\"#" +
           "3a" + std::to_string(10 + i % 90) + "c0\" stroke=\"#222\" stroke-width=\"1.5\"\n"
           "       inkscape:connector-curvature=\"0\" sodipodi:nodetypes=\"ccc\" />\n";
    }
  }
  return s + "  </g>\n</svg>\n";
}

// Minified text and seconds for the minifying pass alone.
std::pair<std::string, double> minify_timed(const std::string& source) {
  // The clock starts before the parse, so the figure covers reading the XML as well as writing the
  // minified text.
  const auto start = Clock::now();
  std::string out;
  out.reserve(source.size());
  if (const SvgXmlDoc doc = read_svg_xml(source))
    for (const xmlNode* c = doc->children; c; c = c->next)
      if (!minify_svg(out, c, false, false)) {
        // Drops what earlier nodes wrote, because half a drawing is no result. The empty string is
        // the failure signal svg_section tests before it runs the render check; a source that
        // doesn't parse gives the same.
        out.clear();
        break;
      }
  return {out, seconds_since(start)};
}

}  // namespace

// Handles each source in two independent steps: minify_timed and svg_render_check supply the score
// and both times, then compress_svg supplies the output size that the row and the totals use.
void svg_section(const std::vector<std::string>& files) {
  std::printf("\n== SVG: minified bytes and the render check's time per file ==\n");
  std::vector<std::pair<std::string, std::string>> sources = {
      {"editor, 40 shapes", editor_drawing(40, false)},
      {"editor, 400 shapes with text", editor_drawing(400, true)},
      {"editor, 4000 shapes", editor_drawing(4000, false)},
  };
  for (const std::string& f : files)
    if (f.ends_with(".svg") || f.ends_with(".SVG")) sources.emplace_back(f, read_all(f));

  std::printf("%-32s %10s %10s %7s %7s %10s %10s %8s\n", "file", "bytes", "minified", "saved",
              "score", "minify s", "check s", "check/min");
  uint64_t total_in = 0, total_out = 0;
  for (const auto& [name, svg] : sources) {
    const auto [minified, minify_s] = minify_timed(svg);
    const auto start = Clock::now();
    // With nothing minified there is nothing to render, so the score is 0 and the check's time is
    // close to zero.
    const double score = minified.empty() ? 0.0 : svg_render_check(svg, minified);
    const double check_s = seconds_since(start);
    ImageEncodeOptions options;
    auto result = compress_svg(options, svg);
    // A source the driver can't compress counts at its full size, so its row shows 0.0% saved and
    // the totals aren't flattered by leaving it out.
    const uint64_t out = result.ok() ? result->bytes.size() : svg.size();
    total_in += svg.size();
    total_out += out;
    std::printf("%-32s %10zu %10llu %6.1f%% %7.1f %10.4f %10.4f %8.1f\n", name.c_str(), svg.size(),
                static_cast<unsigned long long>(out), 100.0 * (1.0 - double(out) / double(svg.size())),
                score, minify_s, check_s, minify_s > 0 ? check_s / minify_s : 0.0);
  }
  // The total weighs files by size instead of averaging their percentages: 1000 bytes cut to 500
  // beside 9000 left as they were is 5% saved, not 25%.
  if (total_in)
    std::printf("all files: %.1f%% saved (output ÷ source %.3f)\n",
                100.0 * (1.0 - double(total_out) / double(total_in)), double(total_out) / double(total_in));
}

}  // namespace qm::bench
