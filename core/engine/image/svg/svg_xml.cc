#include "engine/image/svg/svg_xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>

namespace qm {

void SvgXmlFree::operator()(_xmlDoc* doc) const { xmlFreeDoc(doc); }

SvgXmlDoc read_svg_xml(std::string_view text) {
  if (text.size() > INT_MAX) return nullptr;
  // Never NOENT (entity expansion), DTDLOAD (outside files) or HUGE (no depth or size limits);
  // errors stay out of standard error.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  return SvgXmlDoc(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", options));
}

}  // namespace qm
