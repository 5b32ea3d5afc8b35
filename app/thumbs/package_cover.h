// The picture a document package stores of itself: docProps/thumbnail.* (OOXML),
// Thumbnails/thumbnail.png (ODF), or the cover an EPUB's package document names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::app {

// The largest stored picture read, in bytes.
inline constexpr std::size_t kPackageCoverCap = 16 * 1024 * 1024;

// The href of the cover image an OPF package document names: the manifest item with the
// "cover-image" property, else the item whose id the <meta name="cover"> gives. Parsed without
// DTDs, entities or network access; none for anything else.
std::optional<std::string> opf_cover_href(std::string_view opf);

// The package document's path an EPUB's META-INF/container.xml names (the first rootfile's
// "full-path"), read under the same rules; none otherwise.
std::optional<std::string> container_rootfile(std::string_view container);

// Writes the package's stored picture to `out` as it is (PNG or JPEG); false when there is none.
bool write_package_cover(const char* in, const char* out);

}  // namespace qm::app
