#include "engine/office/package_xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <optional>

#include "base/lossy_utf8.h"
#include "fs/zip/entry_path.h"
#include "fs/zip/zip_name.h"

namespace qm::office {

namespace {

std::string_view local_name(const xmlNode* n) {
  return n->name ? std::string_view(reinterpret_cast<const char*>(n->name)) : std::string_view();
}

// An attribute's value by local name, from its text children only (entity references, which
// are never substituted, are left out).
std::optional<std::string> attribute(const xmlNode* n, std::string_view name) {
  for (const xmlAttr* a = n->properties; a; a = a->next) {
    if (!a->name || reinterpret_cast<const char*>(a->name) != name) continue;
    std::string value;
    for (const xmlNode* c = a->children; c; c = c->next)
      if (c->type == XML_TEXT_NODE && c->content) value += reinterpret_cast<const char*>(c->content);
    return value;
  }
  return std::nullopt;
}

// Every element in document order.
template <class F>
void walk(const xmlNode* n, F&& f) {
  for (; n; n = n->next) {
    if (n->type == XML_ELEMENT_NODE) {
      f(n);
      walk(n->children, f);
    }
  }
}

}  // namespace

void XmlDocFree::operator()(_xmlDoc* doc) const { xmlFreeDoc(doc); }

XmlDoc parse_package_xml(std::string_view bytes) {
  if (!is_valid_utf8(bytes) || bytes.size() > 0x7FFFFFFF) return nullptr;
  // No network, no entity substitution, no external DTD; errors stay out of standard error.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  return XmlDoc(xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, "UTF-8",
                              options));
}

std::vector<std::string> container_rootfile_path(const XmlDoc& doc) {
  std::vector<std::string> out;
  if (!doc) return out;
  walk(xmlDocGetRootElement(doc.get()), [&](const xmlNode* n) {
    if (local_name(n) != "rootfile") return;
    if (auto v = attribute(n, "full-path")) out.push_back(std::move(*v));
  });
  return out;
}

std::optional<std::string> read_zip_entry(const zip::ZipReader& reader, std::string_view name) {
  const auto index = reader.find(name);
  if (!index) return std::nullopt;
  auto data = reader.read(*index, kMaxPackageXmlBytes);
  if (!data.ok()) return std::nullopt;
  return std::move(*data);
}

std::string resolve_href(std::string_view folder, std::string_view href) {
  const std::string raw = lossy_utf8(zip::percent_decode(href));
  return zip::fold_entry_path(folder.empty() ? raw : std::string(folder) + "/" + raw);
}

std::set<std::string> epub_picture_names(const zip::ZipReader& reader, const CancelToken* cancel) {
  std::set<std::string> names;
  const auto container = read_zip_entry(reader, "META-INF/container.xml");
  if (!container) return names;
  const XmlDoc doc = parse_package_xml(*container);
  // Each stored range is read once, however many rootfiles name it, and only up to the cap.
  std::set<uint64_t> read_ranges;
  for (const auto& path : container_rootfile_path(doc)) {
    if (cancel && cancel->is_cancelled()) break;
    const auto index = reader.find(path);
    if (!index || !read_ranges.insert(reader.entry(*index).data_offset).second) continue;
    auto opf = reader.read(*index, kMaxPackageXmlBytes);
    if (!opf.ok()) continue;
    const XmlDoc pkg = parse_package_xml(*opf);
    if (!pkg) continue;
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
    walk(xmlDocGetRootElement(pkg.get()), [&](const xmlNode* n) {
      if (local_name(n) != "item") return;
      const auto type = attribute(n, "media-type");
      const auto href = attribute(n, "href");
      if (type && href && type->rfind("image/", 0) == 0) names.insert(resolve_href(folder, *href));
    });
  }
  return names;
}

}  // namespace qm::office
