// The SVG minifier: writes an XML tree again without comments, editor-only markup (six drawing
// programs' namespaces), insignificant whitespace and, under strip, the SVG `metadata` element.
// Walks libxml2's tree (svg_xml.h) with recursion bounded by libxml2's own nesting limit.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct _xmlNode;

namespace qm {

// Deepest element nesting the minifier writes; libxml2 refuses deeper documents without its
// "huge" option, which is never set.
inline constexpr int kSvgMaxDepth = 256;

// True for the namespace URI of Inkscape, Sodipodi, Sketch, Serif, Adobe Illustrator or Adobe
// Graphs, matched byte for byte; false when absent.
bool is_editor_namespace(std::optional<std::string_view> uri);

// "&" → "&amp;", "<" → "&lt;"; in text mode ">" → "&gt;", in attribute mode '"' → "&quot;".
std::string escape_xml(std::string_view text, bool attribute);

// The first child at or after `child` that is written: comments are skipped, and whitespace-only
// text too unless the parent element preserves whitespace or is a text element. Null: none.
const _xmlNode* next_significant_child(const _xmlNode* child, bool preserve, bool text_element);

// Appends the node's minified form to `out`. False when the node holds what cannot be written
// again faithfully (an unexpanded entity reference) or nests deeper than kSvgMaxDepth; `out`
// is then incomplete and the caller keeps its source.
bool minify_svg(std::string& out, const _xmlNode* node, bool strip, bool preserve);

}  // namespace qm
