#include "engine/office/package_xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <optional>

#include "base/lossy_utf8.h"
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

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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
  std::string raw;
  for (size_t i = 0; i < href.size(); ++i) {
    if (href[i] == '%' && i + 2 < href.size() && hex(href[i + 1]) >= 0 && hex(href[i + 2]) >= 0) {
      raw += static_cast<char>(hex(href[i + 1]) * 16 + hex(href[i + 2]));
      i += 2;
    } else {
      raw += href[i];
    }
  }
  const std::string joined =
      folder.empty() ? lossy_utf8(raw) : std::string(folder) + "/" + lossy_utf8(raw);
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= joined.size()) {
    size_t slash = joined.find('/', start);
    if (slash == std::string::npos) slash = joined.size();
    const std::string_view seg(joined.data() + start, slash - start);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.emplace_back(seg);
    }
    start = slash + 1;
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

std::set<std::string> epub_picture_names(const zip::ZipReader& reader) {
  std::set<std::string> names;
  const auto container = read_zip_entry(reader, "META-INF/container.xml");
  if (!container) return names;
  const XmlDoc doc = parse_package_xml(*container);
  // Each stored range is read once, however many rootfiles name it, and only up to the cap.
  std::set<uint64_t> read_ranges;
  for (const auto& path : container_rootfile_path(doc)) {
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
