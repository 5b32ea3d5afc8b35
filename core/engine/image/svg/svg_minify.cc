/*
 * Writes an already parsed XML tree back out as text, appending to one string as it walks the
 * nodes depth first. The entry point hands a node to a dispatcher that switches on node type, and
 * elements recurse through it for their children. The whitespace setting and the depth travel down
 * as by-value arguments, so a change made inside one element ends with it. A node left out still
 * returns true; false means the walk gave up, and it passes straight up through the callers with
 * the output half written.
 */
#include "engine/image/svg/svg_minify.h"

#include <libxml/tree.h>

#include <array>

namespace qm {

namespace {

constexpr std::array<std::string_view, 6> kEditorNamespaces = {
    "http://www.inkscape.org/namespaces/inkscape",
    "http://sodipodi.sourceforge.net/DTD/sodipodi-0.dtd",
    "http://www.bohemiancoding.com/sketch/ns",
    "http://www.serif.com/",
    "http://ns.adobe.com/AdobeIllustrator/10.0/",
    "http://ns.adobe.com/Graphs/1.0/",
};
constexpr std::string_view kSvgNamespace = "http://www.w3.org/2000/svg";
constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

// Whitespace-only text directly inside these is kept. The match is on the local name alone,
// whatever the namespace.
constexpr std::array<std::string_view, 8> kTextElements = {"a",     "text",   "desc",   "tspan",
                                                           "title", "style", "script", "textPath"};

// The view borrows the tree's memory, so it must not outlive the document. Null reads as empty.
std::string_view text_of(const xmlChar* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

// Keeps "no namespace" apart from a URI, so comparisons with a known URI fail when there is none.
std::optional<std::string_view> uri_of(const xmlNs* ns) {
  if (!ns || !ns->href) return std::nullopt;
  return text_of(ns->href);
}

bool is_text_element(const xmlNode* n) {
  const std::string_view name = text_of(n->name);
  for (std::string_view t : kTextElements)
    if (name == t) return true;
  return false;
}

// One UTF-8 sequence at `i` (libxml2 hands out valid UTF-8); advances `i`.
char32_t next_code_point(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // The mask strips the length bits of the lead byte. For C2 A0, len is 2 and C2 & 1F gives 2;
  // then (2 << 6) | 20 makes A0, the no-break space.
  char32_t c = len == 1 ? b : b & (0x7F >> len);
  for (int k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

// Unicode White_Space.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool blank(std::string_view s) {
  for (size_t i = 0; i < s.size();)
    if (!is_unicode_space(next_code_point(s, i))) return false;
  return true;
}

bool is_text(const xmlNode* n) { return n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE; }

// "{prefix}:{local}" when the namespace carries a non-empty prefix, else the local name.
std::string qualified(const xmlNs* ns, std::string_view local) {
  if (ns && ns->prefix && *ns->prefix) return std::string(text_of(ns->prefix)) + ":" + std::string(local);
  return std::string(local);
}

// The decoded value; none when it holds an entity reference libxml2 left unexpanded.
std::optional<std::string> attribute_value(const xmlAttr* a) {
  // An attribute without child nodes yields an empty string, not none, so it is still written as
  // name="".
  std::string value;
  for (const xmlNode* c = a->children; c; c = c->next) {
    if (c->type != XML_TEXT_NODE) return std::nullopt;
    value += text_of(c->content);
  }
  return value;
}

// The same (prefix, URI) pair in scope on the nearest element ancestor.
bool inherited(const xmlNode* element, const xmlNs* ns) {
  const xmlNode* parent = element->parent;
  if (!parent || parent->type != XML_ELEMENT_NODE) return false;
  // The search starts at the parent and takes the nearest declaration of the prefix. If an
  // ancestor in between rebinds the prefix to another URI, the result is false and the declaration
  // is written again.
  const xmlNs* found = xmlSearchNs(element->doc, const_cast<xmlNode*>(parent), ns->prefix);
  return found && text_of(found->href) == text_of(ns->href);
}

bool minify_node(std::string& out, const xmlNode* node, bool strip, bool preserve, int depth);

bool minify_element(std::string& out, const xmlNode* node, bool strip, bool preserve, int depth) {
  if (depth > kSvgMaxDepth) return false;
  // Returning true before anything is appended drops the element with its whole subtree, even
  // children in other namespaces.
  if (is_editor_namespace(uri_of(node->ns))) return true;
  const std::string_view local = text_of(node->name);
  if (strip && local == "metadata" && uri_of(node->ns) == kSvgNamespace) return true;

  // xml:space is read before the children are visited because it decides which of their whitespace
  // counts. Values other than the two leave the inherited setting alone.
  for (const xmlAttr* a = node->properties; a; a = a->next) {
    if (uri_of(a->ns) != kXmlNamespace || text_of(a->name) != "space") continue;
    const auto value = attribute_value(a);
    if (value == "preserve") preserve = true;
    if (value == "default") preserve = false;
    break;
  }

  const std::string name = qualified(node->ns, local);
  out += '<';
  out += name;
  // Declarations first made here: the element's own that its parent does not hold already.
  for (const xmlNs* ns = node->nsDef; ns; ns = ns->next) {
    const auto uri = uri_of(ns);
    // The xml prefix is bound by the XML standard itself and needs no declaration.
    if (!uri || is_editor_namespace(uri) || uri == kXmlNamespace || inherited(node, ns)) continue;
    if (ns->prefix && *ns->prefix) {
      out += " xmlns:";
      out += text_of(ns->prefix);
    } else {
      out += " xmlns";
    }
    out += "=\"";
    out += escape_xml(*uri, true);
    out += '"';
  }
  for (const xmlAttr* a = node->properties; a; a = a->next) {
    const auto uri = uri_of(a->ns);
    if (is_editor_namespace(uri)) continue;
    const auto value = attribute_value(a);
    if (!value) return false;
    out += ' ';
    out += uri == kXmlNamespace ? "xml:" + std::string(text_of(a->name)) : qualified(a->ns, text_of(a->name));
    out += "=\"";
    out += escape_xml(*value, true);
    out += '"';
  }

  const bool text_element = is_text_element(node);
  // Looking for the first written child up front lets an element holding only comments and blank
  // text close itself: a g with one space inside becomes <g/>, unless whitespace is preserved.
  const xmlNode* child = next_significant_child(node->children, preserve, text_element);
  if (!child) {
    out += "/>";
    return true;
  }
  out += '>';
  for (; child; child = next_significant_child(child->next, preserve, text_element))
    if (!minify_node(out, child, strip, preserve, depth + 1)) return false;
  out += "</";
  out += name;
  out += '>';
  return true;
}

bool minify_node(std::string& out, const xmlNode* node, bool strip, bool preserve, int depth) {
  switch (node->type) {
    case XML_COMMENT_NODE:
    case XML_DOCUMENT_NODE:
    case XML_DTD_NODE:  // the document type declaration is not written
      return true;
    case XML_PI_NODE:
      out += "<?";
      out += text_of(node->name);
      if (node->content) {
        out += ' ';
        out += text_of(node->content);
      }
      out += "?>";
      return true;
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
      // CDATA comes out as ordinary escaped text: a section holding a<b is written a&lt;b, which
      // parses to the same characters.
      out += escape_xml(text_of(node->content), false);
      return true;
    case XML_ELEMENT_NODE:
      return minify_element(out, node, strip, preserve, depth);
    default:  // entity references and what well-formed SVG does not hold
      return false;
  }
}

}  // namespace

bool is_editor_namespace(std::optional<std::string_view> uri) {
  if (!uri) return false;
  for (std::string_view ns : kEditorNamespaces)
    if (*uri == ns) return true;
  return false;
}

std::string escape_xml(std::string_view text, bool attribute) {
  std::string out;
  out.reserve(text.size());
  // Going byte by byte cannot split a UTF-8 sequence, since the escaped characters are ASCII and
  // never occur inside a multi-byte one.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += attribute ? ">" : "&gt;"; break;
      case '"': out += attribute ? "&quot;" : "\""; break;
      default: out += c;
    }
  }
  return out;
}

const _xmlNode* next_significant_child(const _xmlNode* child, bool preserve, bool text_element) {
  for (; child; child = child->next) {
    if (child->type == XML_COMMENT_NODE) continue;
    // Only wholly blank text is dropped; text with any other character keeps its leading and
    // trailing spaces.
    if (is_text(child) && !preserve && !text_element && blank(text_of(child->content))) continue;
    return child;
  }
  return nullptr;
}

bool minify_svg(std::string& out, const _xmlNode* node, bool strip, bool preserve) {
  // The starting node counts as level 1, so an element at level 256 is still written and one at
  // 257 fails.
  return minify_node(out, node, strip, preserve, 1);
}

}  // namespace qm
