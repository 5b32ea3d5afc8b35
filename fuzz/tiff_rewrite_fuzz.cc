// The TIFF rewrite's reading over untrusted bytes: directories with their sub-directories, the
// metadata blocks, the chunk reader, and the whole rewrite under each policy.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/image/metadata/tiff_metadata.h"
#include "engine/image/tiff/tiff_rewrite.h"
#include "imagesource/tiff_chunks.h"
#include "imagesource/tiff_layout.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto header = qm::imgsrc::tiff_header(bytes))
    for (bool strict : {false, true})
      if (auto dir = qm::imgsrc::read_tiff_directory(bytes, header->big, header->first_ifd, strict); dir.ok())
        (void)qm::imgsrc::write_tiff(*dir, header->big);
  (void)qm::read_tiff_metadata(bytes);
  (void)qm::imgsrc::read_tiff_chunks(bytes, std::uint64_t{64} << 20);
  for (auto policy : {qm::MetadataPolicy::keep, qm::MetadataPolicy::noLocation, qm::MetadataPolicy::strip})
    (void)qm::rewrite_tiff(bytes, 5, policy);
  return 0;
}
