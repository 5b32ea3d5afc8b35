// The XML reader of the SVG path, over libxml2: a document tree with namespaces, entities of
// text already decoded. Read from memory only: no network, no external DTD, no entity
// substitution and libxml2's default limits (nesting deeper than 256 elements fails).
#pragma once

#include <memory>
#include <string_view>

struct _xmlDoc;

namespace qm {

struct SvgXmlFree {
  void operator()(_xmlDoc* doc) const;
};
using SvgXmlDoc = std::unique_ptr<_xmlDoc, SvgXmlFree>;

// None when the text is not well-formed XML (or longer than libxml2 reads at once).
SvgXmlDoc read_svg_xml(std::string_view text);

}  // namespace qm
