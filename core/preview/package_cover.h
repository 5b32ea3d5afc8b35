// The picture a document package stores of itself: docProps/thumbnail.* (OOXML),
// Thumbnails/thumbnail.png (ODF), or the cover an EPUB's package document names. The thumbnailer
// program writes it through write_package_cover (public surface).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quillmark/pictures.h"

namespace qm {

// The largest stored picture read, in bytes.
inline constexpr std::size_t kPackageCoverCap = 16 * 1024 * 1024;

// The href of the cover image an OPF package document names: the manifest item with the
// "cover-image" property, else the item whose id the <meta name="cover"> gives. Parsed without
// DTDs, entities or network access; none for anything else.
std::optional<std::string> opf_cover_href(std::string_view opf);

// The package document's path an EPUB's META-INF/container.xml names (the first rootfile's
// "full-path"), read under the same rules; none otherwise.
std::optional<std::string> container_rootfile(std::string_view container);

// The archive path of a package-document href: fragment dropped, percent-decoded, taken
// relative to the package document's folder, "." and ".." folded.
std::string resolve_package_href(std::string_view opf_path, std::string_view href);

// The stored picture's bytes of a package archive held in memory; none when it has none.
std::optional<std::string> package_cover_bytes(std::string_view archive);

}  // namespace qm
