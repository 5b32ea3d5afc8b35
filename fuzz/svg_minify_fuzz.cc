// The SVG path's XML reader and minifier over untrusted bytes: libxml2's tree (no network, no
// entity expansion, default depth limit), then every node of the document written again, under
// keep and under strip.
#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/image/svg/svg_minify.h"
#include "engine/image/svg/svg_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qm::escape_xml(text, size % 2 == 0);
  const qm::SvgXmlDoc doc = qm::read_svg_xml(text);
  if (!doc) return 0;
  for (bool strip : {false, true}) {
    std::string out;
    for (const xmlNode* child = doc->children; child; child = child->next)
      if (!qm::minify_svg(out, child, strip, false)) break;
  }
  return 0;
}
