// The SVG path's readers over untrusted bytes: the size pre-scan and the drawing's cost read from
// the text (never below one layer a pixel), then libxml2's tree (no network, no entity expansion,
// default depth limit), read with and without a cancel test alike, and every node of the
// document written again, under keep and under strip. The pre-scan never counts fewer elements
// than the tree holds.
#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/image/svg/svg_minify.h"
#include "engine/image/svg/svg_scan.h"
#include "engine/image/svg/svg_xml.h"

namespace {

std::uint64_t elements_in(const xmlNode* node) {
  std::uint64_t n = 0;
  for (; node; node = node->next)
    if (node->type == XML_ELEMENT_NODE) n += 1 + elements_in(node->children);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qm::escape_xml(text, size % 2 == 0);
  const std::uint64_t counted = qm::count_svg_elements(text);
  (void)qm::check_svg_size(text, qm::SvgLimits{size / 2, counted / 2});
  if (qm::svg_layers_per_pixel(text) < 1) __builtin_trap();
  const qm::SvgXmlDoc doc = qm::read_svg_xml(text);
  // The read that asks a cancel test (one that never fires) builds the same tree.
  const qm::SvgXmlDoc watched = qm::read_svg_xml(text, [] { return false; });
  if (!doc != !watched) __builtin_trap();
  if (!doc) return 0;
  if (elements_in(doc->children) != elements_in(watched->children)) __builtin_trap();
  if (counted < elements_in(doc->children)) __builtin_trap();
  for (bool strip : {false, true}) {
    std::string out;
    for (const xmlNode* child = doc->children; child; child = child->next)
      if (!qm::minify_svg(out, child, strip, false)) break;
  }
  return 0;
}
