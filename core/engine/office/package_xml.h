// The XML of a package's text parts, parsed by libxml2 with the network off and no entity
// substitution or external DTD loading; and the EPUB readers built on it.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel_token.h"
#include "fs/zip/zip_reader.h"

struct _xmlDoc;

namespace qm::office {

struct XmlDocFree {
  void operator()(_xmlDoc* doc) const;
};
using XmlDoc = std::unique_ptr<_xmlDoc, XmlDocFree>;

// A well-formed UTF-8 document, or null.
XmlDoc parse_package_xml(std::string_view bytes);

// The "full-path" values of every element named "rootfile", in document order.
std::vector<std::string> container_rootfile_path(const XmlDoc& doc);

// The entry's uncompressed bytes; none when no entry has that name, it cannot be read or it
// declares more than kMaxPackageXmlBytes.
std::optional<std::string> read_zip_entry(const zip::ZipReader& reader, std::string_view name);

// Entry names of the pictures an EPUB's package documents list ("item" elements whose
// media-type starts with "image/"), resolved against each document's folder. Once `cancel` is
// set no further package document is read.
std::set<std::string> epub_picture_names(const zip::ZipReader& reader,
                                         const CancelToken* cancel = nullptr);

// An href as an entry name: percent escapes decoded, read as UTF-8 (invalid sequences
// replaced), joined to `folder`, "." and empty segments dropped, ".." removing the one before.
std::string resolve_href(std::string_view folder, std::string_view href);

}  // namespace qm::office
