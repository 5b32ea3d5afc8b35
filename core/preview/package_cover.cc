/*
 * Finds the picture a zip-based document stores of itself and writes its bytes out unchanged.
 * package_cover_bytes tries fixed thumbnail entries first; failing those, it follows the EPUB
 * chain: container.xml gives the package document's path, that document gives the cover's href,
 * and the href is resolved to an archive entry. A step of that chain without an answer ends the
 * search with no picture. write_package_cover does this for a file on disk, mapped only while it
 * is searched.
 */
#include "preview/package_cover.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "fs/zip/entry_path.h"
#include "fs/zip/zip_reader.h"

namespace qm {

namespace {

bool named(const xmlNode* n, const char* name) {
  return n->type == XML_ELEMENT_NODE && n->name &&
         std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

std::optional<std::string> attribute(const xmlNode* n, const char* name) {
  // xmlGetProp returns a copy that must be freed here; null means the attribute is missing, which
  // stays distinct from an empty value.
  xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
  if (!v) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return out;
}

// Element children named `name` anywhere below `n` (the package document is shallow).
void collect(const xmlNode* n, const char* name, std::vector<const xmlNode*>& out, int depth) {
  // Bounds the recursion. The starting node's children are looked at with depth 0, so the ninth
  // level below it is the last one searched.
  if (depth > 8) return;
  for (const xmlNode* c = n->children; c; c = c->next) {
    if (named(c, name)) out.push_back(c);
    if (c->type == XML_ELEMENT_NODE) collect(c, name, out, depth + 1);
  }
}

bool has_word(const std::string& list, std::string_view word) {
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && list[i] == ' ') ++i;
    size_t j = i;
    while (j < list.size() && list[j] != ' ') ++j;
    if (std::string_view(list).substr(i, j - i) == word) return true;
    i = j;
  }
  return false;
}


// Parses a small XML document: no DTD loading, no entity substitution, no network; a document
// that declares a DTD (and so entities) is refused whole. Null when refused or malformed.
xmlDocPtr read_plain_xml(std::string_view text) {
  // Must come before the parse, since the length is narrowed to int there; 16 MiB fits.
  if (text.size() > kPackageCoverCap) return nullptr;
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                      XML_PARSE_NOBLANKS;
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "package.xml",
                                nullptr, options);
  if (doc && (doc->intSubset || doc->extSubset)) {
    xmlFreeDoc(doc);
    return nullptr;
  }
  return doc;
}

}  // namespace

std::optional<std::string> container_rootfile(std::string_view container) {
  xmlDocPtr doc = read_plain_xml(container);
  if (!doc) return std::nullopt;
  std::optional<std::string> path;
  if (const xmlNode* root = xmlDocGetRootElement(doc)) {
    std::vector<const xmlNode*> files;
    collect(root, "rootfile", files, 0);
    for (const xmlNode* f : files) {
      path = attribute(f, "full-path");
      if (path && !path->empty()) break;
      // An empty path must not remain as the answer when this was the last rootfile.
      path.reset();
    }
  }
  xmlFreeDoc(doc);
  return path;
}

std::optional<std::string> opf_cover_href(std::string_view opf) {
  xmlDocPtr doc = read_plain_xml(opf);
  if (!doc) return std::nullopt;
  std::string href;
  bool found = false;  // an href attribute was taken, empty or not
  if (const xmlNode* root = xmlDocGetRootElement(doc)) {
    std::vector<const xmlNode*> items, metas;
    collect(root, "item", items, 0);
    collect(root, "meta", metas, 0);
    for (const xmlNode* item : items) {
      auto props = attribute(item, "properties");
      if (props && has_word(*props, "cover-image")) {
        if (auto h = attribute(item, "href")) {
          href = std::move(*h);
          // Set even for an empty href, which skips the meta fallback and gives none in the end.
          // An item with the property but no href attribute lets the loop go on.
          found = true;
          break;
        }
      }
    }
    if (!found) {
      std::optional<std::string> cover_id;
      for (const xmlNode* meta : metas) {
        // The first such meta decides; if it has no content attribute, there is no id to look up.
        if (attribute(meta, "name") == std::optional<std::string>("cover")) {
          cover_id = attribute(meta, "content");
          break;
        }
      }
      if (cover_id) {
        for (const xmlNode* item : items) {
          if (attribute(item, "id") == cover_id) {
            if (auto h = attribute(item, "href")) href = std::move(*h);
            break;
          }
        }
      }
    }
  }
  xmlFreeDoc(doc);
  if (href.empty()) return std::nullopt;
  return href;
}

// The fragment is cut before decoding, so an encoded "%23" stays part of the name. With
// "OEBPS/content.opf", the href "img/a%20b.jpg#x" becomes "OEBPS/img/a b.jpg".
std::string resolve_package_href(std::string_view opf_path, std::string_view href) {
  // Percent-decoded, fragment dropped, relative to the package document's folder.
  const std::string decoded = zip::percent_decode(href.substr(0, href.find('#')));
  if (!decoded.empty() && decoded[0] == '/') return zip::fold_entry_path(decoded);
  const size_t slash = opf_path.rfind('/');
  if (slash == std::string_view::npos) return zip::fold_entry_path(decoded);
  return zip::fold_entry_path(std::string(opf_path.substr(0, slash + 1)) + decoded);
}

std::optional<std::string> package_cover_bytes(std::string_view archive) {
  auto zip = zip::ZipReader::open(archive);
  if (!zip.ok()) return std::nullopt;
  auto entry = [&](std::string_view name) -> std::optional<std::string> {
    auto index = zip->find(name);
    // The stated size is checked before the entry is read, and read gets the same cap. The XML
    // entries come through here too, so they share the picture's limit.
    if (!index || zip->entry(*index).uncompressed_size > kPackageCoverCap) return std::nullopt;
    auto bytes = zip->read(*index, kPackageCoverCap);
    if (!bytes.ok() || bytes->empty()) return std::nullopt;
    return std::move(*bytes);
  };
  for (std::string_view name : {"docProps/thumbnail.jpeg", "docProps/thumbnail.jpg",
                                "docProps/thumbnail.png", "Thumbnails/thumbnail.png"}) {
    if (auto bytes = entry(name)) return bytes;
  }
  auto container = entry("META-INF/container.xml");
  if (!container) return std::nullopt;
  auto opf_path = container_rootfile(*container);
  if (!opf_path) return std::nullopt;
  auto opf = entry(*opf_path);
  if (!opf) return std::nullopt;
  auto href = opf_cover_href(*opf);
  if (!href) return std::nullopt;
  return entry(resolve_package_href(*opf_path, *href));
}

bool write_package_cover(const char* in, const char* out) {
  const int fd = ::open(in, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // An empty file is turned away here because mmap refuses a zero length.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    ::close(fd);
    return false;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return false;
  // The result owns its bytes, so the mapping can go before they are written.
  auto bytes = package_cover_bytes(std::string_view(static_cast<const char*>(map), size));
  ::munmap(map, size);
  if (!bytes) return false;
  // Opened only once there is a picture, so an archive without one leaves `out` untouched.
  std::FILE* f = std::fopen(out, "wb");
  if (!f) return false;
  const bool written = std::fwrite(bytes->data(), 1, bytes->size(), f) == bytes->size();
  // fclose stands first so that the file is closed after a short write too; its result also
  // reports a failed flush of buffered data.
  return std::fclose(f) == 0 && written;
}

}  // namespace qm
