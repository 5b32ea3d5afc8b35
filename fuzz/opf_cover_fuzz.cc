// The thumbnailer's package readers (package documents and archives) over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "preview/package_cover.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto href = qm::opf_cover_href(text);
  auto root = qm::container_rootfile(text);
  if (root && root->empty()) __builtin_trap();
  if (href && href->empty()) __builtin_trap();
  // The same bytes as a package archive.
  auto cover = qm::package_cover_bytes(text);
  if (cover && cover->empty()) __builtin_trap();
  return 0;
}
