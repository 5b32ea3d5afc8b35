// The XML reader of the SVG path, over libxml2: a document tree with namespaces, entities of
// text already decoded. Read from memory only: no network, no external DTD, no entity
// substitution and libxml2's default limits (nesting deeper than 256 elements fails).
#pragma once

#include <memory>
#include <string_view>

#include "quality/metric.h"

struct _xmlDoc;

namespace qm {

struct SvgXmlFree {
  void operator()(_xmlDoc* doc) const;
};
using SvgXmlDoc = std::unique_ptr<_xmlDoc, SvgXmlFree>;

// Elements read between two asks of the cancel test.
inline constexpr unsigned kSvgElementsPerCancelAsk = 64;

// None when the text is not well-formed XML (or longer than libxml2 reads at once), or when
// `cancel` answered true: it is asked after every kSvgElementsPerCancelAsk elements, and the read
// ends at the first true.
SvgXmlDoc read_svg_xml(std::string_view text, const CancelTest& cancel = {});

}  // namespace qm
